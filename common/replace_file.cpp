#include "common/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "common/made_files.h"
#include "common/read_file.h"
#include "common/text.h"

namespace common {
namespace {

constexpr int temporary_tries = 16;

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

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

// Removes a temporary of ours: as its record proves it, so that one that
// can't be removed now (its card taken out) stays recorded for a later sweep.
void remove_temporary(const std::filesystem::path& temporary, MadeRecord& record) {
    if (record.file().empty()) ::unlink(temporary.c_str());
    else (void)record.remove();
}

// Writes, renames and syncs; the temporary is removed on failure.
Result<void> write_and_rename(int fd, const std::filesystem::path& path, const std::filesystem::path& temporary,
                              std::string_view bytes, MadeRecord& record) {
    auto written = write_all(fd, bytes);
    // Synced before the rename, so a crash leaves the old file or the whole new one.
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        remove_temporary(temporary, record);
        return written;
    }
    return sync_folder(path.parent_path());
}

// Tries first (when given), then unique temporaries beside base.
Result<void> replace_through(const std::filesystem::path& path, const std::filesystem::path& first,
                             const std::filesystem::path& base, std::string_view bytes,
                             const std::filesystem::path& records) {
    for (int attempt = 0; attempt < temporary_tries; ++attempt) {
        const std::filesystem::path temporary = attempt == 0 && !first.empty() ? first : unique_temporary(base);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fail(os_error_text(errno));
        // Without a record the write still goes on: only a crash in it would leave the temporary.
        MadeRecord record;
        if (!records.empty()) record = MadeRecord::write(records, temporary, fd).value_or(MadeRecord());
        return write_and_rename(fd, path, temporary, bytes, record);  // the record goes after the rename or removal
    }
    return fail(os_error_text(EEXIST));
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_at(const char* path) {
    struct stat status {};
    if (::lstat(path, &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

// Takes the name `to` with an empty file made here, then renames over that
// file only. One that took the placeholder's place meanwhile stays. The
// placeholder is recorded while it holds the name, so that a kill before the
// rename leaves no empty file to be taken for the real one.
int rename_over_own_placeholder(const char* from, const char* to, const std::filesystem::path& records) {
    // Held open until the end: its inode can't be handed to another file meanwhile.
    OwnedFd fd(::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return -1;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return -1;
    const FileId placeholder{status.st_dev, status.st_ino};
    MadeRecord record;
    if (!records.empty()) record = MadeRecord::write_placeholder(records, to, fd.get()).value_or(MadeRecord());
    if (id_at(to) != placeholder) {
        errno = EEXIST;
        return -1;
    }
    if (::rename(from, to) == 0) return 0;
    const int failed = errno;
    if (record.file().empty()) {
        if (id_at(to) == placeholder) ::unlink(to);
    } else {
        (void)record.remove();
    }
    // Refused over a file that was ours: this file system renames over no
    // name, so a plain rename replaces nothing here.
    if (failed == EEXIST) return ::rename(from, to);
    errno = failed;
    return -1;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                          std::string_view bytes, const std::filesystem::path& records) {
    return replace_through(path, temporary, temporary, bytes, records);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          const std::filesystem::path& records) {
    return replace_through(path, {}, path, bytes, records);
}

Result<void> replace_link(const std::filesystem::path& link, const std::filesystem::path& target,
                          const std::filesystem::path& records) {
    const std::filesystem::path base = link.parent_path() / ("." + link.filename().native());
    std::filesystem::path temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = unique_temporary(base);
        if (::symlink(target.c_str(), temporary.c_str()) == 0) break;
        if (errno != EEXIST || attempt + 1 >= temporary_tries) return fail(os_error_text(errno));
    }
    // Without a record the link is still made: only a kill before the rename would leave the temporary.
    MadeRecord record = MadeRecord::write(records, temporary).value_or(MadeRecord());
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        const int code = errno;
        remove_temporary(temporary, record);
        return fail(os_error_text(code));
    }
    return sync_folder(link.parent_path());
}

int rename_no_replace(const char* from, const char* to, const std::filesystem::path& records) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return -1;
    return rename_over_own_placeholder(from, to, records);
}

}  // namespace common
