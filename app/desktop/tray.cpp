/*
 * Builds and drives the status-bar item. Its picture is drawn in memory, encoded once as a PNG and
 * written to the cache folder. Its menu is made from the waiting update and the busy state held in
 * Live. build_status_bar_item stores the item in live.tray and installs the hooks through which
 * label, title and menu changes reach it; those changes run on the main thread, and other threads
 * post them there. Menu choices go to on_tray_menu_event, which opens, updates or quits depending
 * on busy_state. app_exit leaves its code in exit_code, where requested_exit_code reads it after
 * the event loop stops.
 */
#include "app/desktop/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/desktop/app_menu.h"
#include "app/events.h"
#include "app/runtime.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/progress.h"
#include "app/window.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "platform/main_thread.h"
#include "platform/paths.h"
#include "platform/tray.h"

namespace app {
namespace {

constexpr int icon_side = 88;
constexpr const char* icon_name = "quillfen-tray";

// Atomic because it is written by app_exit and read later by requested_exit_code, possibly on
// another thread; a negative code passed to app_exit reads back as none.
std::atomic<int> exit_code{-1};  // -1: none asked

// Any exception from sending the event is dropped, so the menu handler that calls this still
// finishes its work.
void emit_quietly(const char* name) {
    try {
        emit_plain_event(name);
    } catch (...) {
        // the page may be gone
    }
}

// Returning FALSE lets GTK go on with its default close; returning TRUE stops the delete-event
// there, so the window only hides. data is the Live that hide_main_window_on_close_while_busy
// connected.
gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    if (busy_state(*static_cast<Live*>(data)) == 0) return FALSE;
    gtk_widget_hide(window);  // transfers go on; the status-bar item brings it back
    return TRUE;
}

// A rounded badge in the brand colour with a white ring and tail.
std::vector<uint8_t> icon_pixels() {
    // Zero-filled, so every pixel skipped below stays fully transparent; four bytes per pixel, row
    // after row.
    std::vector<uint8_t> pixels(icon_side * icon_side * 4);
    const double centre = 42.0, ring = 21.0, half_width = 4.5;
    for (int y = 0; y < icon_side; ++y) {
        for (int x = 0; x < icon_side; ++x) {
            // dx and dy are how far the pixel lies outside the square 14..73 on each axis; it is
            // inside when within 14 of that square, which rounds the corners. At (0, 0), dx = dy =
            // 14 gives 392 > 196, so that corner is cut; at (0, 40), dx = 14 and dy = 0 give 196,
            // so that edge pixel is kept.
            int dx = std::max({14 - x, x - 73, 0}), dy = std::max({14 - y, y - 73, 0});
            bool inside = dx * dx + dy * dy <= 14 * 14;
            // Distance from the centre (42, 42); the ring covers distances 16.5 to 25.5.
            double r = std::hypot(x - centre, y - centre);
            bool in_ring = std::abs(r - ring) <= half_width;
            // the tail: a short stroke down to the right from the ring
            double along = ((x - 52) + (y - 52)) / std::sqrt(2.0), across = ((x - 52) - (y - 52)) / std::sqrt(2.0);
            // along and across are coordinates turned 45 degrees about (52, 52): the tail runs 18
            // px from that point towards the lower right and is 9 px wide.
            bool in_tail = along >= 0 && along <= 18 && std::abs(across) <= half_width;
            if (!inside) continue;  // transparent
            uint8_t* p = &pixels[static_cast<size_t>(y * icon_side + x) * 4];
            bool white = in_ring || in_tail;
            // Byte order is R, G, B, A: ring and tail pixels are white, the rest take the badge
            // colour, and all are opaque.
            p[0] = 0xff, p[1] = white ? 0xff : 0x3d, p[2] = white ? 0xff : 0x63, p[3] = 0xff;
        }
    }
    return pixels;
}

// The folder of the icon file the item names, written anew at every start
// (whole, never through a link someone put there).
common::Result<std::filesystem::path> icon_folder() {
    std::filesystem::path folder = TRY(platform::app_cache_folder()) / "tray";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail("the status-bar icon", ec.message());
    std::string name = std::string(icon_name) + ".png";
    std::filesystem::path file = folder / name;
    std::string png = tray_icon_png();
    // Written once: later starts find the same picture and leave it.
    if (auto existing = common::read_regular_file(file, png.size() + 1); existing && *existing == png) return folder;
    if (auto written = common::replace_file(file, png, platform::made_records_folder()); !written)
        return common::fail("the status-bar icon", written.error());
    return folder;
}

void rebuild_now(Live& live) {
    // The update is copied and its lock released before the tray lock is taken, keeping to one
    // lock at a time.
    auto update = live.update.copy();
    uint8_t busy = busy_state(live);
    auto items = tray_menu_items(update, busy);
    // An empty slot means no item has been built yet, and nothing is done.
    live.tray.with([&](std::shared_ptr<TrayItem>& item) {
        if (item) (void)item->icon().set_menu(items, send_menu_event);  // a refused menu keeps the old one
    });
}

void show_text_now(Live& live, const std::string& label, const std::string& title) {
    live.tray.with([&](std::shared_ptr<TrayItem>& item) {
        if (!item) return;
        item->icon().set_label(label);
        item->icon().set_title(title);
    });
}

}  // namespace

TrayItem::TrayItem(std::unique_ptr<platform::TrayIcon> icon) : m_icon(std::move(icon)) {}
TrayItem::~TrayItem() = default;

