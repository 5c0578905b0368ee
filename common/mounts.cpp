#include "common/mounts.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace common {
namespace {

namespace fs = std::filesystem;

bool parse_number(std::string_view text, uint32_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// "major:minor" as a device number.
std::optional<dev_t> parse_device(std::string_view text) {
    const size_t colon = text.find(':');
    uint32_t major = 0, minor = 0;
    if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), major) ||
        !parse_number(text.substr(colon + 1), minor))
        return std::nullopt;
    return ::makedev(major, minor);
}

// Whether the names of prefix begin path.
bool begins_with(const fs::path& path, const fs::path& prefix) {
    auto at = path.begin();
    for (const fs::path& name : prefix) {
        if (at == path.end() || *at != name) return false;
        ++at;
    }
    return true;
}

// The block device that the file system at path is mounted from.
std::optional<dev_t> block_device_of(const fs::path& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &status) != 0) return std::nullopt;
    // Mounted from a block device, its file system carries that device's number (exFAT through fuseblk too).
    if (status.stx_dev_major != 0) return ::makedev(status.stx_dev_major, status.stx_dev_minor);
    // Other FUSE file systems and btrfs carry a number of their own: the mount may name its device.
    std::optional<Mount> mount = mount_of(path, read_mounts());
    struct stat device {};
    if (!mount || !mount->source.starts_with('/') || ::stat(mount->source.c_str(), &device) != 0 ||
        !S_ISBLK(device.st_mode))
        return std::nullopt;
    return device.st_rdev;
}

// A UUID as blkid and udev spell it, which a record holds as one word.
bool usable_uuid(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// The name of the link in links that leads to the block device.
std::string uuid_from_links(dev_t device, const fs::path& links) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(links.c_str()), ::closedir);
    if (!dir) return {};
    while (const dirent* found = ::readdir(dir.get())) {
        struct stat target {};
        if (::fstatat(::dirfd(dir.get()), found->d_name, &target, 0) == 0 && S_ISBLK(target.st_mode) &&
            target.st_rdev == device && usable_uuid(found->d_name))
            return found->d_name;
    }
    return {};
}

// The UUID that the block device's file system holds, where the process may read the device.
std::string uuid_from_device(dev_t device) {
    std::unique_ptr<char, void (*)(void*)> name(::blkid_devno_to_devname(device), std::free);
    if (!name) return {};
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(::blkid_new_probe_from_filename(name.get()),
                                                                      ::blkid_free_probe);
    if (!probe) return {};
    ::blkid_probe_enable_partitions(probe.get(), 0);
    ::blkid_probe_enable_superblocks(probe.get(), 1);
    ::blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
    const char* uuid = nullptr;
    if (::blkid_do_safeprobe(probe.get()) != 0 ||
        ::blkid_probe_lookup_value(probe.get(), "UUID", &uuid, nullptr) != 0 || !uuid || !usable_uuid(uuid))
        return {};
    return uuid;
}

}  // namespace

std::vector<Mount> read_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<Mount> mounts;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        Mount mount;
        auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), mount.id);
        std::optional<dev_t> number = parse_device(device);
        if (error != std::errc() || end != id.data() + id.size() || !number || root.empty() || point.empty())
            continue;
        mount.device = *number;
        mount.root = mountinfo_unescaped(root);
        mount.point = mountinfo_unescaped(point);
        // Optional fields up to "-", then the type.
        for (std::string field; fields >> field;) {
            if (field != "-") continue;
            fields >> field;
            mount.type = mountinfo_unescaped(field);
            if (fields >> field) mount.source = mountinfo_unescaped(field);
            break;
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::optional<Mount> mount_of(const fs::path& path, const std::vector<Mount>& mounts) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &status) != 0) return std::nullopt;
    if (status.stx_mask & STATX_MNT_ID) {
        for (const Mount& mount : mounts)
            if (mount.id == status.stx_mnt_id) return mount;
        return std::nullopt;
    }
    // Older kernels: the deepest mount point above the path, the last one mounted there.
    const dev_t device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
    std::optional<Mount> found;
    size_t depth = 0;
    for (const Mount& mount : mounts) {
        if (mount.device != device || !begins_with(path, mount.point)) continue;
        const size_t names = size_t(std::distance(mount.point.begin(), mount.point.end()));
        if (found && names < depth) continue;
        found = mount;
        depth = names;
    }
    return found;
}

std::string file_system_type(int fd) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID)) return {};
    for (const Mount& mount : read_mounts())
        if (mount.id == status.stx_mnt_id) return mount.type;
    return {};
}

std::string file_system_uuid(const fs::path& existing, const fs::path& uuid_links) {
    const std::optional<dev_t> device = block_device_of(existing);
    if (!device) return {};
    std::string uuid = uuid_from_links(*device, uuid_links);
    return uuid.empty() ? uuid_from_device(*device) : uuid;
}

}  // namespace common
