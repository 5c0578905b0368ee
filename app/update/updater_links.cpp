#include "app/update/updater_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/replace_file.h"
#include "common/text.h"

namespace app {
namespace {

namespace fs = std::filesystem;

common::Error os_fail(int code) { return common::fail(common::os_error_text(code)); }

}  // namespace

bool is_tree_name(std::string_view name) {
    return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

common::Result<std::string> read_tree_link(const fs::path& root, std::string_view link) {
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
    // Unique to this process and call; a leftover of a crashed one goes first.
    fs::path temporary = common::unique_temporary(root / ("." + std::string(link)));
    ::unlink(temporary.c_str());
    if (::symlink(std::string(tree).c_str(), temporary.c_str()) != 0) return os_fail(errno);
    if (::rename(temporary.c_str(), (root / link).c_str()) != 0) {
        int code = errno;
        ::unlink(temporary.c_str());
        return os_fail(code);
    }
    return common::sync_folder(root);
}

common::Result<std::optional<std::string>> take_previous(const fs::path& root) {
    fs::path taken = common::unique_temporary(root / ".previous-taken");
    // RENAME_NOREPLACE: a unique name, and never another file's.
    if (::renameat2(AT_FDCWD, (root / "previous").c_str(), AT_FDCWD, taken.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return os_fail(errno);
    }
    auto tree = read_tree_link(root, taken.filename().string());
    ::unlink(taken.c_str());
    TRY(common::sync_folder(root));
    if (!tree) return common::fail(tree.error());
    return std::optional<std::string>(*tree);
}

common::Result<bool> restore_previous(const fs::path& root) {
    if (::rename((root / "previous").c_str(), (root / "current").c_str()) != 0) {
        if (errno == ENOENT) return false;
        return os_fail(errno);
    }
    TRY(common::sync_folder(root));
    return true;
}

common::Result<void> remove_tree(const fs::path& root, std::string_view tree) {
    if (!is_tree_name(tree)) return common::fail(std::string(tree) + " is no tree name");
    if (auto current = read_tree_link(root, "current"); current && *current == tree)
        return common::fail(std::string(tree) + " is the current tree");
    fs::path path = root / tree;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? common::Result<void>() : os_fail(errno);
    if (!S_ISDIR(info.st_mode)) return common::fail(std::string(tree) + " is no folder");
    std::error_code error;
    fs::remove_all(path, error);  // removes links themselves, never what they name
    if (error) return common::fail(error.message());
    return common::sync_folder(root);
}

}  // namespace app
