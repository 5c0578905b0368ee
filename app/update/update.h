#pragma once
// When the program updates itself, and what the page and the status-bar menu
// learn about it. Checks, downloads and installs run one at a time under an
// asynchronous lock: a check that waits for it holds no thread, only a queued
// continuation. An installed update waits in Live until a restart.
// Thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/update/updater.h"
#include "common/result.h"

namespace app {

struct Live;

// The settings an updater is built from; the configured ones unless replaced (tests).
void set_updater_settings_source(std::function<common::Result<UpdaterSettings>()> source);

enum class CheckState { ready, current, failed };

struct CheckOutcome {
    CheckState state = CheckState::failed;
    std::string version;  // ready: the waiting or installed version
};

// Checks, downloads and installs, then calls done (on a worker thread).
// Restarts at once (through the restart hook) when an install ends within 19
// whole seconds of start and nothing is busy.
void check_download_install(Live& live, std::optional<std::chrono::steady_clock::time_point> start,
                            std::function<void(CheckOutcome)> done);

// Records an installed update and announces it ("qf-update", status-bar menu).
void update_ready(Live& live, const std::string& version, const std::string& notes);

// The manual check: emits "qf-update-checked", then calls done. Returns at once.
void update_check_now(Live& live, std::function<void()> done = {});

// Starts the loop: a check now, then 1800 s after each check ends, none while
// an update waits. Also makes restarts start the installed program.
void update_loop(Live& live);

CommandResult update_state_command(const CommandArgs&);
CommandResult update_later_command(const CommandArgs&);
CommandResult update_check_command(const CommandArgs&);

}  // namespace app
