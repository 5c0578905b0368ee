#include "platform/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/serial_worker.h"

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
// Lock order: a slot's lock, then the worker's.
common::SerialWorker& bus_thread() {
    // Never destroyed: the thread may still run while the process exits.
    static common::SerialWorker* thread = new common::SerialWorker;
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
