// The child program of the status-bar tests: the real item, its hooks and its
// menu routing as setup installs them, driven through standard input.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/desktop/app_menu.h"
#include "app/events.h"
#include "app/live.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/progress.h"
#include "app/desktop/tray.h"
#include "app/update/update.h"
#include "common/cancel.h"
#include "platform/main_thread.h"
#include "session.h"

namespace session {
namespace {

// Guards standard output so that lines from the detached update thread and from the main loop
// never mix within one line.
std::mutex out_mutex;

// Flushes each line at once, so the test reading the pipe sees it without waiting for a buffer to
// fill.
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Set by the "native" command and never freed; a second "native" replaces it, so "report" reads
// only the latest token.
common::CancelToken* native_token = nullptr;

// Lines that match no command are ignored; the prefixes "busy " and "update " are 5 and 7
// characters long, which is why substr takes 5 and 7.
void obey(const std::string& line) {
    app::Live& live = app::live_state();
    if (line.starts_with("busy ")) {
        app::qf_busy(live, true, line.substr(5));
    } else if (line == "idle") {
        app::qf_busy(live, false, "");
    } else if (line == "native") {
        native_token = new common::CancelToken;
        // The way out skips exit handlers: the token says when it is cancelled.
        native_token->on_cancel([] { say("native cancelled"); });
        live.transfers.with([](app::TransferRegistry& r) { app::register_transfer(r, "dl", *native_token); });
    } else if (line == "report") {
        say(native_token && native_token->cancelled() ? "native cancelled" : "native running");
    } else if (line.starts_with("update ")) {
        // As the update loop does it: from a thread of its own.
        std::thread([version = line.substr(7)] {
            app::update_ready(app::live_state(), version, "");
            say("update stored");
        }).detach();
    }
}

// Reads one line per call and returns TRUE to keep the watch, so each later line of input calls it
// again.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
    // _Exit skips exit handlers, so the child ends without running the app's own teardown once its
    // input is closed.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) std::_Exit(0);  // the test went away
    if (text) {
        std::string line(text, length);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        obey(line);
    }
    return TRUE;
}

}  // namespace

// Returns 2 when GTK cannot start, 1 when the status item cannot be built, and otherwise runs
// until the input closes; the hooks are installed before the item is built.
int run_tray_child() {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    platform::mark_main_thread();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    say(std::string("bus ") + (bus ? g_dbus_connection_get_unique_name(bus) : "none"));

    app::set_event_sink([](const std::string& name, const std::string& payload) { say("event " + name + " " + payload); });
    app::set_restart_hook([] {
        say("restart");
        std::_Exit(0);
    });
    app::add_menu_listener(app::on_menu_event);
    if (auto built = app::build_status_bar_item(app::live_state()); !built) {
        say("failed " + built.error());
        return 1;
    }
    app::start_progress_ticker(app::live_state());

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    // HUP and ERR are watched too, so a closed pipe still reaches on_input, which sees EOF and
    // exits.
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
    // Printed only after the watch is in place, so commands the test sends after it are not
    // missed.
    say("ready");
    gtk_main();
    return 0;
}

}  // namespace session
