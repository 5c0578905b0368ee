#include "common/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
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

}  // namespace common
