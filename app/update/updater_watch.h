#pragma once
// The update watcher: a small program, without GTK or a bus name, that the old
// program leaves behind when it restarts into an installed update. It waits
// for the old program to end, starts the new tree's program and waits a
// bounded time for it to report its window (it takes the link "previous").
// When the new program ends first or the time runs out, the watcher puts the
// previous tree back, removes the failed one and starts the previous program.

#include <chrono>
#include <filesystem>
#include <string>

namespace app {

struct WatchRequest {
    std::filesystem::path root;  // the install folder ("current", "previous", the trees)
    std::string program;         // the program's file name in a tree's bin/
    std::chrono::seconds wait;   // how long the new program has to report its window
};

// Runs the watcher; the old program's end is the end of standard input. Answers
// the exit status: 0 when a program was started and runs, 1 otherwise.
int watch_update(const WatchRequest& request);

}  // namespace app
