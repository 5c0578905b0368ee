#pragma once
// The channels between a playback clip's engine thread and its callers: an
// unbounded request channel (many senders, one receiver) and one-shot reply
// channels whose receiver is told by a continuation, so that nobody waits on
// a run-time thread. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace app {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;  // guarded by mutex
    bool done = false;       // sent or closed; guarded by mutex
    std::move_only_function<void(std::optional<T>)> waiter;  // guarded by mutex
};
}  // namespace detail

// Sends one value; dropping it unsent closes the channel (the receiver gets nothing).
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    ~OneShotSender() { finish(std::nullopt); }

    void send(T value) { finish(std::optional<T>(std::move(value))); }

private:
    void finish(std::optional<T> value) {
        if (!m_state) return;
        auto state = std::move(m_state);
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (state->done) return;
            state->done = true;
            if (state->waiter) {
                waiter = std::move(state->waiter);
            } else {
                state->value = std::move(value);
                return;
            }
        }
        waiter(std::move(value));
    }

    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : m_state(std::move(state)) {}

    // Calls then(value or nothing) once: at once when the reply is in, else
    // on the sender's thread when it sends or is dropped.
    void on_ready(std::move_only_function<void(std::optional<T>)> then) && {
        auto state = std::move(m_state);
        std::optional<T> value;
        {
            std::lock_guard lock(state->mutex);
            if (!state->done) {
                state->waiter = std::move(then);
                return;
            }
            value = std::move(state->value);
        }
        then(std::move(value));
    }

private:
    std::shared_ptr<detail::OneShotState<T>> m_state;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;      // guarded by mutex
    int senders = 0;          // guarded by mutex
    bool receiving = true;    // guarded by mutex
};

// Never blocks; false when the receiver has gone.
template <class T>
bool push(QueueState<T>& state, T item) {
    std::lock_guard lock(state.mutex);
    if (!state.receiving) return false;
    state.items.push_back(std::move(item));
    state.ready.notify_one();
    return true;
}
}  // namespace detail

template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) { join(); }
    QueueSender(const QueueSender& other) : m_state(other.m_state) { join(); }
    QueueSender(QueueSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~QueueSender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->ready.notify_all();
    }

    // Never blocks; false when the receiver has gone.
    bool send(T item) const { return detail::push(*m_state, std::move(item)); }

private:
    void join() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : m_state(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        if (!m_state) return;
        std::deque<T> dropped;  // their reply senders close outside the lock
        std::lock_guard lock(m_state->mutex);
        m_state->receiving = false;
        dropped.swap(m_state->items);
    }

    // The next item; nothing once every sender is gone and the queue is empty.
    std::optional<T> receive() {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        if (m_state->items.empty()) return std::nullopt;
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }

private:
    std::shared_ptr<detail::QueueState<T>> m_state;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue_channel() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace app
