#pragma once
// CancelToken: a shared cancellation flag. Created uncancelled; any handle may
// cancel it, which runs every waiter's callback once; it never resets.
// Thread-safe.

#include <chrono>
#include <functional>
#include <memory>

namespace common {

class CancelToken {
public:
    CancelToken();

    void cancel() const;
    [[nodiscard]] bool cancelled() const;

    // Runs callback once when the token is cancelled (at once if it already is).
    // The returned id removes it again; callbacks run on the cancelling thread.
    uint64_t on_cancel(std::function<void()> callback) const;
    void forget(uint64_t id) const;

    // Blocks until cancelled or the time passes; true when cancelled.
    bool wait_for(std::chrono::milliseconds time) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace common
