/*
 * Hands URIs to their default handlers through GIO, and asks the file manager over the session bus
 * to show a file, falling back to opening its folder. reveal_file does not wait: the reply arrives
 * later in on_show_items_reply, which owns the folder URI passed to it and opens the folder only
 * when the call failed.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>

#include "platform/glib_error.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

// The file manager did not answer: its folder instead (an error is ignored).
void on_show_items_reply(GObject* bus, GAsyncResult* result, gpointer data) {
    // Takes back the string reveal_file allocated, so it is freed on every path out.
    std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    g_error_free(error);
    (void)open_default(*folder);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // A path GLib cannot convert gives an empty string instead of a null.
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

common::Result<void> open_default(const std::string& uri) {
    assert_main_thread("open_default");
    GError* error = nullptr;
    // GIO spawns the handler detached (double fork), so no child is left to reap.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return common::fail(take_error_text(error));
    return {};
}

common::Result<void> reveal_file(const std::filesystem::path& file) {
    assert_main_thread("reveal_file");
    std::string folder = file_uri(file.parent_path());
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // No session bus: the folder is opened at once, and that result is the answer.
    if (!bus) {
        g_error_free(error);
        return open_default(folder);
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", file_uri(file).c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_show_items_reply, new std::string(folder));
    g_object_unref(bus);  // the call holds its own reference
    return {};
}

}  // namespace platform
