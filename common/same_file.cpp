#include "common/same_file.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "common/case_map.h"
#include "common/mounts.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Whether the file system numbers each file once, whatever name it is asked
// by. FUSE drivers (camera cards through fusefat, exfat-fuse) and SMB without
// server inode numbers give each spelled path a number of its own.
bool numbers_files_once(const fs::path& path) {
    constexpr uint32_t fuse_magic = 0x65735546, cifs_magic = 0xFF534D42, smb2_magic = 0xFE534D42;
    struct statfs system {};
    if (::statfs(path.c_str(), &system) != 0) return false;
    const auto type = uint32_t(system.f_type);
    return type != fuse_magic && type != cifs_magic && type != smb2_magic && type != uint32_t(SMB_SUPER_MAGIC);
}

bool same_times(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether two statuses may be one file. Where numbers follow the spelling,
// one file shows the same attributes under every name; two files that match
// in all of them are taken as one, which keeps the clip safe.
bool same_node(const struct stat& a, const struct stat& b, bool numbered_once) {
    if (a.st_dev != b.st_dev) return false;
    if (a.st_ino == b.st_ino) return true;
    return !numbered_once && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && same_times(a.st_mtim, b.st_mtim) &&
           same_times(a.st_ctim, b.st_ctim);
}

// A folder's names, read once when first asked, and how it numbers files.
class Folder {
public:
    explicit Folder(fs::path path) : m_path(std::move(path)), m_numbered_once(numbers_files_once(m_path)) {}
    const fs::path& path() const { return m_path; }
    bool numbered_once() const { return m_numbered_once; }
    // None when the folder can't be listed (searchable only, 0711).
    const std::optional<std::vector<std::string>>& names() {
        if (!m_read) {
            m_read = true;
            std::error_code ec;
            std::vector<std::string> names;
            for (fs::directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec))
                names.push_back(it->path().filename().native());
            if (!ec) m_names = std::move(names);
        }
        return m_names;
    }

private:
    fs::path m_path;
    bool m_numbered_once;
    std::optional<std::vector<std::string>> m_names;
    bool m_read = false;
};

// What a name stands for in a folder: no file at all, the listed name it
// reaches, or a file whose listed name can't be told (a short alias, case
// folded otherwise than a card folds it, a folder that can't be listed).
struct Entry {
    enum Kind { absent, listed, unknown } kind = absent;
    std::string name;
    struct stat status {};
};

Entry entry_for(Folder& folder, const std::string& name) {
    Entry entry;
    if (::lstat((folder.path() / name).c_str(), &entry.status) != 0) return entry;
    entry.kind = Entry::unknown;
    const auto& names = folder.names();
    if (!names) return entry;
    if (std::find(names->begin(), names->end(), name) != names->end()) {
        entry.kind = Entry::listed;
        entry.name = name;
        return entry;
    }
    // Found but not listed: the folder ignores case and lists it another way.
    // Where several listed names fold alike, the one that is this file: a
    // card's up-case table need not fold as Unicode does ("STRAẞE" and
    // "straße" are two names on exFAT).
    const std::string folded = case_mapped(name, CaseMapping::fold);
    std::vector<std::string> alike;
    for (const std::string& listed : *names)
        if (case_mapped(listed, CaseMapping::fold) == folded) alike.push_back(listed);
    if (alike.size() > 1) {
        std::erase_if(alike, [&](const std::string& listed) {
            struct stat status {};
            return ::lstat((folder.path() / listed).c_str(), &status) != 0 ||
                   !same_node(entry.status, status, folder.numbered_once());
        });
    }
    if (alike.size() != 1) return entry;
    entry.kind = Entry::listed;
    entry.name = alike.front();
    return entry;
}

bool fold_alike(const std::string& a, const std::string& b) {
    return case_mapped(a, CaseMapping::fold) == case_mapped(b, CaseMapping::fold);
}

// Whether two names reach one entry of the folder, as the folder resolves
// them: on ext4 "Clip.MOV" and "clip.mov" are two files (or one and none), on
// a card one. Where the listed names can't be told, names that a card would
// fold alike count as one, and so do names in a folder that lists the file
// under neither (a short alias); in a folder that can't be listed, names that
// fold otherwise are two.
bool same_entry(Folder& folder, const std::string& a, const std::string& b) {
    if (a == b) return true;
    const Entry first = entry_for(folder, a), second = entry_for(folder, b);
    if (first.kind == Entry::absent || second.kind == Entry::absent) return false;
    if (first.kind == Entry::listed && second.kind == Entry::listed) return first.name == second.name;
    return fold_alike(a, b) || folder.names().has_value();
}

