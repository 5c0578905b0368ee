#pragma once
// The asynchronous run time. Three kinds of work, each on threads of its own,
// so none waits behind another:
//   tasks     - short non-blocking work, timers and sockets (the task threads);
//   commands  - short blocking page commands that read or write a few files
//               and answer (projects); a small pool that nothing long uses;
//   blocking  - long jobs: transfers, FFmpeg and speech jobs, walks, dialogs,
//               update checks; a thread per job, so one that stalls for good
//               holds up no other.
// Started on first use and never stopped; the process ends through exit.
// Thread-safe.

#include <functional>

namespace asio {
class io_context;
}

namespace app {

// Runs work as one task of the run time; nobody keeps its handle.
void spawn_task(std::function<void()> work);

// Runs a short blocking command on the command pool. False when no thread
// could be started to run it (the work is dropped).
bool spawn_command(std::function<void()> work);

// Runs a long job on the blocking pool. False when no thread could be
// started to run it (the work is dropped).
bool spawn_blocking(std::function<void()> work);

// The task threads' context, for timers and sockets.
asio::io_context& task_context();

}  // namespace app
