#include "common/same_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/case_map.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// The same file by device and inode, whatever path names it: a link, "..",
// a hard link or a bind mount.
bool same_device_and_inode(const std::string& a, const std::string& b) {
    struct stat status_a {}, status_b {};
    return ::stat(a.c_str(), &status_a) == 0 && ::stat(b.c_str(), &status_b) == 0 &&
           status_a.st_dev == status_b.st_dev && status_a.st_ino == status_b.st_ino;
}

// The names a folder lists, read once when first asked.
class FolderNames {
public:
    explicit FolderNames(fs::path folder) : m_folder(std::move(folder)) {}
    const fs::path& folder() const { return m_folder; }
    const std::vector<std::string>& names() {
        if (!m_read) {
            m_read = true;
            std::error_code ec;
            for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec))
                m_names.push_back(it->path().filename().native());
        }
        return m_names;
    }

private:
    fs::path m_folder;
    std::vector<std::string> m_names;
    bool m_read = false;
};

// What a name stands for in a folder: the listed name it reaches, no file at
// all, or a file the listing shows under no name we can tell (a short alias,
// or case folded otherwise than a card folds it).
struct Entry {
    enum Kind { listed, absent, unknown } kind;
    std::string name;
};

Entry entry_for(FolderNames& folder, const std::string& name) {
    const std::vector<std::string>& names = folder.names();
    if (std::find(names.begin(), names.end(), name) != names.end()) return {Entry::listed, name};
    struct stat status {};
    if (::lstat((folder.folder() / name).c_str(), &status) != 0) return {Entry::absent, {}};
    // Found but not listed: the folder ignores case and lists the name another way.
    const std::string folded = case_mapped(name, CaseMapping::fold);
    std::optional<std::string> match;
    for (const std::string& listed : names) {
        if (case_mapped(listed, CaseMapping::fold) != folded) continue;
        if (match) return {Entry::unknown, {}};
        match = listed;
    }
    if (!match) return {Entry::unknown, {}};
    return {Entry::listed, *match};
}

// Whether two names reach one entry of the folder. Only the folder itself
// tells whether it ignores case: on ext4 "Clip.MOV" and "clip.mov" are two
// files (or one and none), on a card one.
bool same_entry(FolderNames& folder, const std::string& a, const std::string& b) {
    if (a == b) return true;
    const Entry first = entry_for(folder, a), second = entry_for(folder, b);
    if (first.kind == Entry::absent || second.kind == Entry::absent) return false;
    if (first.kind == Entry::unknown || second.kind == Entry::unknown) return true;
    return first.name == second.name;
}

}  // namespace

// Device and inode tell for links, hard links and bind mounts; but FUSE card
// drivers number nodes by the spelled path ("DCIM" and "dcim" are two inodes
// of one folder), so the resolved paths are also compared name by name from
// the root down, each name as the folder that holds it compares names.
bool is_same_file(const std::string& file, const std::string& path) {
    if (same_device_and_inode(file, path)) return true;
    std::error_code ec;
    const fs::path real_file = fs::canonical(file, ec);
    if (ec) return false;
    const fs::path real_path = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const std::vector<fs::path> parts_a(real_file.begin(), real_file.end());
    const std::vector<fs::path> parts_b(real_path.begin(), real_path.end());
    if (parts_a.size() != parts_b.size()) return false;
    fs::path folder;
    for (size_t i = 0; i < parts_a.size(); ++i) {
        if (i > 0) {
            FolderNames names(folder);
            if (!same_entry(names, parts_a[i].native(), parts_b[i].native())) return false;
        } else if (parts_a[i] != parts_b[i]) {
            return false;
        }
        folder /= parts_a[i];
    }
    return true;
}

std::optional<std::string> listed_name(const fs::path& folder, const std::string& name) {
    FolderNames names(folder);
    Entry entry = entry_for(names, name);
    if (entry.kind != Entry::listed) return std::nullopt;
    return entry.name;
}

}  // namespace common