using Names = std::vector<std::string>;

Names names_of(const fs::path& path) {
    Names names;
    for (const fs::path& name : path.relative_path()) names.push_back(name.native());
    return names;
}

// A path as its file system knows it: below the file system's own root, not
// below where it is mounted (a bind mount of a card's folder is mounted at
// that folder).
struct Placed {
    Mount mount;
    Names inside;
};

std::optional<Placed> place(const fs::path& real, const std::vector<Mount>& mounts) {
    // Where the mounts can't be read, the whole path: a bind mount is then missed, a spelling is not.
    std::optional<Mount> mount = mount_of(real, mounts);
    if (!mount) mount = Mount{.root = "/", .point = "/"};
    Names inside = names_of(mount->root);
    const Names names = names_of(real), above = names_of(mount->point);
    if (above.size() > names.size()) return std::nullopt;
    inside.insert(inside.end(), names.begin() + ptrdiff_t(above.size()), names.end());
    return Placed{std::move(*mount), std::move(inside)};
}

// Where the file system's folder `inside` can be reached: through a mount of
// it whose root is that folder or lies above it, spelled as given.
std::optional<fs::path> reachable(const Names& inside, const std::vector<const Mount*>& mounts) {
    for (const Mount* mount : mounts) {
        const Names root = names_of(mount->root);
        if (root.size() > inside.size() || !std::equal(root.begin(), root.end(), inside.begin())) continue;
        fs::path path = mount->point;
        for (size_t i = root.size(); i < inside.size(); ++i) path /= inside[i];
        return path;
    }
    return std::nullopt;
}

// Two paths of one file system that numbers files per spelling, compared name
// by name from its root down, each name as the folder that holds it resolves
// it. The folders are reached through the clip's mount, the chosen path's, or
// any other mount of the file system.
bool same_inside(const fs::path& real_file, const fs::path& real_path, dev_t device) {
    const std::vector<Mount> mounts = read_mounts();
    const std::optional<Placed> file = place(real_file, mounts), path = place(real_path, mounts);
    if (!file || !path) return false;
    if (file->inside.size() != path->inside.size()) return false;
    std::vector<const Mount*> ways{&file->mount, &path->mount};
    for (const Mount& mount : mounts)
        if (mount.device == device) ways.push_back(&mount);
    for (size_t i = 0; i < file->inside.size(); ++i) {
        const std::string &a = file->inside[i], &b = path->inside[i];
        if (a == b) continue;
        const Names above_a(file->inside.begin(), file->inside.begin() + ptrdiff_t(i));
        const Names above_b(path->inside.begin(), path->inside.begin() + ptrdiff_t(i));
        std::optional<fs::path> folder = reachable(above_a, ways);
        if (!folder) folder = reachable(above_b, ways);
        // A folder no mount reaches: names that a card would fold alike count as one.
        if (!folder) {
            if (!fold_alike(a, b)) return false;
            continue;
        }
        Folder names(*folder);
        if (!same_entry(names, a, b)) return false;
    }
    return true;
}

}  // namespace

// Device and inode tell for links, hard links and bind mounts, except where
// the file system numbers files by the spelled path: there the paths are
// compared inside the file system, from its root down.
bool is_same_file(const std::string& file, const std::string& path) {
    struct stat file_status {}, path_status {};
    if (::stat(file.c_str(), &file_status) != 0 || ::stat(path.c_str(), &path_status) != 0) return false;
    if (file_status.st_dev != path_status.st_dev) return false;
    if (file_status.st_ino == path_status.st_ino) return true;
    if (numbers_files_once(file)) return false;
    std::error_code ec;
    const fs::path real_file = fs::canonical(file, ec);
    if (ec) return false;
    const fs::path real_path = fs::canonical(path, ec);
    if (ec) return false;
    return same_inside(real_file, real_path, file_status.st_dev);
}

std::optional<std::string> listed_name(const fs::path& folder, const std::string& name) {
    Folder names(folder);
    Entry entry = entry_for(names, name);
    if (entry.kind != Entry::listed) return std::nullopt;
    return entry.name;
}

}  // namespace common
