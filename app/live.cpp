/*
 * Gives one process-wide Live, built on its first call with thread-safe static initialisation.
 */
#include "app/live.h"

namespace app {

Live& live_state() {
    static Live live;
    return live;
}

}  // namespace app
