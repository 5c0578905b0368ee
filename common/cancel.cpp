/*
 * Every copy of a CancelToken shares one State, so a cancel through any copy is seen by all.
 * cancel sets the flag once and wakes wait_for; on_cancel callbacks are kept by id until cancel
 * takes them or forget drops them.
 */
#include "common/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace common {

struct CancelToken::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;                              // guarded by mutex
    uint64_t next_id = 1;                                // guarded by mutex
    std::map<uint64_t, std::function<void()>> waiters;   // guarded by mutex
};

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::map<uint64_t, std::function<void()>> waiters;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled) return;
        m_state->cancelled = true;
        // Taking the waiters out under the lock and running them after its release lets a callback
        // call forget or on_cancel without deadlock; a second cancel finds the flag set and runs
        // nothing.
        waiters.swap(m_state->waiters);
    }
    m_state->changed.notify_all();
    for (auto& [id, callback] : waiters) callback();
}

bool CancelToken::cancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

uint64_t CancelToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled) {
            // Ids start at 1, so the 0 returned for a callback run at once never names a waiter.
            uint64_t id = m_state->next_id++;
            m_state->waiters.emplace(id, std::move(callback));
            return id;
        }
    }
    callback();
    return 0;
}

void CancelToken::forget(uint64_t id) const {
    std::lock_guard lock(m_state->mutex);
    m_state->waiters.erase(id);
}

bool CancelToken::wait_for(std::chrono::milliseconds time) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, time, [&] { return m_state->cancelled; });
}

}  // namespace common
