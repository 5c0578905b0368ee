#include "app/setup.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <asio.hpp>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/desktop/about.h"
#include "app/desktop/app_menu.h"
#include "app/bridge.h"
#include "app/desktop/deep_links.h"
#include "app/desktop/file_claims.h"
#include "app/live.h"
#include "app/page_scripts.h"
#include "app/runtime.h"
#include "app/server/media_server.h"
#include "app/settings.h"
#include "app/desktop/tray.h"
#include "app/transfers/progress.h"
#include "app/update/update.h"
#include "config/deployment.h"
#include "engine/ffmpeg.h"
#include "engine/job_file.h"
#include "platform/main_thread.h"

namespace app {
namespace {

std::mutex zoom_mutex;
double zoom_value = 1.0;  // guarded by zoom_mutex

bool allowed_in_path(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/?=&-_.").find(c) != std::string_view::npos;
}

std::optional<MonitorArea> main_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);  // in logical pixels
    double scale = gdk_monitor_get_scale_factor(monitor);
    return MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
}

}  // namespace

std::string choose_start_path(const std::optional<std::string>& open_on, bool picks) {
    if (open_on) {
        const std::string& o = *open_on;
        if (o == "sent") return "/app?v=transfer&tx=sent";
        if (o.size() > 4 && o.starts_with("/app?") && std::all_of(o.begin(), o.end(), allowed_in_path)) return o;
    }
    return picks ? "/app?v=transfer&tx=send" : "/app";
}

std::string start_path_from_store() {
    nlohmann::json store = store_read();
    auto picks_it = store.find("picks");
    bool picks = picks_it != store.end() && picks_it->is_object() && !picks_it->empty();
    store = store_read();
    std::optional<std::string> open_on;
    if (auto it = store.find("openOn"); it != store.end() && it->is_string()) {
        open_on = it->get<std::string>();
        store_put_queued("openOn", std::nullopt);  // one start only, off the main thread; a failure is ignored
    }
    return choose_start_path(open_on, picks);
}

WindowGeometry window_geometry(const std::optional<MonitorArea>& m) {
    if (!m || m->scale <= 0) return WindowGeometry{1280, 900, std::nullopt};
    double lw = m->width / m->scale, lh = m->height / m->scale;
    double lx = m->x / m->scale, ly = m->y / m->scale;
    double width = std::round(std::clamp(lw * 0.9, 900.0, 1280.0));
    double height = std::round(std::clamp(lh * 0.9, 600.0, 980.0));
    double x = std::max(std::round(lx + (lw - width) * 0.5), std::round(lx));
    double y = std::max(std::round(ly + (lh - height) * 0.5), std::round(ly));
    return WindowGeometry{static_cast<int>(width), static_cast<int>(height),
                          std::pair{static_cast<int>(x), static_cast<int>(y)}};
}

std::string theme_word(const nlohmann::json& store) {
    auto it = store.find("theme");
    if (it != store.end() && it->is_string()) {
        const std::string& t = it->get_ref<const std::string&>();
        if (t == "dark" || t == "light" || t == "system") return t;
    }
    return "system";
}

double zoom_from_store(const nlohmann::json& store) {
    auto it = store.find("zoom");
    double zoom = it != store.end() && it->is_number() ? it->get<double>() : 1.0;
    if (!std::isfinite(zoom)) zoom = 1.0;
    return std::clamp(zoom, 0.7, 1.4);
}

double zoom_level() {
    std::lock_guard lock(zoom_mutex);
    return zoom_value;
}

void set_zoom_level(double zoom) {
    std::lock_guard lock(zoom_mutex);
    zoom_value = zoom;
}

common::Result<void> setup_app(GtkApplication* app, const CommandTable& commands,
                               const std::vector<std::string>& start_links) {
    platform::assert_main_thread("setup_app");
    std::string start_url = config::deployment().site_origin + start_path_from_store();
    if (auto target = deep_link_target(start_links, config::deployment().site_origin)) start_url = *target;

    std::thread(engine::engine_warm_up).detach();
    // What ended runs left unfinished (jobs, store writes), as their records
    // prove; what runs keeps its files. On the sweeper's own thread: a record
    // may name a share that no longer answers.
    engine::sweep_job_leftovers();
    start_progress_ticker(live_state());

    std::string word = theme_word(store_read());
    std::string script = init_script(program_version(), config::deployment().site_origin, word, splash_font_base64());

    install_page_event_sink();
    set_theme_applier(apply_window_theme);
    TRY(open_main_window(app, MainWindowSpec{start_url, script, window_geometry(main_monitor()), &commands,
                                             [] { reset_status_on_page_load(live_state(), true); }}));

    nlohmann::json store = store_read();
    auto theme = store.find("theme");
    apply_theme_table(theme != store.end() && theme->is_string() ? theme->get<std::string>() : "");

    double zoom = zoom_from_store(store_read());
    set_zoom_level(zoom);
    set_main_zoom(zoom);

    // Later links arrive through the single instance (run.cpp); the entry makes
    // the system hand links of our scheme to this program. A failure only loses
    // that, and says why on the status lines.
    if (auto entry = install_program_entry(); !entry) std::fprintf(stderr, "quillfen: %s\n", entry.error().c_str());

    // The menu bar's listener first, then the status-bar item's: each hears every menu event.
    GMenuModel* menu_bar = TRY(build_app_menu(app));
    if (app) gtk_application_set_menubar(app, menu_bar);
    add_menu_listener(on_menu_event);
    TRY(build_status_bar_item(live_state()));
    hide_main_window_on_close_while_busy(live_state());

    // File work of the media server runs beside the task threads; never destroyed.
    static asio::thread_pool* media_files = new asio::thread_pool(4);
    spawn_media_listener_task(media_server_loop(), *media_files, config::deployment().site_origin);

    // The menu's "updates" item checks at once, off the main thread.
    set_update_check_starter([] { update_check_now(live_state()); });  // queues the check, holds no thread
    update_loop(live_state());
    return {};
}

}  // namespace app
