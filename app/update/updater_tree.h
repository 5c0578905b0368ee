#pragma once
// The installed tree the program runs from, and the steps of installing a new
// one beside it. An install folder holds trees side by side and the links
// "current" (the tree that runs) and "previous" (the tree an installed update
// replaced, until the new program has started once). Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/read_file.h"
#include "common/result.h"

namespace app {

struct InstalledTree {
    std::filesystem::path root;  // the install folder
    std::string tree;            // the running tree's folder name in it
    std::string program;         // the program's file name in bin/
};

// The name of the watcher program in a tree's bin/.
inline constexpr const char* watcher_program = "quillfen-update-watch";

// How long the first start of a new tree has to show its window.
inline constexpr int first_start_seconds = 90;

// The installed tree of an executable (its real path), when "current" names the
// tree it lies in.
std::optional<InstalledTree> find_installed_tree(const std::filesystem::path& executable);

// This process's tree, found at the first call (start-up makes it), or none when
// the program does not run from an installed tree.
const std::optional<InstalledTree>& installed_tree();

// What starting "the program" means: the current tree's program of the
// install folder, else the path this process was started from (read at start:
// /proc/self/exe names a deleted file once an install replaced it).
std::filesystem::path program_path();

// Locks the install folder while one install runs there (the lock goes with
// the descriptor); another process's install fails at once instead of racing.
[[nodiscard]] common::Result<common::OwnedFd> lock_install_folder(const InstalledTree& installed);

// An unnamed file in the install folder for the package; fails, before any
// download, when the folder cannot be written or this tree is no longer current.
[[nodiscard]] common::Result<common::OwnedFd> open_package_file(const InstalledTree& installed);

// Unpacks the package beside the running tree and checks the new tree: its
// program and watcher are executables and its program answers the engine
// check. Answers the new tree's name; nothing is left behind on failure.
[[nodiscard]] common::Result<std::string> unpack_beside(const InstalledTree& installed, int package_fd,
                                                        std::string_view version);

// Makes the new tree current in one rename, "previous" naming the running tree.
[[nodiscard]] common::Result<void> make_current(const InstalledTree& installed, const std::string& new_tree);

// True while an installed update awaits its first start: "previous" names the
// running tree and "current" another.
bool update_pending(const InstalledTree& installed);

// The new program's report that its window is up: when this tree is current
// and "previous" names another, takes the link and removes that tree.
void confirm_started(const InstalledTree& installed);

// Starts args[0] with args and this process's environment, its standard
// input from stdin_fd (-1: this process's), in a session of its own when
// asked (a terminal's Ctrl+C then leaves it running). Answers the child's
// process, or the system's reason as text.
[[nodiscard]] common::Result<pid_t> spawn_program(const std::vector<std::string>& args, int stdin_fd,
                                                  bool own_session);

// At start, before the window: when this tree is current and "previous" names
// another, this is the first start of an installed update, whatever started
// it. Leaves this tree's watcher watching this process (unless one watches
// already): no window in time, or an end before it, puts the previous tree back.
// Answers the watcher's process, for the caller to reap; none when nothing awaits.
[[nodiscard]] common::Result<std::optional<pid_t>> watch_first_start(
    const InstalledTree& installed, std::chrono::seconds wait = std::chrono::seconds(first_start_seconds));

// Removes what killed installs left in the install folder, as the folder's
// records prove (made_records): trees an update unpacked that neither
// "current" nor "previous" names, the links' temporaries, packages, whatever
// a process that has ended made there; and a "previous" naming the current
// tree. A name alone proves nothing. Only with the install folder's lock held.
[[nodiscard]] common::Result<void> remove_leftovers(const InstalledTree& installed);

// The same at start: nothing when an install holds the folder's lock.
[[nodiscard]] common::Result<void> clean_install_folder(const InstalledTree& installed);

}  // namespace app
