#pragma once
// The links of an install folder: "current" names the tree that runs and
// "previous" the tree an installed update replaced, until the new program has
// started once. Each change is one rename inside the folder, and the folder is
// synced after it. Shared by the program and the update watcher (no GTK here).
// Thread-safe; two processes may race for "previous": one rename wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/read_file.h"
#include "common/result.h"

namespace app {

// A tree's folder name: one plain path element that is not hidden.
bool is_tree_name(std::string_view name);

// The folder of the records of what the program made in an install folder
// (common/made_files.h): unpacked trees, packages, temporaries.
std::filesystem::path made_records(const std::filesystem::path& root);

// The tree that a link of the folder names; an error when the link is missing
// or names anything but a tree of the folder.
[[nodiscard]] common::Result<std::string> read_tree_link(const std::filesystem::path& root, std::string_view link);

// Points the link at the tree in one rename (a new link under a unique name first).
[[nodiscard]] common::Result<void> set_tree_link(const std::filesystem::path& root, std::string_view link,
                                                 std::string_view tree);

// Takes "previous" away in one rename and answers the tree it named; none when
// it was gone already.
[[nodiscard]] common::Result<std::optional<std::string>> take_previous(const std::filesystem::path& root);

// Puts "previous" over "current" in one rename, so the previous tree is current
// again; false when "previous" was gone (the new program took it first).
[[nodiscard]] common::Result<bool> restore_previous(const std::filesystem::path& root);

// Removes a tree folder of the install folder without following links; never
// the tree "current" names.
[[nodiscard]] common::Result<void> remove_tree(const std::filesystem::path& root, std::string_view tree);

// The folder name of a tree an update unpacks, "quillfen-VERSION-XXXXXX", as
// mkdtemp's template; update_tree_version reads the version back (none for
// any other name).
std::string update_tree_template(std::string_view version);
std::optional<std::string> update_tree_version(std::string_view tree);

// The versions the watcher put back, kept in the install folder: an update to
// one of them is never installed again there.
std::vector<std::string> rolled_back_versions(const std::filesystem::path& root);
[[nodiscard]] common::Result<void> remember_rolled_back(const std::filesystem::path& root, std::string_view version);
// Takes a version back off the list (its tree was not put back after all).
[[nodiscard]] common::Result<void> forget_rolled_back(const std::filesystem::path& root, std::string_view version);

// Whoever watches the first start of the tree that replaced a tree holds this
// lock on the replaced tree's folder, so one start is watched once. None when
// another holds it.
[[nodiscard]] common::Result<std::optional<common::OwnedFd>> lock_replaced_tree(const std::filesystem::path& root,
                                                                              std::string_view tree);

}  // namespace app
