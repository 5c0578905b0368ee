/*
 * Opens or creates the lock file, refuses anything but a regular file, then flocks it, and the
 * descriptor moves into the FileLock that holds the lock. acquire asks for LOCK_EX and waits.
 * try_acquire adds LOCK_NB and answers with no value while the lock is held.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/text.h"

namespace common {
namespace {

Result<OwnedFd> open_lock_file(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link in the lock file's place, and O_NONBLOCK keeps the open from
    // hanging on a FIFO there, which the fstat check then refuses.
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(os_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    return fd;
}

}  // namespace

// flock belongs to the open file description: two opens conflict even in one process.
Result<std::optional<FileLock>> FileLock::take(const std::filesystem::path& path, int how) {
    OwnedFd fd = TRY(open_lock_file(path));
    while (::flock(fd.get(), how) != 0) {
        if (errno == EINTR) continue;
        // Only with LOCK_NB: another holder has it, which is no error.
        if (errno == EWOULDBLOCK) return std::nullopt;
        return fail(os_error_text(errno));
    }
    return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto held = TRY(take(path, LOCK_EX));
    if (!held) return fail(os_error_text(EWOULDBLOCK));  // a blocking flock never answers so
    return std::move(*held);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    return take(path, LOCK_EX | LOCK_NB);
}

}  // namespace common
