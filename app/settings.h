#pragma once
// The settings store: one JSON object in "state.json" in the application data
// folder, read whole at every use and written whole through a temporary of
// the writer's own. Thread-safe, and safe for several processes on one data
// folder: writes are serialised (across processes through "state.json.lock")
// so that no key is lost.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "common/result.h"

namespace app {

enum class Theme { light, dark, system };

Theme theme_from_word(const std::string& word);

// The "state.json" path; creates the application data folder.
common::Result<std::filesystem::path> store_path();

// The whole store; a missing or damaged file reads as the empty object, and so
// does a file that cannot be read.
nlohmann::json store_read();

// Sets one key (none removes it) and writes the store. A store that exists
// but cannot be read (other than for invalid content) fails the write
// ("the settings could not be read: {}") and stays as it is.
common::Result<void> store_put(const std::string& key, const std::optional<nlohmann::json>& value);

// Applies a theme to the main window when there is one (set by the window).
void set_theme_applier(std::function<void(Theme)> applier);

// qf_store_get: the stored value or null; qf_store_set: store_put, answering null.
CommandResult store_get_command(const CommandArgs& args);
CommandResult store_set_command(const CommandArgs& args);

}  // namespace app
