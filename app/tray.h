#pragma once
// The status-bar item's menu and the quit flow. The menu depends on the
// waiting update and the busy bits; quitting asks the page first while it has
// declared a transfer, and cancels native transfers before the program ends.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live.h"

namespace app {

// The status-bar menu as (id, label) in order.
std::vector<std::pair<std::string, std::string>> tray_menu_items(const std::optional<nlohmann::json>& update,
                                                                uint8_t busy);

// The status-bar menu's listener: acts on "open", "about", "update" and "quit". Main thread.
void on_tray_menu_event(Live& live, const std::string& id);

// Ends the program with code: asks the event loop when one runs (and returns), else ends at once.
void app_exit(int code);

// The code app_exit gave the event loop, if any.
std::optional<int> requested_exit_code();

// The window's close button hides it instead while anything is busy. Main thread.
void hide_main_window_on_close_while_busy(Live& live);

}  // namespace app
