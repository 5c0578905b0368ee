#include "app/transfers/reservation.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "common/mounts.h"
#include "common/text.h"

namespace app {
namespace {

using Stretches = std::vector<std::pair<int64_t, int64_t>>;

std::atomic<uint64_t> reservation_limit{UINT64_MAX};

// The stretches of [0, end) that have no blocks, from the file system's map
// of the file: reserved but unwritten blocks are blocks. None when the file
// system keeps no such map.
std::optional<Stretches> unmapped_below(int fd, int64_t end) {
    constexpr unsigned batch = 128;
    std::vector<char> buffer(sizeof(fiemap) + batch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    Stretches gaps;
    int64_t at = 0;
    while (at < end) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = uint64_t(at);
        map->fm_length = uint64_t(end - at);
        map->fm_extent_count = batch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
        bool last = map->fm_mapped_extents < batch;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            int64_t from = int64_t(extent.fe_logical), to = int64_t(extent.fe_logical + extent.fe_length);
            if (from > at) gaps.emplace_back(at, std::min(from, end));
            at = std::max(at, to);
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last || map->fm_mapped_extents == 0) break;
    }
    if (at < end) gaps.emplace_back(at, end);
    return gaps;
}

// The stretches of [0, end) that hold no data. Where the file system keeps no
// map of its blocks, reserved ones may show as holes here too.
Stretches holes_below(int fd, int64_t end) {
    Stretches holes;
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) holes.emplace_back(at, end);  // no data from here on
            break;
        }
        if (data > at) holes.emplace_back(at, std::min<int64_t>(data, end));
        off_t hole = data < end ? ::lseek(fd, data, SEEK_HOLE) : end;
        if (hole < 0) break;
        at = hole;
    }
    return holes;
}

int64_t blocks_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? int64_t(st.st_blocks) : -1;
}

bool shortage(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Allocates the gaps one by one, noting in `taken` each one that got blocks
// from this call. errno on a shortage, 0 otherwise: file systems that can't
// reserve give no error, and their pieces find out as they write.
int reserve_gaps(int fd, const Stretches& gaps, TakenRoom& taken) {
    const int64_t limit = int64_t(std::min<uint64_t>(reservation_limit.load(), INT64_MAX));
    for (auto [from, to] : gaps) {
        const int64_t before = blocks_of(fd);
        int error = 0;
        if (to > limit) {
            if (limit > from) (void)::fallocate(fd, 0, off_t(from), off_t(limit - from));
            error = ENOSPC;
        } else if (::fallocate(fd, 0, off_t(from), off_t(to - from)) != 0) {
            error = errno;
        }
        // A gap that got no blocks was not ours to give back: the map may have
        // shown reserved blocks as a hole.
        if (error != 0 || blocks_of(fd) != before) taken.filled.emplace_back(from, to);
        if (error != 0) return shortage(error) ? error : 0;
    }
    return 0;
}

// The largest file that FAT holds, and the types of the file systems that are FAT.
constexpr uint64_t fat_file_limit = 0xFFFFFFFFull;
bool is_fat(const std::string& type) { return type == "vfat" || type == "msdos" || type == "fuse.fusefat"; }

std::string size_text(uint64_t bytes) {
    constexpr uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (bytes >= gib) return fmt::format("{:.1f} GiB", double(bytes) / double(gib));
    if (bytes >= mib) return fmt::format("{:.1f} MiB", double(bytes) / double(mib));
    if (bytes >= kib) return fmt::format("{:.1f} KiB", double(bytes) / double(kib));
    return fmt::format("{} bytes", bytes);
}

}  // namespace

common::Result<TakenRoom> reserve_room(int fd, uint64_t size) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return common::fail(common::os_error_text(errno));
    const off_t old_size = before.st_size;
    const off_t new_size = off_t(size);
    TakenRoom taken{.old_size = old_size};
    // FAT through FUSE would take the file up to its limit first.
    if (size > fat_file_limit && is_fat(common::file_system_type(fd)))
        return common::fail(common::os_error_text(EFBIG) + "; a file on FAT holds at most 4 GiB less one byte");

    int error = 0;
    if (new_size > old_size && ::ftruncate(fd, new_size) != 0) {
        // FAT through FUSE lengthens a file only by writing to it.
        if (errno == EPERM) return TakenRoom{.in_order = true, .old_size = old_size};
        error = errno;
    }
    if (error == 0) {
        auto mapped = unmapped_below(fd, new_size);
        error = reserve_gaps(fd, mapped ? *mapped : holes_below(fd, new_size), taken);
    }
    // Cut only once the rest is reserved, so a failure leaves the old bytes.
    if (error == 0 && new_size < old_size && ::ftruncate(fd, new_size) != 0) error = errno;
    if (error == 0) return taken;

    give_back_room(fd, taken);
    // Worked out from the file as it is again, so also when it could not even
    // be lengthened (exFAT through FUSE allocates there).
    if (auto why = no_room_text(fd, size, error, size, false)) return common::fail(*why);
    return common::fail(common::os_error_text(error));
}

std::optional<std::string> no_room_text(int fd, uint64_t size, int error, uint64_t unwritten, bool in_order) {
    if (error != ENOSPC && error != EDQUOT && !(in_order && error == EPERM)) return std::nullopt;
    const int64_t end = int64_t(std::min<uint64_t>(size, INT64_MAX));
    auto mapped = unmapped_below(fd, end);
    uint64_t need = 0;
    for (auto [from, to] : mapped ? *mapped : holes_below(fd, end)) need += uint64_t(to - from);
    if (need == 0) need = std::min(unwritten, size);
    // A quota is not the disk's free space.
    struct statvfs disk {};
    std::optional<uint64_t> free;
    if (error != EDQUOT && ::fstatvfs(fd, &disk) == 0) free = uint64_t(disk.f_bavail) * disk.f_frsize;
    // EPERM is also a failing card's answer, or a limit of its driver.
    if (error == EPERM && !(free && *free < need)) return std::nullopt;
    std::string text = common::os_error_text(error);
    text += fmt::format("; the download needs {}", need < size ? size_text(need) + " more" : size_text(size));
    if (free) text += fmt::format(" and {} are free", size_text(*free));
    return text;
}

void give_back_room(int fd, const TakenRoom& taken) {
    for (auto [from, to] : taken.filled)
        (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from));
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size > taken.old_size) (void)::ftruncate(fd, off_t(taken.old_size));
}

void set_reservation_limit(std::optional<uint64_t> bytes) { reservation_limit = bytes.value_or(UINT64_MAX); }

}  // namespace app
