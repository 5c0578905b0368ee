/*
 * Finds what the media server's file routes send, and reads it. Published files live in a
 * process-wide id-to-path map: qf_media_url fills it and served_file_path reads it. A project
 * clip's path is read from the saved project on each call. answered_range turns a Range value into
 * the byte span to send. ServedFile::open records the devices of local file systems, and
 * open_cached succeeds only on those, so a cached open works only after a blocking open has
 * reached the same device.
 */
#include "app/server/file_routes.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "app/projects/store.h"
#include "app/server/media_base.h"
#include "app/server/random_key.h"
#include "app/server/request.h"
#include "common/text.h"

namespace app {

namespace {

std::mutex served_mutex;
// std::less<> lets find take a string_view id without building a string.
std::map<std::string, std::string, std::less<>> served_files;  // id -> path; guarded by served_mutex

// Devices of local file systems that served files were opened from.
std::mutex devices_mutex;
// Filled by ServedFile::open and read by open_cached; in this file it only grows, and never holds
// duplicates.
std::vector<dev_t> local_devices;  // guarded by devices_mutex

// Kernel file systems on local disks, cards or memory, whose open of a
// cached file does no I/O; network and user-space ones are left out.
bool is_local_file_system(__fsword_t type) {
    constexpr uint32_t exfat_magic = 0x2011BAB0;
    for (uint32_t local : {uint32_t(EXT4_SUPER_MAGIC), uint32_t(XFS_SUPER_MAGIC), uint32_t(BTRFS_SUPER_MAGIC),
                           uint32_t(TMPFS_MAGIC), uint32_t(F2FS_SUPER_MAGIC), uint32_t(MSDOS_SUPER_MAGIC), exfat_magic}) {
        if (uint32_t(type) == local) return true;
    }
    return false;
}

void note_local_device(dev_t device) {
    std::lock_guard lock(devices_mutex);
    if (std::find(local_devices.begin(), local_devices.end(), device) == local_devices.end())
        local_devices.push_back(device);
}

// Range positions are digits alone (RFC 9110), without the sign that other
// numbers of the server's paths may carry.
std::optional<uint64_t> parse_digits_u64(std::string_view text) {
    // An empty text or a leading '+' is refused before parse_decimal_u64 sees it, so "bytes=+5-"
    // ends in a 416.
    if (text.empty() || text.front() == '+') return std::nullopt;
    return parse_decimal_u64(text);
}

bool is_known_local_device(dev_t device) {
    std::lock_guard lock(devices_mutex);
    return std::find(local_devices.begin(), local_devices.end(), device) != local_devices.end();
}

}  // namespace

bool is_regular_file(const std::string& path) {
    // An embedded NUL would end the C string early, and stat would test a shorter path, so such a
    // path counts as no file.
    if (path.find('\0') != std::string::npos) return false;
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

common::Result<nlohmann::json> qf_media_url(const std::string& path) {
    std::string base = media_base();
    if (base.empty()) return common::fail("the media server isn't up yet");
    if (!is_regular_file(path)) return common::fail("that file isn't there");

    // One lock covers both the search and the insert, so two calls for the same path text never
    // make two ids. The search walks every entry, because the map is keyed by id.
    std::lock_guard lock(served_mutex);
    for (const auto& [id, served] : served_files) {
        if (served == path) return nlohmann::json(base + "f/" + id);
    }
    std::string id = new_random_key();
    served_files.emplace(id, path);
    return nlohmann::json(base + "f/" + id);
}

std::optional<std::string> served_file_path(std::string_view id) {
    std::lock_guard lock(served_mutex);
    auto found = served_files.find(id);
    if (found == served_files.end()) return std::nullopt;
    return found->second;
}

std::string_view mime_for_path(std::string_view path) {
    // This is the last '.' anywhere in the path: "/a.b/clip" gives "b/clip", which no entry
    // matches, so it gets octet-stream.
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // Only ASCII letters are lowered: "CLIP.MP4" finds "mp4" and gives video/mp4.
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::map<std::string, std::string_view, std::less<>> types = {
        {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"mov", "video/quicktime"},
        {"webm", "video/webm"}, {"wav", "audio/wav"},   {"bwf", "audio/wav"},
        {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "image/png"},
    };
    auto found = types.find(ext);
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::optional<AnsweredRange> answered_range(const std::optional<std::string>& range, uint64_t size) {
    // An empty file still gives end 0, so whole is {0, 0, 0, false}: a 200 with no body bytes.
    uint64_t end = size == 0 ? 0 : size - 1;  // last byte of the file, 0 when empty
    const AnsweredRange whole{0, end, size, false};
    if (!range) return whole;

    std::string_view value = common::trim_space(*range);
    constexpr std::string_view unit = "bytes=";
    // A value that doesn't start with "bytes=" is refused with a 416 rather than answered whole.
    if (!common::equal_ignoring_ascii_case(value.substr(0, unit.size()), unit)) return std::nullopt;
    value.remove_prefix(unit.size());
    // The list's elements; empty ones are passed over, as RFC 9110 asks.
    std::vector<std::string_view> ranges;
    // at runs to one past the end, so the piece after the last comma is taken too. For "0-5,," the
    // pieces are "0-5" and two empty ones that are dropped, so it counts as a single range.
    for (size_t at = 0; at <= value.size();) {
        size_t comma = std::min(value.find(',', at), value.size());
        std::string_view one = common::trim_space(value.substr(at, comma - at));
        if (!one.empty()) ranges.push_back(one);
        at = comma + 1;
    }
    // Several ranges: the whole file, which RFC 9110 lets a server answer
    // instead of a multipart body.
    if (ranges.size() > 1) return whole;
    // "bytes=" alone, or nothing but commas, leaves no range, and it is refused.
    if (ranges.empty()) return std::nullopt;
    size_t dash = ranges[0].find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view before = ranges[0].substr(0, dash);
    std::string_view after = ranges[0].substr(dash + 1);

    uint64_t first = 0;
    uint64_t last = end;
    // The first-last form. On 10 bytes, "bytes=5-" keeps last at 9 and "bytes=5-100" cuts last to
    // 9; both answer 5 bytes.
    if (!before.empty()) {
        auto parsed = parse_digits_u64(before);
        if (!parsed) return std::nullopt;
        first = *parsed;
        if (!after.empty()) {
            auto upto = parse_digits_u64(after);
            if (!upto) return std::nullopt;
            last = std::min(*upto, end);
        }
    } else {
        // The suffix form. On 10 bytes, "bytes=-3" gives first 7 and last 9, and "-30" answers all
        // 10 bytes. A zero count, or any suffix on an empty file, is refused.
        auto count = parse_digits_u64(after);
        if (!count || size == 0 || *count == 0) return std::nullopt;
        first = *count > size ? 0 : size - *count;
    }
    // A start at or past the end, as "bytes=10-" on 10 bytes, or a reversed pair such as "9-5", is
    // refused with 416.
    if (last < first || first >= size) return std::nullopt;
    return AnsweredRange{first, last, last - first + 1, true};
}

std::optional<std::string> project_clip_path(const std::string& project_id, uint64_t n) {
    std::optional<nlohmann::json> project = read_project(project_id);
    // Each missing or ill-typed step (project, "clips" array, index, clip object, string path)
    // gives none instead of throwing.
    if (!project || !project->is_object()) return std::nullopt;
    auto clips = project->find("clips");
    if (clips == project->end() || !clips->is_array() || n >= clips->size()) return std::nullopt;
    const nlohmann::json& clip = (*clips)[n];
    if (!clip.is_object()) return std::nullopt;
    auto path = clip.find("path");
    if (path == clip.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

std::optional<ServedFile> ServedFile::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    auto fd = common::open_regular(path);
    if (!fd) return std::nullopt;
    struct stat status{};
    // A failed fstat and a non-positive st_size both give size 0.
    uint64_t size = ::fstat(fd->get(), &status) == 0 && status.st_size > 0 ? uint64_t(status.st_size) : 0;
    struct statfs system{};
    // Recording the device here is what later lets open_cached accept files on it; a failed
    // fstatfs or a non-local file system records nothing.
    if (::fstatfs(fd->get(), &system) == 0 && is_local_file_system(system.f_type)) note_local_device(status.st_dev);
    return ServedFile(std::move(*fd), size);
}

std::optional<ServedFile> ServedFile::open_cached(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // A path descriptor: the lookup alone, which fails rather than wait.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    // An O_PATH descriptor can't be read. The readable one is opened below through /proc/self/fd,
    // which names this same file without a second path lookup.
    common::OwnedFd place(int(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (place.get() < 0) return std::nullopt;
    // The attributes the kernel holds, without asking a file server.
    struct statx found{};
    // A file that isn't regular, or sits on a device that no earlier open recorded, is left to
    // open, which may block.
    if (::statx(place.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &found) != 0 ||
        !S_ISREG(found.stx_mode) || !is_known_local_device(makedev(found.stx_dev_major, found.stx_dev_minor)))
        return std::nullopt;
    // Opening a file of a local file system that the cache holds waits for nothing.
    common::OwnedFd fd(::open(fmt::format("/proc/self/fd/{}", place.get()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status{};
    // The reopened descriptor is checked again, and its size comes from this fstat, because the
    // statx asked for the type only.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return ServedFile(std::move(fd), status.st_size > 0 ? uint64_t(status.st_size) : 0);
}

bool ServedFile::read_at(uint64_t offset, std::span<char> buffer) const {
    size_t done = 0;
    while (done < buffer.size()) {
        // Adding done to offset keeps each retry at the right place after a short read.
        ssize_t n = ::pread(m_fd.get(), buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;  // 0: the file ended early
        }
    }
    return true;
}

size_t ServedFile::read_cached(uint64_t offset, std::span<char> buffer) {
    size_t done = 0;
    // Once m_cached_reads is false this returns 0 at once, leaving the whole span to read_at.
    while (m_cached_reads && done < buffer.size()) {
        iovec piece{buffer.data() + done, buffer.size() - done};
        ssize_t n = ::preadv2(m_fd.get(), &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // EOPNOTSUPP and the like: every later read waits on the pool.
            if (n < 0 && errno != EAGAIN) m_cached_reads = false;
            break;  // 0: the file ended early, which read_at reports
        }
    }
    return done;
}

}  // namespace app
