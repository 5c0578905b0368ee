#include "common/serial_worker.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace common {

void SerialWorker::post(std::function<void()> job) {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (!m_started) {
        try {
            std::thread([this] { loop(); }).detach();
            m_started = true;
        } catch (const std::system_error& e) {
            // The job waits in the queue; the next post tries again.
            std::fprintf(stderr, "quillfen: couldn't start a thread: %s\n", e.what());
        }
    }
    m_wake.notify_one();
}

void SerialWorker::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return !m_jobs.empty(); });
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // One job lost; the thread goes on with the next, in order.
        }
        lock.lock();
    }
}

}  // namespace common
