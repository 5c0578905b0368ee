/*
 * Reads a whole regular file into a string: it opens without blocking, checks kind and size with
 * fstat on that same descriptor, then reads in 64 KiB chunks, checking the bound again as bytes
 * arrive.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/text.h"

namespace common {

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    // Non-blocking, so that opening a pipe without a writer returns at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no error: the result holds no string.
        if (errno == ENOENT) return std::nullopt;
        return fail(os_error_text(errno));
    }
    // Closes the descriptor on every return after a successful open.
    auto done = [fd](Result<std::optional<std::string>> result) {
        ::close(fd);
        return result;
    };
    struct stat status {};
    if (::fstat(fd, &status) != 0) return done(fail(os_error_text(errno)));
    if (!S_ISREG(status.st_mode)) return done(fail("not a regular file"));
    auto too_large = [max_bytes] { return fail(fmt::format("larger than {} bytes", max_bytes)); };
    if (static_cast<uint64_t>(status.st_size) > max_bytes) return done(too_large());

    std::string bytes;
    bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(fail(os_error_text(errno)));
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<size_t>(n) > max_bytes - bytes.size()) return done(too_large());
        // bytes.size() never exceeds max_bytes here, so the subtraction can't wrap: with max 100
        // and 90 read, a 20-byte chunk fails.
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return done(std::optional<std::string>(std::move(bytes)));
}

}  // namespace common
