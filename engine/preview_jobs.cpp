#include "engine/preview_jobs.h"

namespace engine {

common::StopFlags& preview_jobs() {
    static common::StopFlags* flags = new common::StopFlags;  // never destroyed: jobs may outlive main
    return *flags;
}

}  // namespace engine
