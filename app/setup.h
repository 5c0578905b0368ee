#pragma once
// Setup: where the page starts, the window's size, theme and zoom, the page
// scripts, and the window "main". setup_app runs once on the main thread when
// the event loop is ready; the rule helpers are pure and thread-safe.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/window.h"
#include "common/result.h"

typedef struct _GtkApplication GtkApplication;

namespace app {

// The start path from a copied "openOn" text and whether "picks" had members.
std::string choose_start_path(const std::optional<std::string>& open_on, bool picks);

// Reads the store, consumes a text "openOn" (its removal is queued) and chooses the start path.
std::string start_path_from_store();

// The main display in physical pixels with its scale factor.
struct MonitorArea {
    double x = 0, y = 0, width = 0, height = 0, scale = 1;
};

// 90 % of the display, within 900 x 600 and 1280 x 980, centred; 1280 x 900 without one.
WindowGeometry window_geometry(const std::optional<MonitorArea>& monitor);

// "dark", "light" or "system" from the stored "theme".
std::string theme_word(const nlohmann::json& store);

// The stored "zoom" as a number clamped to 0.7 to 1.4; 1.0 when it is no number.
double zoom_from_store(const nlohmann::json& store);

// The process-wide zoom level (the menu's zoom items change it). Thread-safe.
double zoom_level();
void set_zoom_level(double zoom);

// Runs setup in order; an error ends start-up. app may be null (tests).
// start_links: the links the program was started with (a target replaces the start address).
[[nodiscard]] common::Result<void> setup_app(GtkApplication* app, const CommandTable& commands,
                                             const std::vector<std::string>& start_links = {});

}  // namespace app
