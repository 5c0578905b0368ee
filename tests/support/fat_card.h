#pragma once
// A camera card of a test's own: a FAT image (16 MiB unless asked) mounted
// through FUSE (fusefat), whose names ignore case and whose inode numbers
// follow the name a file is asked by. Where the image can't be made or
// mounted (no FUSE in a container), mounted() is false and why_not() says
// so: the test skips.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf_test {

class FatCard {
public:
    FatCard(const std::filesystem::path& image, const std::filesystem::path& folder, int mib = 16)
        : m_folder(folder) {
        std::filesystem::create_directories(folder);
        const std::string quoted_image = quote(image), quoted_folder = quote(folder);
        const std::string make = "truncate -s " + std::to_string(mib) + "M " + quoted_image +
                                 " && mkfs.vfat -n CARD " + quoted_image + " >/dev/null";
        if (std::system(make.c_str()) != 0) {
            m_why_not = "no FAT image could be made";
        } else if (std::system(("fusefat -o rw+ " + quoted_image + " " + quoted_folder + " >/dev/null 2>&1")
                                   .c_str()) != 0) {
            m_why_not = "mounting through FUSE is not allowed here";
        } else {
            m_mounted = true;
        }
    }
    // Lazily: a file still open on the card must not keep the folder mounted.
    ~FatCard() {
        if (m_mounted) (void)std::system(("fusermount -u -z " + quote(m_folder) + " >/dev/null 2>&1").c_str());
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why_not; }
    const std::filesystem::path& root() const { return m_folder; }

private:
    static std::string quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

    std::filesystem::path m_folder;
    bool m_mounted = false;
    std::string m_why_not;
};

}  // namespace qf_test
