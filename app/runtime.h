#pragma once
// The asynchronous run time. Four kinds of work, each on threads of its own,
// so none waits behind another:
//   tasks     - short non-blocking work, timers and sockets (the task threads);
//   commands  - short blocking page commands that read or write a few files
//               and answer (projects); a small pool that nothing long uses;
//               a command waits there for a thread when all are busy;
//   transfers - uploads and downloads, which may stall for good on the network;
//   blocking  - other long jobs: local files, walks, FFmpeg and speech jobs,
//               dialogs, update checks.
// Transfers and blocking jobs get a thread each, up to a bound per pool, so
// stalled transfers never take the threads of local work; a job that gets no
// thread is refused at once rather than left waiting unseen. The helpers of a
// transfer (a download's piece threads) use only the transfer threads that no
// transfer needs: a transfer that finds the pool full takes a helper's thread.
// Started on first use and never stopped; the process ends through exit.
// Thread-safe.

#include <functional>
#include <optional>

#include "common/cancel.h"

namespace asio {
class io_context;
}

namespace app {

// Runs work as one task of the run time; nobody keeps its handle.
void spawn_task(std::function<void()> work);

// Runs a short blocking command on the command pool. False when no thread
// could be started to run it (the work is dropped).
bool spawn_command(std::function<void()> work);

// Runs a long job on the blocking pool. False when it got no thread (the
// work is dropped).
bool spawn_blocking(std::function<void()> work);

// Runs an upload or download on the transfer pool: a thread of its own while
// fewer transfers than the bound run, taken back from a helper when helpers
// hold the rest (the transfer then starts as soon as that helper has let go).
// While it waits for that, cancelling `token` drops it: the work never runs,
// and `dropped` runs on a task thread instead. False when it got no thread
// (the work is dropped).
bool spawn_transfer(std::function<void()> work, common::CancelToken token, std::function<void()> dropped);

// Runs a helper of a running transfer on a transfer thread that is free now;
// false when there is none (the work is dropped). A transfer that needs the
// thread cancels `recall`, perhaps before the work began (it still runs); the
// work should then end soon. Helpers are taken back first from the `group`
// (the transfer they help) that has the most.
bool spawn_transfer_helper(std::function<void()> work, common::CancelToken recall, const void* group);

// Tests: the transfer pool's bound; none gives back the usual one.
void set_transfer_thread_bound(std::optional<unsigned> bound);

// Ends the process now with code: the temporaries of running jobs are
// removed and output is flushed; no static destructors run, as worker
// threads may still run.
[[noreturn]] void end_process(int code);

// The task threads' context, for timers and sockets.
asio::io_context& task_context();

}  // namespace app
