#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/text.h"

namespace common {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<OwnedFd> open_regular(const std::filesystem::path& path) {
    // Non-blocking, so that opening a pipe without a writer returns at once.
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fail(os_error_text(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    return file;
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    auto file = open_regular(path);
    if (!file) {
        if (file.error() == os_error_text(ENOENT)) return std::nullopt;
        return std::unexpected(std::move(file).error());
    }
    const int fd = file->get();
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail(os_error_text(errno));
    auto too_large = [max_bytes] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
    if (static_cast<uint64_t>(status.st_size) > max_bytes) return too_large();

    std::string bytes;
    bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<size_t>(n) > max_bytes - bytes.size()) return too_large();
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace common
