/*
 * Reads the descriptor limits and, unless the soft limit already equals the hard one, sets the
 * soft limit to the hard one; a failure of either call returns the OS's text.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/text.h"

namespace platform {

common::Result<uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return common::fail("reading the open-file limit", common::os_error_text(errno));
    // Already at the hard limit: no setrlimit call is made.
    if (limit.rlim_cur == limit.rlim_max) return uint64_t(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return common::fail("raising the open-file limit", common::os_error_text(errno));
    return uint64_t(raised.rlim_cur);
}

}  // namespace platform
