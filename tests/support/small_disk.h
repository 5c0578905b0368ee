#pragma once
// A small file system of a test's own (ext4 with access lists and extended
// attributes and no room kept for root, XFS or btrfs) on a loop device. Where
// it can't be made or mounted (no root, no loop devices in a container, the
// kind's tools missing), mounted() is false and the test skips.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qf_test {

class SmallDisk {
public:
    // kind: "ext4", "xfs" or "btrfs"; image: the file that holds it; folder: where it is mounted.
    SmallDisk(const std::filesystem::path& image, const std::filesystem::path& folder, uint64_t bytes,
              const std::string& kind = "ext4")
        : m_folder(folder) {
        std::filesystem::create_directories(folder);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, bytes);
        const bool ext4 = kind == "ext4";
        const std::string make = "/usr/sbin/mkfs." + kind + (ext4 ? " -q -F -m 0 '" : " -q -f '") + image.string() +
                                 "' >/dev/null 2>&1 && mount -o " + (ext4 ? "loop,acl,user_xattr '" : "loop '") +
                                 image.string() + "' '" + folder.string() + "' >/dev/null 2>&1";
        m_mounted = std::system(make.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }
    const std::filesystem::path& root() const { return m_folder; }
    // Bytes that may still be written.
    uint64_t free() const {
        struct statvfs disk {};
        if (::statvfs(m_folder.c_str(), &disk) != 0) return 0;
        return uint64_t(disk.f_bavail) * disk.f_frsize;
    }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

}  // namespace qf_test
