#include "common/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace common {

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                          std::string_view bytes) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return fail(os_error_text(code));
        }
        done += static_cast<size_t>(n);
    }
    // Synced before the rename, so a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        return fail(os_error_text(code));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace common
