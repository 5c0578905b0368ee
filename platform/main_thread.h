#pragma once
// The GTK main thread: the one way work reaches it from other threads.

#include <functional>

namespace platform {

// Records the calling thread as the main thread; call once, before the loop runs.
void mark_main_thread();

// True on the thread that called mark_main_thread.
bool on_main_thread();

// Aborts with a message when not on the main thread.
void assert_main_thread(const char* where);

// Runs work now and keeps any exception from it inside: a GTK callback must
// never let one reach the main loop, which would end the program. What went
// wrong is one status line naming where.
void run_guarded(const char* where, const std::function<void()>& work) noexcept;

// Runs work on the main thread's GLib main context, later, in the order
// posted (also when posted from the main thread itself). Thread-safe.
void post_to_main(std::function<void()> work);

}  // namespace platform
