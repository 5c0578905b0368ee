#pragma once
// Reading a small file whole, safely: only a regular file is read, the open
// never waits (a named pipe or a device at the path would hang a plain read or
// never end), and the length is bounded. Thread-safe.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace common {

// An open file descriptor, closed with its owner. Move-only.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return m_fd; }
    // Hands the descriptor over: the caller closes it.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Opens a file from outside for reading without waiting, so a named pipe can't
// hold the caller, and refuses anything but a regular file (links followed).
// Fails with the cause alone: the system's text or "not a regular file".
[[nodiscard]] Result<OwnedFd> open_regular(const std::filesystem::path& path);

// The file's bytes; none when nothing is at the path. Errors: the system's
// text, "not a regular file", or "larger than {max_bytes} bytes".
[[nodiscard]] Result<std::optional<std::string>> read_regular_file(
    const std::filesystem::path& path, size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace common
