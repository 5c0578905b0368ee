#pragma once
// The asynchronous run time: a small pool of task threads (command tasks,
// timers, sockets) and a blocking pool for engine jobs, one thread per job.
// Started on first use and never stopped; the process ends through exit.
// Thread-safe.

#include <functional>

namespace asio {
class io_context;
}

namespace app {

// Runs work as one task of the run time; nobody keeps its handle.
void spawn_task(std::function<void()> work);

// Runs work on the blocking pool (FFmpeg and speech jobs), so task threads never wait on it.
void spawn_blocking(std::function<void()> work);

// The task threads' context, for timers and sockets.
asio::io_context& task_context();

}  // namespace app
