#pragma once
// A camera card of a test's own: a FAT image (16 MiB unless asked) mounted
// through FUSE (fusefat), whose names ignore case and whose inode numbers
// follow the name a file is asked by; or an exFAT image through exfat-fuse on
// a loop device, which folds case by the card's own up-case table. Where the
// image can't be made or mounted (no FUSE or loop devices in a container),
// mounted() is false and why_not() says so: the test skips.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf_test {

enum class CardKind { fat, exfat };

class FatCard {
public:
    FatCard(const std::filesystem::path& image, const std::filesystem::path& folder, int mib = 16,
            CardKind kind = CardKind::fat)
        : m_folder(folder) {
        std::filesystem::create_directories(folder);
        const std::string quoted_image = quote(image), quoted_folder = quote(folder);
        const std::string make = "truncate -s " + std::to_string(mib) + "M " + quoted_image + " && " +
                                 (kind == CardKind::fat ? "mkfs.vfat -n CARD " : "mkfs.exfat -L CARD ") +
                                 quoted_image + " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            m_why_not = "no card image could be made";
            return;
        }
        if (kind == CardKind::fat) {
            m_mounted = std::system(("fusefat -o rw+ " + quoted_image + " " + quoted_folder + " >/dev/null 2>&1")
                                        .c_str()) == 0;
        } else {
            // exfat-fuse run by root wants a block device.
            m_loop = output_of("losetup -f --show " + quoted_image + " 2>/dev/null");
            m_mounted = !m_loop.empty() &&
                        std::system(("mount.exfat-fuse " + quote(m_loop) + " " + quoted_folder + " >/dev/null 2>&1")
                                        .c_str()) == 0;
        }
        if (!m_mounted) m_why_not = "mounting a card through FUSE is not allowed here";
    }
    // Lazily: a file still open on the card must not keep the folder mounted.
    // The loop device goes when the card's driver lets go of it.
    ~FatCard() {
        const std::string unmount = m_loop.empty() ? "fusermount -u -z " : "umount -l ";
        if (m_mounted) (void)std::system((unmount + quote(m_folder) + " >/dev/null 2>&1").c_str());
        if (!m_loop.empty()) (void)std::system(("losetup -d " + quote(m_loop) + " >/dev/null 2>&1").c_str());
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }
    const std::filesystem::path& root() const { return m_folder; }

private:
    static std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

    // The command's first line of output, or empty.
    static std::string output_of(const std::string& command) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return {};
        std::array<char, 256> line{};
        std::string out = std::fgets(line.data(), int(line.size()), pipe) ? line.data() : "";
        if (::pclose(pipe) != 0) return {};
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    std::filesystem::path m_folder;
    std::string m_loop;  // the exFAT card's loop device
    bool m_mounted = false;
    std::string m_why_not;
};

}  // namespace qf_test
