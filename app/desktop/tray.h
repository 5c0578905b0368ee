#pragma once
// The status-bar item and the quit flow. The item's menu depends on the
// waiting update and the busy bits; its label and title follow the page's
// declared transfer. Quitting asks the page first while it has declared a
// transfer, and cancels native transfers before the program ends.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live.h"
#include "common/result.h"

namespace platform {
class TrayIcon;
}

namespace app {

// The status-bar item "main" as Live keeps it. Main thread only.
class TrayItem {
public:
    explicit TrayItem(std::unique_ptr<platform::TrayIcon> icon);
    ~TrayItem();
    platform::TrayIcon& icon() { return *m_icon; }

private:
    std::unique_ptr<platform::TrayIcon> m_icon;
};

// The status-bar menu as (id, label) in order.
std::vector<std::pair<std::string, std::string>> tray_menu_items(const std::optional<nlohmann::json>& update,
                                                                uint8_t busy);

// The item's picture: an 88 x 88 RGBA PNG.
std::string tray_icon_png();

// Builds the item with its first menu (open, about, quit) and its icon from
// the cache folder, stores it in live.tray (dropping any earlier one), makes
// it follow the busy status (label, title, menu rebuilds) and registers its
// menu listener after those already added. Main thread. Fails when the item
// or its menu cannot be made.
[[nodiscard]] common::Result<void> build_status_bar_item(Live& live);

// Makes the menu from the waiting update and the busy bits and installs it on
// the stored item; nothing without one, and a refused menu keeps the old one.
// Any thread: others post it to the main thread and wait for it.
void rebuild_status_bar_menu(Live& live);

// The status-bar menu's listener: acts on "open", "about", "update" and "quit". Main thread.
void on_tray_menu_event(Live& live, const std::string& id);

// Ends the program with code: asks the event loop when one runs (and returns), else ends at once.
void app_exit(int code);

// The code app_exit gave the event loop, if any.
std::optional<int> requested_exit_code();

// The window's close button hides it instead while anything is busy. Main thread.
void hide_main_window_on_close_while_busy(Live& live);

}  // namespace app
