#pragma once
// The settings store: one JSON object in "state.json" in the application data
// folder, read whole at every use and written whole through a temporary of
// the writer's own. Thread-safe, and safe for several processes on one data
// folder: writes are serialised (across processes through "state.json.lock")
// so that no key is lost. A write waits a bounded time for another process's
// lock; the main thread and the page's quick calls never wait for it: their
// writes are queued to the settings' own thread.

#include <chrono>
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
// ("the settings could not be read: {}") and stays as it is. Waits at most a
// few seconds for another process holding "state.json.lock", then fails
// naming that lock. Blocks: never on the main thread.
common::Result<void> store_put(const std::string& key, const std::optional<nlohmann::json>& value);

// store_put on the settings' own thread, in the order of the calls; done (when
// given) gets the result there. For the main thread and the at-once commands.
void store_put_queued(std::string key, std::optional<nlohmann::json> value,
                      std::function<void(common::Result<void>)> done = nullptr);

// store_put on the settings' own thread for a value the user sees at once
// (the zoom): while another process holds the lock, the write is tried again,
// behind the writes queued meanwhile, until the lock frees; a later call for
// the same key replaces the value still waiting. Other failures are dropped.
void store_put_kept(std::string key, std::optional<nlohmann::json> value);

// Waits until every write queued before the call is done, kept writes
// included (so also while another process holds the lock). Not on the main thread.
void wait_for_queued_settings();

// How long a write waits for another process's lock: a write takes
// milliseconds, so a lock held longer belongs to a process that is stopped or
// stuck. Tests shorten or lengthen it.
inline constexpr std::chrono::milliseconds settings_lock_wait{5000};
void set_settings_lock_wait_for_tests(std::chrono::milliseconds wait);

// Applies a theme to the main window when there is one (set by the window).
void set_theme_applier(std::function<void(Theme)> applier);

// qf_store_get: the stored value or null; qf_store_set: store_put, answering
// null. Both answer from the settings' thread, so a read sees the writes the
// page asked for before it, and other calls need not wait for them.
void store_get_command(const CommandArgs& args, Responder respond);
void store_set_command(const CommandArgs& args, Responder respond);

}  // namespace app
