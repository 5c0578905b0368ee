#pragma once
// What the transfer engine asks of the status-bar item and the updater. Each
// hook is installed by its owner once it exists; until then a call does
// nothing. Thread-safe.

#include <functional>
#include <string>

namespace app {

// Sets the text beside the status-bar icon (empty clears it) and its tooltip.
void set_tray_text_hook(std::function<void(const std::string& label, const std::string& tooltip)> hook);
// Rebuilds the status-bar menu (its update item depends on the busy bits).
void set_menu_rebuild_hook(std::function<void()> hook);
// Restarts the program into the waiting update; does not return.
void set_restart_hook(std::function<void()> hook);

void show_tray_text(const std::string& label, const std::string& tooltip);
void rebuild_tray_menu();
void restart_into_update();

}  // namespace app
