#pragma once
// A small ext4 file system of a test's own (access lists and extended
// attributes on, no room kept for root), on a loop device. Where it can't be
// made or mounted (no root, no loop devices in a container), mounted() is
// false and the test skips.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf_test {

class SmallExt4 {
public:
    SmallExt4(const std::filesystem::path& image, const std::filesystem::path& folder, int mib) : m_folder(folder) {
        std::filesystem::create_directories(folder);
        const std::string make = "truncate -s " + std::to_string(mib) + "M '" + image.string() +
                                 "' && /usr/sbin/mkfs.ext4 -q -F -m 0 '" + image.string() + "' >/dev/null 2>&1 && " +
                                 "mount -o loop,acl,user_xattr '" + image.string() + "' '" + folder.string() +
                                 "' >/dev/null 2>&1";
        m_mounted = std::system(make.c_str()) == 0;
    }
    ~SmallExt4() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallExt4(const SmallExt4&) = delete;
    SmallExt4& operator=(const SmallExt4&) = delete;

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
