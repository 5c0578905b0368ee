/*
 * Hands work to the GTK main thread through one locked queue drained by a single idle source on
 * GLib's default main context, and keeps exceptions from escaping into the main loop. post_to_main
 * appends and schedules a drain only when none is pending; drain pops and runs closures one at a
 * time until the queue is empty.
 */
#include "platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// A default-constructed id matches no thread, so on_main_thread answers false everywhere until
// mark_main_thread runs.
std::atomic<std::thread::id> main_id{};

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;  // guarded by queue_mutex
bool drain_scheduled = false;             // guarded by queue_mutex

// One idle source drains the queue, so closures run in the order posted.
gboolean drain(gpointer) {
    while (true) {
        std::function<void()> work;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) {
                // Cleared under the same lock as the empty check, so a post that lands just after
                // it schedules a fresh drain instead of being left in the queue.
                drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            work = std::move(queue.front());
            queue.pop_front();
        }
        // Closures come from every part of the program: none ends it.
        run_guarded("a main-thread job", work);
    }
}

}  // namespace

void run_guarded(const char* where, const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillfen: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "quillfen: %s failed\n", where);
    }
}

void mark_main_thread() { main_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void assert_main_thread(const char* where) {
    if (on_main_thread()) return;
    std::fprintf(stderr, "%s must run on the main thread\n", where);
    std::abort();
}

void post_to_main(std::function<void()> work) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

}  // namespace platform
