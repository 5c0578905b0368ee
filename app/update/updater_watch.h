#pragma once
// The update watcher: a small program, without GTK or a bus name, that watches
// the first start of a tree an update made current. The old program leaves it
// behind when it restarts into the update: it waits for the old program to
// end, starts the new tree's program and waits a bounded time for it to report
// its window (it takes the link "previous"). A new program started any other
// way starts it itself, before it shows its window. When the new program ends
// first, cannot start, or the time runs out, the watcher remembers the failed
// version, puts the previous tree back, removes the failed tree and starts the
// previous program; only while "current" and "previous" still name the two
// trees it watches (an install since then has a watcher of its own).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

struct WatchRequest {
    std::filesystem::path root;  // the install folder ("current", "previous", the trees)
    std::string program;         // the program's file name in a tree's bin/
    std::chrono::seconds wait;   // how long the new program has to report its window
    // The new program's process when it already runs (it started the watcher);
    // none when the watcher starts it once the old program has ended.
    std::optional<pid_t> started;
};

// Runs the watcher; the end of standard input is the end of the program that
// started it (the old program, or the new one). Answers the exit status: 0
// when a program runs or nothing needed watching, 1 otherwise.
int watch_update(const WatchRequest& request);

}  // namespace app