std::vector<std::pair<std::string, std::string>> tray_menu_items(const std::optional<nlohmann::json>& update,
                                                                uint8_t busy) {
    // With no update, or one whose "version" is missing or not a string, the menu is open, about,
    // quit. A string version adds "update" as the second entry, labelled to restart now when busy
    // is 0 or to wait when any busy bit is set.
    std::vector<std::pair<std::string, std::string>> items{{"open", "Open Quillfen"}};
    if (update && update->is_object()) {
        auto version = update->find("version");
        if (version != update->end() && version->is_string())
            items.emplace_back("update", busy != 0 ? "Update after this transfer"
                                                   : "Restart to update to " + version->get<std::string>());
    }
    items.emplace_back("about", "About Quillfen");
    items.emplace_back("quit", "Quit Quillfen");
    return items;
}

std::string tray_icon_png() {
    // The lambda runs once, on the first call, and C++ makes that first initialisation
    // thread-safe; every later call returns the same bytes.
    static const std::string png = [] {
        std::vector<uint8_t> pixels = icon_pixels();
        // The pixbuf borrows pixels without copying them and has no destroy function, so it is
        // unreffed before pixels goes out of scope. Rows are icon_side * 4 bytes of 8-bit RGBA.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_side, icon_side,
                                                     icon_side * 4, nullptr, nullptr);
        gchar* buffer = nullptr;
        gsize size = 0;
        std::string bytes;
        // If encoding fails, the result stays empty; g_free accepts the null buffer left in that
        // case.
        if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) bytes.assign(buffer, size);
        g_free(buffer);
        g_object_unref(pixbuf);
        return bytes;
    }();
    return png;
}

common::Result<void> build_status_bar_item(Live& live) {
    platform::assert_main_thread("build_status_bar_item");
    // Without its picture the item still works.
    std::filesystem::path folder = icon_folder().value_or(std::filesystem::path());
    // TRY returns the error at once, before anything is stored in live.tray, when the icon or its
    // first menu cannot be made.
    auto icon = TRY(platform::TrayIcon::create("main", folder, icon_name));
    TRY(icon->set_menu(tray_menu_items(std::nullopt, 0), send_menu_event));
    icon->set_title("Quillfen");
    auto item = std::make_shared<TrayItem>(std::move(icon));
    // Any earlier item in the slot is released here once its last shared owner lets go of it.
    live.tray.with([&](std::shared_ptr<TrayItem>& slot) { slot = std::move(item); });

    // label and title are copied into the posted task because the caller's strings need not
    // outlive the call; on the main thread the change is made at once.
    set_tray_text_hook([&live](const std::string& label, const std::string& title) {
        if (platform::on_main_thread()) return show_text_now(live, label, title);
        platform::post_to_main([&live, label, title] { show_text_now(live, label, title); });
    });
    set_menu_rebuild_hook([&live] { rebuild_status_bar_menu(live); });
    add_menu_listener([&live](const std::string& id) { on_tray_menu_event(live, id); });
    return {};
}

void rebuild_status_bar_menu(Live& live) {
    // Waiting on the main thread for a task posted to that same thread would never end, so there
    // the rebuild runs directly.
    if (platform::on_main_thread()) return rebuild_now(live);
    // The promise is shared with the task, so set_value still has a target if the wait below gives
    // up and this frame returns first.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    platform::post_to_main([&live, done] {
        rebuild_now(live);
        done->set_value();
    });
    // A main loop that does not come round leaves the old menu; the rebuild still runs later.
    finished.wait_for(std::chrono::seconds(10));
}

void app_exit(int code) {
    // Stored before the loop is asked to stop, so requested_exit_code already sees it when run()
    // regains control.
    exit_code = code;
    if (GApplication* application = g_application_get_default()) {
        g_application_quit(application);  // run() ends the process with the code
        return;
    }
    end_process(code);
}

std::optional<int> requested_exit_code() {
    // Read once, so the test and the returned value see the same code.
    int code = exit_code;
    return code < 0 ? std::nullopt : std::optional<int>(code);
}

void on_tray_menu_event(Live& live, const std::string& id) {
    if (id == "open") return show_main_window();
    if (id == "about") return show_about();
    if (id == "update") {
        // When idle, the program restarts at once; otherwise the choice is kept in update_later,
        // the page is asked, and the menu is made again.
        if (busy_state(live) == 0) return restart_into_update();
        live.update_later.with([](bool& later) { later = true; });
        show_main_window();
        emit_quietly("qf-update-ask");
        return rebuild_status_bar_menu(live);
    }
    if (id != "quit") return;
    // 0 quits at once, 2 cancels the native transfers and quits, and any other value hands the
    // question to the page.
    switch (busy_state(live)) {
        case 0: return app_exit(0);
        case 2:
            // Only native transfers: stop them and go without waiting for them to wind down.
            live.transfers.with([](TransferRegistry& registry) { cancel_all(registry); });
            return app_exit(0);
        default:  // the page has declared a transfer: it asks the user
            show_main_window();
            emit_quietly("qf-quit-asked");
    }
}

void hide_main_window_on_close_while_busy(Live& live) {
    // The Live reference becomes the signal's user data, so it must outlive the connection;
    // nothing is connected when there is no main window.
    if (GtkWidget* window = main_window()) g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &live);
}

}  // namespace app
