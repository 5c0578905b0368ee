#include "common/replaced_file.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/read_file.h"
#include "common/text.h"

namespace common {
namespace {

// The bytes of one of path's extended attribute lists or values; none on any
// failure (ERANGE included: it changed while it was read).
template <class Read>
bool read_sized(std::string& out, Read read) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return false;
    out.resize(size_t(size));
    if (size == 0) return true;
    const ssize_t got = read(out.data(), out.size());
    if (got < 0) return false;
    out.resize(size_t(got));
    return true;
}

constexpr const char* access_list = "system.posix_acl_access";

// Copies every extended attribute of path onto fd, the access list among
// them. File capabilities stay behind: new content must not inherit
// privileges (a write drops them too). A file without an access list leaves
// the new one without the list it got from its folder's default: no one may
// read it who could not read the old one.
bool carry_extended_attributes(const std::filesystem::path& path, int fd) {
    std::string names;
    if (!read_sized(names, [&](char* buffer, size_t size) { return ::llistxattr(path.c_str(), buffer, size); }))
        return errno == ENOTSUP || errno == ENOSYS;  // a file system without them has none to lose
    bool listed = false;
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name == access_list) listed = true;
        if (name.empty() || name == "security.capability") continue;
        std::string value;
        if (!read_sized(value, [&](char* buffer, size_t size) {
                return ::lgetxattr(path.c_str(), name.c_str(), buffer, size);
            })) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    if (listed) return true;
    return ::fremovexattr(fd, access_list) == 0 || errno == ENODATA || errno == ENOTSUP || errno == ENOSYS;
}

}  // namespace

Replacing carry_attributes(const std::filesystem::path& path, int fd) {
    struct stat old {}, made {};
    if (::lstat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return Replacing::rename;
    if (old.st_nlink > 1) return Replacing::in_place;  // a rename would split the links
    if (::fstat(fd, &made) != 0) return Replacing::in_place;
    // Owner first: a change of owner clears mode bits that are set afterwards.
    if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
        if (::fchown(fd, old.st_uid == made.st_uid ? uid_t(-1) : old.st_uid, old.st_gid) != 0)
            return Replacing::in_place;
    }
    // Before the mode: an access list's mask follows the group bits set last.
    if (!carry_extended_attributes(path, fd)) return Replacing::in_place;
    const mode_t mode = old.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX);
    if (::fstat(fd, &made) != 0) return Replacing::in_place;  // an access list set or dropped moves the bits
    if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Replacing::in_place;
    return Replacing::rename;
}

Result<void> overwrite_in_place(int to, uint64_t size, const std::function<Result<void>(int fd)>& fill) {
    // Blocks for the whole new content, the old ones reused: after this no
    // write runs out of room. Kept within the old length until the end, as
    // truncating would give them back.
    if (size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL)
        return fail(os_error_text(errno));
    if (::lseek(to, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
    TRY(fill(to));
    const off_t end = ::lseek(to, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(to, end) != 0) return fail(os_error_text(errno));
    if (::fsync(to) != 0) return fail(os_error_text(errno));
    return {};
}

Result<void> write_in_place(const std::filesystem::path& path, int from) {
    // Without O_CREAT: a file in someone else's sticky folder may be written but not created.
    OwnedFd to(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (to.get() < 0) return fail(os_error_text(errno));
    struct stat status {}, source {};
    if (::fstat(to.get(), &status) != 0 || ::fstat(from, &source) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail("not a regular file");
    return overwrite_in_place(to.get(), uint64_t(source.st_size), [from](int fd) -> Result<void> {
        off_t offset = 0;
        for (;;) {
            const ssize_t sent = ::sendfile(fd, from, &offset, size_t(1) << 30);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0) return fail(os_error_text(errno));
            if (sent == 0) return {};
        }
    });
}

}  // namespace common
