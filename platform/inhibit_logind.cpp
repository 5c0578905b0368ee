#include "platform/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace platform {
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

}  // namespace

ActivitySlot::~ActivitySlot() {
    if (m_fd >= 0) ::close(m_fd);
}

void ActivitySlot::set(bool on, const std::string& reason) {
    std::lock_guard lock(m_mutex);
    if (on) {
        if (m_held) return;
        m_held = true;
        m_fd = take_inhibitor(reason);
    } else {
        if (!m_held) return;
        m_held = false;
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
}

bool ActivitySlot::held() {
    std::lock_guard lock(m_mutex);
    return m_held;
}

bool ActivitySlot::inhibiting() {
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

}  // namespace platform
