#include "platform/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

struct ActivitySlot::State {
    std::mutex mutex;
    std::condition_variable settled;
    bool held = false;    // guarded by mutex: as the last set asked
    int fd = -1;          // guarded by mutex: the inhibitor's descriptor, once taken
    uint64_t asked = 0;   // guarded by mutex: changes queued for the bus
    uint64_t done = 0;    // guarded by mutex: changes the bus thread finished
};

namespace {

// Asks logind for a block inhibitor; its descriptor, or -1 without a bus.
int take_inhibitor(const std::string& reason) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return -1;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", "Quillfen", reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return -1;
    }
    int fd = -1;
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    if (fds) {
        // Stolen, not copied: closing the list's own copy would keep the inhibitor.
        gint count = 0;
        gint* stolen = g_unix_fd_list_steal_fds(fds, &count);
        for (gint i = 0; i < count; ++i) {
            if (i == index) fd = stolen[i];
            else ::close(stolen[i]);
        }
        g_free(stolen);
        g_object_unref(fds);
    }
    return fd;
}

// Takes or releases a slot's inhibitor; runs on the bus thread.
void apply(const std::shared_ptr<ActivitySlot::State>& state, bool on, const std::string& reason) {
    int taken = on ? take_inhibitor(reason) : -1;
    int released = -1;
    {
        std::lock_guard lock(state->mutex);
        released = state->fd;
        state->fd = taken;
        ++state->done;
    }
    if (released >= 0) ::close(released);
    state->settled.notify_all();
}

// The one thread that talks to the bus, in the order changes were asked.
// Lock order: a slot's lock, then this one's.
class BusThread {
public:
    void post(std::function<void()> job) {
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

private:
    void loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return !m_jobs.empty(); });
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // One change lost; the thread goes on with the next, in order.
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
    bool m_started = false;                    // guarded by m_mutex
};

BusThread& bus_thread() {
    // Never destroyed: the thread may still run while the process exits.
    static BusThread* thread = new BusThread;
    return *thread;
}

}  // namespace

ActivitySlot::ActivitySlot() : m_state(std::make_shared<State>()) {}

ActivitySlot::~ActivitySlot() { set(false, ""); }

void ActivitySlot::set(bool on, const std::string& reason) {
    // Queued under the slot's lock, so the bus sees the changes in the order they were made.
    std::lock_guard lock(m_state->mutex);
    if (m_state->held == on) return;
    m_state->held = on;
    ++m_state->asked;
    bus_thread().post([state = m_state, on, reason] { apply(state, on, reason); });
}

bool ActivitySlot::held() {
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

bool ActivitySlot::inhibiting() {
    std::unique_lock lock(m_state->mutex);
    m_state->settled.wait(lock, [&] { return m_state->done == m_state->asked; });
    return m_state->fd >= 0;
}

}  // namespace platform
