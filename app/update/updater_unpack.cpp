/*
 * Streams a gzip-compressed ustar archive from a descriptor and recreates its folders, regular
 * files and symbolic links beneath an open folder descriptor, refusing every other entry kind.
 * unpack_tree reads each 512-byte header and checks its checksum, magic and octal fields. It
 * splits the path into elements and opens the parent folders one openat at a time without
 * following links. Then it makes, writes or links the last element and skips the data and padding
 * up to the next header. The entry count and the running total of file bytes are checked against
 * the caller's limits before any file data is written.
 */
#include "app/update/updater_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/read_file.h"
#include "common/text.h"

namespace app {
namespace {

// Tar headers and data both come in 512-byte records: a 1000-byte file takes two records, 1024
// bytes.
constexpr size_t block = 512;

// Lets Gz close the gzip stream, and with it the descriptor given to gzdopen, on every return from
// unpack_tree.
struct GzCloser {
    void operator()(gzFile_s* file) const { gzclose(file); }
};
using Gz = std::unique_ptr<gzFile_s, GzCloser>;

// Errors about one entry carry its path first, as "a/b: leaves the tree".
common::Error fail(std::string_view path, std::string_view cause) {
    return common::fail("unpack", std::string(path) + ": " + std::string(cause));
}

// Reads exactly size bytes; false at a short read.
common::Result<bool> read_exact(gzFile_s* gz, char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        // gzread takes an unsigned count, so each call asks for at most 1 MiB and the loop gathers
        // the rest.
        int n = gzread(gz, out + done, static_cast<unsigned>(std::min<size_t>(size - done, 1 << 20)));
        if (n < 0) {
            int code = 0;
            const char* text = gzerror(gz, &code);
            // Z_ERRNO means the underlying read failed, so errno's text is reported; otherwise
            // zlib's own message is.
            return common::fail("unpack", code == Z_ERRNO ? common::os_error_text(errno) : std::string(text));
        }
        // The stream ended before size bytes; each caller words that case itself.
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string field(const char* header, size_t offset, size_t size) {
    std::string_view raw(header + offset, size);
    // Tar text fields are NUL-padded but need not end in a NUL, so the view is cut at the first
    // NUL or at size; a full 100-byte name keeps all 100 bytes.
    return std::string(raw.substr(0, raw.find('\0')));
}

// An octal number field; none when it is not one (base-256 sizes are refused).
std::optional<uint64_t> octal(const char* header, size_t offset, size_t size) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < size && header[offset + i] == ' ') ++i;
    // Leading spaces are allowed, but at least one octal digit must follow; an empty or all-space
    // field gives none.
    if (i == size || header[offset + i] < '0' || header[offset + i] > '7') return std::nullopt;
    // The number ends at the first non-octal byte, such as the trailing NUL or space.
    for (; i < size && header[offset + i] >= '0' && header[offset + i] <= '7'; ++i) {
        // Refuses the number once it reaches 2^60, before value * 8 + 7 could pass 64 bits.
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<uint64_t>(header[offset + i] - '0');
    }
    return value;
}

bool checksum_ok(const char* header) {
    auto stored = octal(header, 148, 8);
    uint64_t sum = 0;
    // The checksum is the unsigned byte sum of the whole header, with its own 8-byte field
    // (offsets 148 to 155) counted as spaces; a header of zeros apart from that field sums to 8 *
    // 32 = 256.
    for (size_t i = 0; i < block; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    // A checksum field that is not octal fails the header.
    return stored && *stored == sum;
}

// The path's elements without "." ones; none for an absolute path or "..".
std::optional<std::vector<std::string>> elements(std::string_view path) {
    // Only a leading slash makes a path absolute; "a//b" gives {"a","b"}, "./a/" gives {"a"} and
    // "./" gives an empty list.
    if (path.starts_with('/')) return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        // A ".." anywhere refuses the whole path, even "a/../b", which would stay inside.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A link stays inside when its target is relative, climbs at most to the tree
// (only with leading ".."), then only descends. Each link's folder is a real
// folder of the tree, so no chain of such links leads out either.
bool link_stays_inside(std::string_view target, size_t depth) {
    // An empty or absolute target is refused outright.
    if (target.empty() || target.starts_with('/')) return false;
    bool descending = false;
    while (!target.empty()) {
        size_t slash = target.find('/');
        std::string_view part = target.substr(0, slash);
        if (part == "..") {
            // depth counts the folders between the tree and the link: for a link at a/b/l (depth
            // 2), "../../x" passes, but "../../../x" and "x/../y" do not.
            if (descending || depth == 0) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// Opens (making when missing) the folders above the entry, never through a link.
common::Result<common::OwnedFd> open_parent(int tree_fd, const std::vector<std::string>& parts, std::string_view path) {
    // Starts from a duplicate, so replacing current in the loop never closes the caller's tree_fd.
    common::OwnedFd current(::dup(tree_fd));
    if (current.get() < 0) return fail(path, common::os_error_text(errno));
    // Every element but the last is a folder to pass through; the last one is the entry itself,
    // left to the caller.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW makes a link in a folder's place fail with ELOOP, and O_DIRECTORY makes a
        // file fail with ENOTDIR; both get the message below.
        int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0) return fail(path, common::os_error_text(errno));
            // The new folder is opened with the same flags, so a link put in its place meanwhile
            // is still refused.
            next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR) return fail(path, "passes through a link or a file");
            return fail(path, common::os_error_text(errno));
        }
        current = common::OwnedFd(next);
    }
    return current;
}

common::Result<void> write_file(gzFile_s* gz, int parent, const std::string& name, uint64_t size, mode_t mode,
                                std::string_view path) {
    // O_EXCL with O_NOFOLLOW refuses any existing name, a link included, so a repeated file entry
    // fails rather than writing through or over it; the 0600 mode holds until the fchmod at the
    // end.
    common::OwnedFd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail(path, common::os_error_text(errno));
    std::vector<char> buffer(1 << 20);
    uint64_t left = size;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        // TRY passes a read error on; a false result means the stream ended inside the file's
        // data.
        if (!TRY(read_exact(gz, buffer.data(), n))) return fail(path, "the archive ends early");
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer.data() + done, n - done);
            // A write interrupted before writing anything is retried; after a partial write the
            // loop continues from done.
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(path, common::os_error_text(errno));
            done += static_cast<size_t>(w);
        }
        left -= n;
    }
    // The entry's mode is set only after all its data is written.
    if (::fchmod(out.get(), mode) != 0) return fail(path, common::os_error_text(errno));
    return {};
}

