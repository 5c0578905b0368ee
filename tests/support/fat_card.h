#pragma once
// A camera card of a test's own: a FAT image (16 MiB unless asked) mounted
// through FUSE (fusefat), whose names ignore case and whose inode numbers
// follow the name a file is asked by; or an exFAT image through exfat-fuse on
// a loop device, which folds case by the card's own up-case table. Where the
// image can't be made or mounted (no FUSE or loop devices in a container),
// mounted() is false and why_not() says so: the test skips. It can be taken
// out and put back, as a card is pulled from its reader and put in again.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/shell.h"

namespace qf_test {

enum class CardKind { fat, exfat };

class FatCard {
public:
    FatCard(const std::filesystem::path& image, const std::filesystem::path& folder, int mib = 16,
            CardKind kind = CardKind::fat)
        : m_image(image), m_folder(folder), m_kind(kind) {
        std::filesystem::create_directories(folder);
        const std::string make = "truncate -s " + std::to_string(mib) + "M " + shell_quoted(image) + " && " +
                                 (kind == CardKind::fat ? "mkfs.vfat -n CARD " : "mkfs.exfat -L CARD ") +
                                 shell_quoted(image) + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            m_why_not = "no card image could be made";
            return;
        }
        if (!put_back()) m_why_not = "mounting a card through FUSE is not allowed here";
    }
    // The loop devices go when the card's driver lets go of them.
    ~FatCard() {
        take_out();
        for (const std::string& loop : m_loops) (void)std::system(("losetup -d " + loop + " >/dev/null 2>&1").c_str());
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }
    const std::filesystem::path& root() const { return m_folder; }

    // Unmounts it lazily, as a card pulled from its reader: a file still open
    // on the card must not keep the folder mounted.
    void take_out() {
        const std::string unmount = m_kind == CardKind::fat ? "fusermount -u -z " : "umount -l ";
        if (m_mounted) (void)std::system((unmount + shell_quoted(m_folder) + " >/dev/null 2>&1").c_str());
        m_mounted = false;
    }
    // Mounts it at its place again; an exFAT card on a loop device it did not
    // have before, so under another device number.
    bool put_back() {
        if (m_kind == CardKind::fat) {
            m_mounted = std::system(("fusefat -o rw+ " + shell_quoted(m_image) + " " + shell_quoted(m_folder) +
                                     " >/dev/null 2>&1").c_str()) == 0;
            return m_mounted;
        }
        // exfat-fuse run by root wants a block device.
        const std::string loop = first_line_of("losetup -f --show " + shell_quoted(m_image) + " 2>/dev/null");
        if (loop.empty()) return false;
        m_loops.push_back(loop);
        m_mounted = std::system(("mount.exfat-fuse " + shell_quoted(loop) + " " + shell_quoted(m_folder) +
                                 " >/dev/null 2>&1").c_str()) == 0;
        return m_mounted;
    }

private:
    std::filesystem::path m_image, m_folder;
    CardKind m_kind;
    std::vector<std::string> m_loops;  // the exFAT card's loop devices, one for each time it was put in
    bool m_mounted = false;
    std::string m_why_not;
};

}  // namespace qf_test
