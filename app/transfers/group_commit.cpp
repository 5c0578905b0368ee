#include "app/transfers/group_commit.h"

namespace app {

uint64_t GroupCommit::ticket() {
    std::lock_guard lock(m_mutex);
    // A run in progress may still pick up changes made from now on.
    return m_running ? m_started : m_started + 1;
}

int GroupCommit::run(uint64_t since, const std::function<int()>& work) {
    std::unique_lock lock(m_mutex);
    // A run in progress may have begun before the caller's last changes.
    const uint64_t needed = m_started + 1;
    while (m_finished < needed) {
        if (m_running) {
            m_done.wait(lock);
            continue;
        }
        m_running = true;
        const uint64_t number = ++m_started;
        lock.unlock();
        int error = 0;
        try {
            error = work();
        } catch (...) {
            lock.lock();
            m_running = false;
            m_done.notify_all();
            throw;
        }
        lock.lock();
        if (error != 0) {
            m_failed = number;
            m_failed_error = error;
        }
        m_finished = number;
        m_running = false;
        m_done.notify_all();
    }
    return m_failed >= since ? m_failed_error : 0;
}

}  // namespace app
