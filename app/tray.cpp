/*
 * Builds the status-bar menu and carries out its choices, quitting through app_exit, which hands
 * the code to the running event loop or exits directly. busy_state decides whether closing the
 * window only hides it, and whether quit exits, cancels native transfers first, or asks the page.
 */
#include "app/tray.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/app_menu.h"
#include "app/events.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/progress.h"
#include "app/window.h"

namespace app {
namespace {

std::atomic<int> exit_code{-1};  // -1: none asked

// Swallows any exception from emitting, so the menu action still completes.
void emit_quietly(const char* name) {
    try {
        emit_plain_event(name);
    } catch (...) {
        // the page may be gone
    }
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    // FALSE lets GTK go on to its default close when nothing is busy; TRUE stops the close after
    // hiding the window.
    if (busy_state(*static_cast<Live*>(data)) == 0) return FALSE;
    gtk_widget_hide(window);  // transfers go on; the status-bar item brings it back
    return TRUE;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> tray_menu_items(const std::optional<nlohmann::json>& update,
                                                                uint8_t busy) {
    std::vector<std::pair<std::string, std::string>> items{{"open", "Open Quillfen"}};
    if (update && update->is_object()) {
        auto version = update->find("version");
        // Only an object with a string version adds the update item.
        if (version != update->end() && version->is_string())
            items.emplace_back("update", busy != 0 ? "Update after this transfer"
                                                   : "Restart to update to " + version->get<std::string>());
    }
    items.emplace_back("about", "About Quillfen");
    items.emplace_back("quit", "Quit Quillfen");
    return items;
}

void app_exit(int code) {
    exit_code = code;
    if (GApplication* application = g_application_get_default()) {
        g_application_quit(application);  // run() ends the process with the code
        return;
    }
    std::fflush(nullptr);
    std::exit(code);
}

std::optional<int> requested_exit_code() {
    int code = exit_code;
    return code < 0 ? std::nullopt : std::optional<int>(code);
}

void on_tray_menu_event(Live& live, const std::string& id) {
    if (id == "open") return show_main_window();
    if (id == "about") return show_about();
    if (id == "update") {
        if (busy_state(live) == 0) return restart_into_update();
        // While anything is busy the update waits: update_later is set, the page is asked, and the
        // menu is rebuilt.
        live.update_later.with([](bool& later) { later = true; });
        show_main_window();
        emit_quietly("qf-update-ask");
        return rebuild_tray_menu();
    }
    if (id != "quit") return;
    switch (busy_state(live)) {
        case 0: return app_exit(0);
        case 2:
            // Only native transfers: stop them and go without waiting for them to wind down.
            live.transfers.with([](TransferRegistry& registry) { cancel_all(registry); });
            return app_exit(0);
        // Any other busy value: the page decides, so nothing exits here.
        default:  // the page has declared a transfer: it asks the user
            show_main_window();
            emit_quietly("qf-quit-asked");
    }
}

void hide_main_window_on_close_while_busy(Live& live) {
    // The handler keeps &live, so live must outlive the window.
    if (GtkWidget* window = main_window()) g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &live);
}

}  // namespace app
