#include "app/transfers/reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "common/text.h"

namespace app {
namespace {

std::atomic<uint64_t> reservation_limit{UINT64_MAX};

// The stretches of the file's first `end` bytes that hold no data. Where the
// file system can't tell, none. Reserved but unwritten blocks may count as
// holes: they hold nothing, so giving them back loses nothing.
std::vector<std::pair<int64_t, int64_t>> holes_below(int fd, off_t end) {
    std::vector<std::pair<int64_t, int64_t>> holes;
    for (off_t at = 0; at < end;) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) holes.emplace_back(at, end);  // no data from here on
            break;
        }
        if (data > at) holes.emplace_back(at, std::min(data, end));
        off_t hole = data < end ? ::lseek(fd, data, SEEK_HOLE) : end;
        if (hole < 0) break;
        at = hole;
    }
    return holes;
}

// Reserves the blocks of [0, size); errno on a shortage, 0 otherwise. File
// systems that can't reserve give no error: their pieces find out as they write.
int reserve_blocks(int fd, uint64_t size) {
    if (size == 0) return 0;
    uint64_t limit = reservation_limit.load();
    if (size > limit) {
        if (limit > 0) (void)::fallocate(fd, 0, 0, off_t(limit));
        return ENOSPC;
    }
    if (::fallocate(fd, 0, 0, off_t(size)) == 0) return 0;
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
}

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
    TakenRoom taken{old_size, holes_below(fd, std::min(old_size, new_size))};

    int error = 0;
    if (new_size > old_size && ::ftruncate(fd, new_size) != 0) error = errno;
    if (error == 0) error = reserve_blocks(fd, size);
    // Cut only once the rest is reserved, so a failure leaves the old bytes.
    if (error == 0 && new_size < old_size && ::ftruncate(fd, new_size) != 0) error = errno;
    if (error == 0) return taken;

    give_back_room(fd, taken);

    std::string cause = common::os_error_text(error);
    if (error != ENOSPC && error != EDQUOT) return common::fail(cause);
    const uint64_t held = std::min<uint64_t>(uint64_t(before.st_blocks) * 512, size);
    cause += fmt::format("; the download needs {}", held > 0 ? size_text(size - held) + " more" : size_text(size));
    // A quota is not the disk's free space.
    struct statvfs disk {};
    if (error == ENOSPC && ::fstatvfs(fd, &disk) == 0)
        cause += fmt::format(" and {} are free", size_text(uint64_t(disk.f_bavail) * disk.f_frsize));
    return common::fail(cause);
}

void give_back_room(int fd, const TakenRoom& taken) {
    for (auto [from, to] : taken.holes)
        (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from));
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size > taken.old_size) (void)::ftruncate(fd, off_t(taken.old_size));
}

void set_reservation_limit(std::optional<uint64_t> bytes) { reservation_limit = bytes.value_or(UINT64_MAX); }

}  // namespace app
