/*
 * Manages an install folder's "current" and "previous" links, the tree folders they name, and a
 * short list file of rolled-back versions. Reading a link accepts only a target that is a plain
 * tree name. Writing a link goes through common::replace_link with the folder's made-records, so
 * its temporary can be cleaned after a kill. take_previous and restore_previous each make one
 * rename and then sync the folder, so when two processes race for "previous" exactly one rename
 * succeeds. Update tree names follow a prefix, version and six-character template that
 * update_tree_version parses back, and lock_replaced_tree takes a non-blocking flock on a tree's
 * folder.
 */
#include "app/update/updater_links.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "common/made_files.h"
#include "common/replace_file.h"
#include "common/text.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Turns an errno code into a failed result carrying the system's text for it.
common::Error os_fail(int code) { return common::fail(common::os_error_text(code)); }

constexpr std::string_view tree_prefix = "quillfen-";
// The suffix is measured from the end of a name, so a version that itself contains dashes still
// parses back whole.
constexpr size_t tree_suffix = 7;  // "-" and mkdtemp's six characters
constexpr const char* rolled_back_file = ".rolled-back";
// Only the newest 32 rolled-back versions survive a rewrite of the list.
constexpr size_t rolled_back_kept = 32;

}  // namespace

// Rejects empty names, names over 200 bytes, names starting with a dot (so ".", "..", ".made" and
// ".rolled-back" are never trees), and any slash or NUL.
bool is_tree_name(std::string_view name) {
    return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fs::path made_records(const fs::path& root) { return root / ".made"; }

common::Result<std::string> read_tree_link(const fs::path& root, std::string_view link) {
    // readlink neither NUL-terminates nor reports truncation, so a target that fills all 256 bytes
    // is rejected below as possibly cut short.
    std::array<char, 256> buffer{};
    fs::path path = root / link;
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return os_fail(errno);
    std::string tree(buffer.data(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) == buffer.size() || !is_tree_name(tree))
        return common::fail(std::string(link) + " names no tree of its folder");
    return tree;
}

common::Result<void> set_tree_link(const fs::path& root, std::string_view link, std::string_view tree) {
    if (!is_tree_name(tree)) return common::fail(std::string(tree) + " is no tree name");
    return common::replace_link(root / link, tree, made_records(root));
}

common::Result<std::optional<std::string>> take_previous(const fs::path& root) {
    // Moving "previous" to a fresh unique name first means only the process whose rename succeeded
    // goes on to read and remove the link.
    fs::path taken = common::unique_temporary(root / ".previous-taken");
    // RENAME_NOREPLACE: a unique name, and never another file's.
    if (::renameat2(AT_FDCWD, (root / "previous").c_str(), AT_FDCWD, taken.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return os_fail(errno);
    }
    // Recorded before the unlink, so a kill in between leaves the temporary link to the leftovers
    // cleanup; a failed record write is ignored and the take continues.
    common::MadeRecord record = common::MadeRecord::write(made_records(root), taken).value_or(common::MadeRecord());
    // The link is read under its taken name, because "previous" no longer exists after the rename.
    auto tree = read_tree_link(root, taken.filename().string());
    ::unlink(taken.c_str());
    TRY(common::sync_folder(root));
    // A bad target is reported only after the link has gone, so a broken "previous" is still
    // consumed.
    if (!tree) return common::fail(tree.error());
    return std::optional<std::string>(*tree);
}

common::Result<bool> restore_previous(const fs::path& root) {
    // rename replaces "current" atomically with the "previous" symlink itself, so "previous"
    // disappears in the same step.
    if (::rename((root / "previous").c_str(), (root / "current").c_str()) != 0) {
        if (errno == ENOENT) return false;
        return os_fail(errno);
    }
    TRY(common::sync_folder(root));
    return true;
}

common::Result<void> remove_tree(const fs::path& root, std::string_view tree) {
    if (!is_tree_name(tree)) return common::fail(std::string(tree) + " is no tree name");
    // If "current" cannot be read, the removal goes ahead; only a readable "current" naming this
    // tree blocks it.
    if (auto current = read_tree_link(root, "current"); current && *current == tree)
        return common::fail(std::string(tree) + " is the current tree");
    fs::path path = root / tree;
    struct stat info {};
    // lstat does not follow a symlink in the tree's place, and an already missing tree counts as
    // removed.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? common::Result<void>() : os_fail(errno);
    if (!S_ISDIR(info.st_mode)) return common::fail(std::string(tree) + " is no folder");
    std::error_code error;
    fs::remove_all(path, error);  // removes links themselves, never what they name
    if (error) return common::fail(error.message());
    return common::sync_folder(root);
}

std::string update_tree_template(std::string_view version) {
    // For version "2.1" this gives the prefix followed by "2.1-XXXXXX", which mkdtemp then fills
    // in.
    return std::string(tree_prefix) + std::string(version) + "-XXXXXX";
}

std::optional<std::string> update_tree_version(std::string_view tree) {
    // The name must be longer than prefix plus suffix, so an empty version is refused.
    if (!is_tree_name(tree) || !tree.starts_with(tree_prefix) || tree.size() <= tree_prefix.size() + tree_suffix)
        return std::nullopt;
    // Example: the prefix followed by "2.1-a9Bc3Q" has suffix "-a9Bc3Q" and yields "2.1". The
    // unfilled template also passes, because 'X' is alphanumeric.
    std::string_view suffix = tree.substr(tree.size() - tree_suffix);
    if (suffix[0] != '-' || !std::all_of(suffix.begin() + 1, suffix.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        }))
        return std::nullopt;
    return std::string(tree.substr(tree_prefix.size(), tree.size() - tree_prefix.size() - tree_suffix));
}

std::vector<std::string> rolled_back_versions(const fs::path& root) {
    std::vector<std::string> versions;
    // The file is read up to 64 KiB; a failed read or an absent file gives an empty list.
    auto text = common::read_regular_file(root / rolled_back_file, 64 * 1024);
    if (!text || !*text) return versions;
    std::string_view rest = **text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Blank lines are skipped, and a last line without a newline is still kept.
        if (!line.empty()) versions.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return versions;
}

namespace {

common::Result<void> write_rolled_back(const fs::path& root, const std::vector<std::string>& versions) {
    std::string text;
    for (const auto& v : versions) text += v + "\n";
    fs::path file = root / rolled_back_file;
    // The whole list is rewritten through a temporary recorded under the folder's made-records.
    return common::replace_file(file, text, made_records(root));
}

}  // namespace

common::Result<void> remember_rolled_back(const fs::path& root, std::string_view version) {
    // A newline inside a version would turn into two entries on the next read.
    if (version.empty() || version.find('\n') != std::string_view::npos) return common::fail("not a version");
    auto versions = rolled_back_versions(root);
    // Erasing and then appending moves a repeated version to the end, so the list holds no
    // duplicates and its newest entries come last.
    std::erase(versions, std::string(version));
    versions.emplace_back(version);
    // With 33 entries, the first one (the oldest) is dropped.
    if (versions.size() > rolled_back_kept) versions.erase(versions.begin(), versions.end() - rolled_back_kept);
    return write_rolled_back(root, versions);
}

common::Result<void> forget_rolled_back(const fs::path& root, std::string_view version) {
    auto versions = rolled_back_versions(root);
    // If the version was not listed, the file is left untouched.
    if (std::erase(versions, std::string(version)) == 0) return {};
    return write_rolled_back(root, versions);
}

common::Result<std::optional<common::OwnedFd>> lock_replaced_tree(const fs::path& root, std::string_view tree) {
    if (!is_tree_name(tree)) return common::fail(std::string(tree) + " is no tree name");
    // O_NOFOLLOW refuses a symlink in the tree's place, so the lock is always taken on a real
    // folder.
    common::OwnedFd folder(::open((root / tree).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return os_fail(errno);
    // The lock lives as long as the returned descriptor. EWOULDBLOCK gives an empty optional,
    // meaning another process is already watching.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<common::OwnedFd>();
        return os_fail(errno);
    }
    return std::optional<common::OwnedFd>(std::move(folder));
}

}  // namespace app
