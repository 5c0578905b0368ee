#include "engine/job_stops.h"

#include <fmt/format.h>

namespace engine {

// Never destroyed: detached job threads may still use them while the process exits.
common::StopFlags& proxy_jobs() {
    static auto* flags = new common::StopFlags;
    return *flags;
}

common::StopFlags& preview_jobs() {
    static auto* flags = new common::StopFlags;
    return *flags;
}

common::StopFlags& transcribe_stops() {
    static auto* flags = new common::StopFlags;
    return *flags;
}

std::string proxy_job_key(const std::string& project, uint64_t n) { return fmt::format("{}:{}", project, n); }

}  // namespace engine
