#pragma once
// A small file system of a test's own (ext4 with access lists and extended
// attributes and no room kept for root, XFS or btrfs) on a loop device. Where
// it can't be made or mounted (no root, no loop devices in a container, the
// kind's tools missing), mounted() is false and the test skips. It can be
// taken out and put back, as a card is pulled from its reader and put into
// another one.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell.h"

namespace qf_test {

class SmallDisk {
public:
    // kind: "ext4", "xfs" or "btrfs"; image: the file that holds it; folder: where it is mounted.
    SmallDisk(const std::filesystem::path& image, const std::filesystem::path& folder, uint64_t bytes,
              const std::string& kind = "ext4")
        : m_image(image), m_folder(folder), m_kind(kind) {
        std::filesystem::create_directories(folder);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, bytes);
        const std::string make = "/usr/sbin/mkfs." + kind + (kind == "ext4" ? " -q -F -m 0 " : " -q -f ") +
                                 shell_quoted(image) + " >/dev/null 2>&1";
        if (std::system(make.c_str()) == 0) put_back();
    }
    // Its loop devices go once nothing holds them.
    ~SmallDisk() {
        take_out();
        for (const std::string& loop : m_loops) (void)std::system(("losetup -d " + loop + " >/dev/null 2>&1").c_str());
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
    // The loop device it is on now.
    const std::string& loop() const { return m_loops.back(); }

    // Takes it out at once, as a card pulled from its reader: files still
    // open on it stay open, its paths lead to the folder below.
    void take_out() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
        m_mounted = false;
    }
    // Puts it back at its place on a loop device it did not have before, so
    // under another device number (the earlier ones stay attached meanwhile).
    bool put_back() {
        const std::string loop = first_line_of("losetup -f --show " + shell_quoted(m_image) + " 2>/dev/null");
        if (loop.empty()) return false;
        m_loops.push_back(loop);
        const std::string options = m_kind == "ext4" ? "-o acl,user_xattr " : "";
        const std::string mount = "mount " + options + loop + " " + shell_quoted(m_folder) + " >/dev/null 2>&1";
        m_mounted = std::system(mount.c_str()) == 0;
        return m_mounted;
    }

private:
    std::filesystem::path m_image, m_folder;
    std::string m_kind;
    std::vector<std::string> m_loops;  // every loop device it was put on
    bool m_mounted = false;
};

}  // namespace qf_test
