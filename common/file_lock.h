#pragma once
// An exclusive lock that holds across processes, so that two processes of the
// program on one data folder take turns: flock on a lock file beside what it
// guards. The lock file is created when missing, never through a link, and
// is never removed (a removed lock file would let two holders in). Released
// when its owner goes. Move-only; one owner thread.

#include <filesystem>
#include <optional>

#include "common/read_file.h"
#include "common/result.h"

namespace common {

class FileLock {
public:
    // Waits until the lock is free. The error is the system's text or "not a regular file".
    [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& path);

    // Takes the lock when it is free; none while another owner holds it.
    [[nodiscard]] static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

private:
    explicit FileLock(OwnedFd fd) : m_fd(std::move(fd)) {}
    static Result<std::optional<FileLock>> take(const std::filesystem::path& path, int how);

    OwnedFd m_fd;
};

}  // namespace common
