#include "common/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace common {
namespace {

struct Child {
    std::string name;
    unsigned char type;  // d_type of the listing
};

struct Frame {
    std::filesystem::path folder;
    std::vector<Child> children;
    size_t next = 0;
    int depth = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::folder;
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISLNK(mode)) return EntryKind::link;
    return EntryKind::other;
}

std::optional<EntryKind> kind_of_child(const std::filesystem::path& path, unsigned char type) {
    switch (type) {
    case DT_DIR: return EntryKind::folder;
    case DT_REG: return EntryKind::file;
    case DT_LNK: return EntryKind::link;
    case DT_UNKNOWN: {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0) return std::nullopt;  // vanished
        return kind_of_mode(status.st_mode);
    }
    default: return EntryKind::other;
    }
}

// The root's last component; "/", "." and ".." have none and are judged whole.
std::string_view root_name(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    size_t slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return text;
    return last;
}

class Walker {
public:
    Walker(const WalkOptions& options, const std::function<WalkStep(const WalkEntry&)>& visit)
        : m_options(options), m_visit(visit) {}

    WalkEnd run(const std::filesystem::path& root) {
        struct stat status;
        if (::stat(root.c_str(), &status) != 0) return WalkEnd::finished;
        EntryKind kind = kind_of_mode(status.st_mode);
        if (auto end = offer(root, root_name(root.native()), 0, kind)) return *end;

        while (!m_stack.empty()) {
            Frame& frame = m_stack.back();
            if (frame.next == frame.children.size()) {
                m_stack.pop_back();
                continue;
            }
            const Child& child = frame.children[frame.next++];
            std::filesystem::path path = frame.folder / child.name;
            int depth = frame.depth + 1;
            auto child_kind = kind_of_child(path, child.type);
            if (!child_kind) continue;
            // `frame` may dangle from here on: offer can push a new one.
            std::string name = child.name;
            if (auto end = offer(path, name, depth, *child_kind)) return *end;
        }
        return WalkEnd::finished;
    }

private:
    // Judges, visits and (for a folder) enters one entry; a value ends the walk.
    std::optional<WalkEnd> offer(const std::filesystem::path& path, std::string_view name,
                                 int depth, EntryKind kind) {
        if (name.starts_with('.')) return std::nullopt;
        if (m_options.prune && m_options.prune(name, kind)) return std::nullopt;
        if (m_options.deadline && std::chrono::steady_clock::now() > *m_options.deadline) {
            return WalkEnd::timed_out;
        }
        WalkStep step = m_visit(WalkEntry{path, name, depth, kind});
        if (step == WalkStep::stop) return WalkEnd::stopped;
        bool within = m_options.max_depth < 0 || depth < m_options.max_depth;
        if (step == WalkStep::go_on && kind == EntryKind::folder && within) enter(path, depth);
        return std::nullopt;
    }

    void enter(const std::filesystem::path& folder, int depth) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return;  // unreadable: passed over
        Frame frame{folder, {}, 0, depth, 0, 0};
        struct stat status;
        if (::fstat(::dirfd(dir), &status) == 0) {
            frame.device = status.st_dev;
            frame.inode = status.st_ino;
            for (const Frame& above : m_stack) {
                if (above.device == frame.device && above.inode == frame.inode) {
                    ::closedir(dir);
                    return;
                }
            }
        }
        // Read whole, so that at most one folder is open at a time.
        while (struct dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            frame.children.push_back(Child{entry->d_name, entry->d_type});
        }
        ::closedir(dir);
        m_stack.push_back(std::move(frame));
    }

    const WalkOptions& m_options;
    const std::function<WalkStep(const WalkEntry&)>& m_visit;
    std::vector<Frame> m_stack;
};

}  // namespace

WalkEnd walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<WalkStep(const WalkEntry&)>& visit) {
    return Walker(options, visit).run(root);
}

}  // namespace common
