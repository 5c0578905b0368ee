#pragma once
// An error-tolerant depth-first folder walk, shared by the file listing and the
// moved-media search. Unlike std::filesystem's recursive iterator it never
// stops at an error: an unreadable folder or a vanished entry is passed over.
//
// Order: the root first, then each folder's entries in the order the system
// lists them, each folder's subtree before its next sibling. Symbolic links
// are never followed, except the root itself. Entries whose name begins with
// "." are passed over, folders with their whole subtree. Thread-safe: a walk
// keeps its state on the caller's stack.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace common {

enum class EntryKind { folder, file, link, other };

struct WalkEntry {
    const std::filesystem::path& path;  // the root, or the root joined with the names below it
    std::string_view name;  // last component; the whole path text when there is none ("/", "..")
    int depth;              // the root is 0
    EntryKind kind;         // the entry's own type (the root's after following a link)
};

enum class WalkStep {
    go_on,  // enter the entry when it is a folder within the depth limit
    skip,   // do not enter this folder
    stop,   // end the walk
};

struct WalkOptions {
    // Entries down to this level are seen; folders at it are not entered.
    // Negative: no limit.
    int max_depth = -1;
    // Called before the visitor for entries that are not hidden: true passes
    // the entry over (with its subtree), before the deadline is looked at.
    std::function<bool(std::string_view name, EntryKind kind)> prune;
    // The walk ends at the first entry offered after this time (monotonic clock).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class WalkEnd { finished, stopped, timed_out };

// Offers each entry that is not passed over to visit. A root whose status
// cannot be read yields nothing. A folder that is its own ancestor (a bind
// mount) is not entered again.
WalkEnd walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace common