// Reads and drops size bytes in 512-byte pieces: the data of folders and links, and the padding
// after a file's data.
common::Result<void> skip(gzFile_s* gz, uint64_t size) {
    std::array<char, block> pad{};
    for (uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, pad.size()));
        if (!TRY(read_exact(gz, pad.data(), n))) return common::fail("unpack", "the archive ends early");
        left -= n;
    }
    return {};
}

}  // namespace

common::Result<void> unpack_tree(int archive_fd, int tree_fd, const UnpackLimits& limits) {
    // Rewinds because the caller's descriptor may sit at any offset; the duplicate below shares
    // that offset.
    if (::lseek(archive_fd, 0, SEEK_SET) != 0) return common::fail("unpack", common::os_error_text(errno));
    // gzclose closes the descriptor gzdopen was given, so a duplicate keeps archive_fd open for
    // the caller; when gzdopen fails, Gz holds nothing and the duplicate is closed by hand.
    int own = ::dup(archive_fd);
    if (own < 0) return common::fail("unpack", common::os_error_text(errno));
    Gz gz(gzdopen(own, "rb"));
    if (!gz) {
        ::close(own);
        return common::fail("unpack", "cannot read the archive");
    }
    uint64_t written = 0;
    size_t entries = 0;
    std::array<char, block> header{};
    for (;;) {
        if (!TRY(read_exact(gz.get(), header.data(), block))) return common::fail("unpack", "the archive ends early");
        // A record of zeros ends the archive and the unpack succeeds; nothing after it is read.
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) return {};
        if (!checksum_ok(header.data())) return common::fail("unpack", "a damaged entry header");
        // Counted after the checksum, so the limit counts real headers, folders and links
        // included.
        if (++entries > limits.entries) return common::fail("unpack", "too many entries");

        std::string magic = field(header.data(), 257, 6);
        // POSIX ustar has "ustar" plus NUL and GNU has "ustar " plus a space; field() cuts at the
        // NUL, which gives the two compared forms.
        if (magic != "ustar" && magic != "ustar ") return common::fail("unpack", "not a ustar archive");
        std::string path = field(header.data(), 0, 100);
        std::string prefix = field(header.data(), 345, 155);
        if (header[263] == '0' && !prefix.empty()) path = prefix + "/" + path;  // POSIX only; GNU keeps times there
        char type = header[156];
        auto size = octal(header.data(), 124, 12);
        auto mode = octal(header.data(), 100, 8);
        if (!size || !mode) return fail(path, "a damaged entry header");
        // Data is rounded up to whole records: a 1000-byte file has padded 1024, and an empty one
        // 0.
        uint64_t padded = (*size + block - 1) / block * block;

        auto parts = elements(path);
        // elements() gives none in both cases; the leading slash tells which message fits.
        if (!parts) return fail(path, path.starts_with('/') ? "an absolute path" : "leaves the tree");
        if (parts->empty()) {  // the tree itself ("./")
            if (type != '5') return fail(path, "not a folder");
            TRY(skip(gz.get(), padded));
            continue;
        }
        // Missing parent folders are made here, so an archive need not list its folders before
        // their contents.
        auto parent = TRY(open_parent(tree_fd, *parts, path));
        const std::string& name = parts->back();
        switch (type) {
            case '5': {
                if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
                    // A full disk or the like says so; only an existing name that is no folder is "exists".
                    if (errno != EEXIST) return fail(path, common::os_error_text(errno));
                    // AT_SYMLINK_NOFOLLOW checks the name itself, so a link to a folder counts as
                    // no folder.
                    struct stat info {};
                    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                        return fail(path, common::os_error_text(errno));
                    if (!S_ISDIR(info.st_mode)) return fail(path, common::os_error_text(EEXIST));
                }
                TRY(skip(gz.get(), padded));
                break;
            }
            // '0' and '\0' are regular files, and '7' (contiguous file) is written as one too.
            case '0':
            case '\0':
            case '7': {
                // Counted before the write, so the entry that would pass limits.bytes writes
                // nothing; the sum runs across all files.
                written += *size;
                if (written > limits.bytes) return common::fail("unpack", "the tree is too large");
                // Only the bits within 0755 are kept, so setuid, setgid, sticky and group or other
                // write bits are dropped.
                TRY(write_file(gz.get(), parent.get(), name, *size, static_cast<mode_t>(*mode & 0755), path));
                // write_file consumed exactly size bytes, so only the padding remains before the
                // next header.
                TRY(skip(gz.get(), padded - *size));
                break;
            }
            case '2': {
                // The 100-byte linkname field holds the target.
                std::string target = field(header.data(), 157, 100);
                // parts holds the path's elements including the link's own name, so a link at
                // a/b/l has three parts and depth 2.
                if (!link_stays_inside(target, parts->size() - 1)) return fail(path, "a link leaving the tree");
                if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0)
                    return fail(path, common::os_error_text(errno));
                TRY(skip(gz.get(), padded));
                break;
            }
            case '1': return fail(path, "a hard link");
            case '3':
            case '4': return fail(path, "a device file");
            case '6': return fail(path, "a pipe");
            default: return fail(path, "an entry of an unknown kind");
        }
    }
}

}  // namespace app
