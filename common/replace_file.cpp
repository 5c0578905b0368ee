#include "common/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/made_files.h"
#include "common/text.h"

namespace common {
namespace {

constexpr int temporary_tries = 16;

Result<void> write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        done += static_cast<size_t>(n);
    }
    // Synced before the rename, so a crash leaves the old file or the whole new one.
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace

std::filesystem::path unique_temporary(const std::filesystem::path& path) {
    static std::atomic<uint64_t> count{0};
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".tmp";
    return temporary;
}

Result<void> sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    int rc = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (rc != 0) return fail(os_error_text(code));
    return {};
}

namespace {

// Writes, renames and syncs; the temporary is removed on failure.
Result<void> write_and_rename(int fd, const std::filesystem::path& path, const std::filesystem::path& temporary,
                              std::string_view bytes) {
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    return sync_folder(path.parent_path());
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                          std::string_view bytes) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    return write_and_rename(fd, path, temporary, bytes);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          const std::filesystem::path& records) {
    for (int attempt = 0; attempt < temporary_tries; ++attempt) {
        const std::filesystem::path temporary = unique_temporary(path);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail(os_error_text(errno));
        // Without a record the write still goes on: only a crash in it would leave the temporary.
        MadeRecord record;
        if (!records.empty()) record = MadeRecord::write(records, temporary, fd).value_or(MadeRecord());
        return write_and_rename(fd, path, temporary, bytes);  // the record goes after the rename or removal
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace common
