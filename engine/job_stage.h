#pragma once
// A stage of one media job on a thread of its own, so that decoding, scaling
// and encoding overlap instead of taking turns. Items pass in order through a
// bounded queue; the stage's first failure, an error text or an exception,
// ends it, and every later push and the close hand that text back. The job's
// thread owns the stage; dropping it drops what still waits and joins.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace engine {

template <class Item>
class JobStage {
public:
    using Work = std::function<common::Result<void>(Item)>;
    using Finish = std::function<common::Result<void>()>;

    // work runs for each item in order; finish once after the last, at close.
    JobStage(size_t capacity, Work work, Finish finish = {})
        : m_capacity(capacity), m_work(std::move(work)), m_finish(std::move(finish)),
          m_thread([this] { loop(); }) {}

    JobStage(const JobStage&) = delete;
    JobStage& operator=(const JobStage&) = delete;

    ~JobStage() {
        {
            std::lock_guard lock(m_mutex);
            m_dropping = true;
            m_queue.clear();
        }
        m_ready.notify_all();
        m_room.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // Waits for room in the queue; the stage's failure once it has one.
    [[nodiscard]] common::Result<void> push(Item item) {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_queue.size() < m_capacity || m_failure || m_ended; });
        if (m_failure) return common::fail(*m_failure);
        if (m_ended) return {};
        m_queue.push_back(std::move(item));
        m_ready.notify_one();
        return {};
    }

    // Works off everything queued, runs finish, ends the thread; the stage's first failure.
    [[nodiscard]] common::Result<void> close() {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_ready.notify_all();
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock(m_mutex);
        if (m_failure) return common::fail(*m_failure);
        return {};
    }

private:
    // Nothing escapes a thread's entry: an exception becomes the stage's failure.
    template <class F>
    static common::Result<void> guarded(F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            return common::fail("an engine thread failed", e.what());
        } catch (...) {
            return common::fail("an engine thread failed");
        }
    }

    void loop() {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return !m_queue.empty() || m_closing || m_dropping; });
            if (m_dropping) break;
            if (m_queue.empty()) {  // closing, and all worked off
                lock.unlock();
                auto done = m_finish ? guarded([&] { return m_finish(); }) : common::Result<void>();
                lock.lock();
                if (!done) m_failure = done.error();
                break;
            }
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            m_room.notify_one();
            lock.unlock();
            auto done = guarded([&] { return m_work(std::move(item)); });
            if (!done) {
                lock.lock();
                m_failure = done.error();
                m_queue.clear();
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_room.notify_all();
    }

    const size_t m_capacity;
    Work m_work;
    Finish m_finish;
    std::mutex m_mutex;
    std::condition_variable m_ready;  // an item, the close or the drop
    std::condition_variable m_room;   // room in the queue, or the end
    std::deque<Item> m_queue;         // guarded by m_mutex
    bool m_closing = false;           // guarded by m_mutex
    bool m_dropping = false;          // guarded by m_mutex
    bool m_ended = false;             // guarded by m_mutex
    std::optional<std::string> m_failure;  // guarded by m_mutex
    std::thread m_thread;             // last: starts when the rest is made
};

// What an encoding stage hands back to the job's thread, which alone writes the file.
template <class Item>
class StageResults {
public:
    void put(Item item) {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
    }
    std::vector<Item> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_items, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Item> m_items;  // guarded by m_mutex
};

}  // namespace engine
