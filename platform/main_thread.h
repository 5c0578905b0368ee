#pragma once
// The GTK main thread: the one way work reaches it from other threads.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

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

// Runs GTK's part of some work on the main thread and waits for its result
// (at once on the main thread itself); an exception reaches the caller. Never
// from work the main thread waits for.
template <class Work>
std::invoke_result_t<Work&> call_on_main(Work work) {
    if (on_main_thread()) return work();
    using Value = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<std::promise<Value>>();
    std::future<Value> result = promise->get_future();
    post_to_main([promise, &work] {
        try {
            if constexpr (std::is_void_v<Value>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return result.get();
}

}  // namespace platform
