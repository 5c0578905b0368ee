#pragma once
// A camera card of a test's own: a FAT image mounted through FUSE (fusefat)
// while the object lives. Its names ignore case, it has no hard links and no
// no-replace rename. Where mounting is not allowed, mounted() is false.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf_test {

class FatCard {
public:
    // Makes folder/card.img of `megabytes` and mounts it at folder/card.
    explicit FatCard(const std::filesystem::path& folder, int megabytes = 16)
        : m_image(folder / "card.img"), m_root(folder / "card") {
        std::filesystem::create_directories(m_root);
        const std::string image = "'" + m_image.string() + "'", root = "'" + m_root.string() + "'";
        if (std::system(("truncate -s " + std::to_string(megabytes) + "M " + image + " && mkfs.vfat -n CARD " +
                         image + " >/dev/null").c_str()) != 0)
            return;
        m_mounted = std::system(("fusefat -o rw+ " + image + " " + root + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~FatCard() {
        // Lazily: a file still open on the card must not keep the folder mounted.
        if (m_mounted) (void)std::system(("fusermount -u -z '" + m_root.string() + "'").c_str());
    }
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    bool mounted() const { return m_mounted; }
    const std::filesystem::path& root() const { return m_root; }

private:
    std::filesystem::path m_image, m_root;
    bool m_mounted = false;
};

}  // namespace qf_test
