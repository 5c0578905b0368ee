#pragma once
// The main window "main": a GTK window with one WebKit web view on a
// persistent website data store, the page scripts, the page bridge and the
// event sink. Main thread only, except where said.

#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/settings.h"
#include "common/result.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace app {

struct WindowGeometry {
    int width = 1280, height = 900;
    std::optional<std::pair<int, int>> position;  // none: the system places it
};

struct MainWindowSpec {
    std::string url;          // the start URL
    std::string init_script;  // the page global line and the theme and splash script
    WindowGeometry geometry;
    const CommandTable* commands = nullptr;  // the page commands the bridge dispatches to
    std::function<void()> on_load_started;   // every page load that replaces the window's page
};

// Opens the window "main" (app may be null in tests). Fails when one is already open.
[[nodiscard]] common::Result<void> open_main_window(GtkApplication* app, const MainWindowSpec& spec);

GtkWidget* main_window();      // nullptr before the window exists or after it closed
WebKitWebView* main_web_view();

// The window theme only (as store_put does). Any thread: posted to the main thread when needed.
void apply_window_theme(Theme theme);

// Setup's theme step: window background, then the web view's, then the window theme.
void apply_theme_table(const std::string& stored_theme);

// Sets the web view's zoom; ignored without a window.
void set_main_zoom(double zoom);

// Shows the window "main", restores it when minimised and focuses it; nothing without one.
void show_main_window();

// Loads an address in the main web view; nothing without one.
void navigate_main(const std::string& url);

// The menu's Reload: the page again through the web view (a page whose web
// process ended cannot reload itself), or the site page when none is shown.
void reload_main();

// True while the window shows a page of the site origin. A top-frame page
// that is not the site's (about:blank, which loads without a request, a load
// that failed after replacing the page, or one the guard could not stop) is
// replaced by the site page: the page before when it may still be kept as it
// was, else the last site page loaded again.
bool site_page_shown();

// How soon the window loads the site again after its page died or left: at
// once, then, while each comes within a short time of the one before, 1 s,
// 2 s, 4 s ... up to 30 s, so a page that fails at once is never reloaded in a
// tight loop. Not thread-safe.
class RecoveryPace {
public:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds next(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last;
    int m_quick = 0;  // recoveries in a row, each soon after the one before
};

}  // namespace app
