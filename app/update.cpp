/*
 * Runs the updater. A loop on blocking threads checks, downloads and installs an update every 30
 * minutes while none is waiting, then records it in live.update, tells the page and rebuilds the
 * tray menu. update_lock serializes whole checks, so the loop and a check the page asks for never
 * install together. Only the first pass carries the start time, so an update found within 19
 * seconds of starting, with nothing busy, restarts into it at once.
 */
#include "app/update.h"

#include <asio/steady_timer.hpp>
#include <mutex>

#include "app/about.h"
#include "app/events.h"
#include "app/live.h"
#include "app/runtime.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/progress.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto loop_period = std::chrono::seconds(1800);
constexpr int restart_window_seconds = 19;

std::mutex update_lock;  // held across a whole check, download and install

std::mutex source_mutex;
std::function<common::Result<UpdaterSettings>()> settings_source;  // guarded by source_mutex

common::Result<UpdaterSettings> updater_settings() {
    std::function<common::Result<UpdaterSettings>()> source;
    {
        std::lock_guard lock(source_mutex);
        // Copied under the lock and called outside it, so a slow source never holds source_mutex.
        source = settings_source;
    }
    return source ? source() : configured_updater_settings();
}

std::optional<std::string> waiting_version(Live& live) {
    return live.update.with([](const std::optional<nlohmann::json>& update) -> std::optional<std::string> {
        if (!update || !update->is_object()) return std::nullopt;
        auto version = update->find("version");
        // An object without a string version still counts as waiting here, with an empty version;
        // check_download_install requires the string.
        return version != update->end() && version->is_string() ? version->get<std::string>() : "";
    });
}

void schedule_loop_pass(Live& live, std::optional<Clock::time_point> start) {
    spawn_blocking([&live, start] {
        // A waiting update stops new checks, but the timer is still set, so the loop keeps going.
        bool waits = live.update.with([](const auto& update) { return update.has_value(); });
        if (!waits) (void)check_download_install(live, start);
        auto timer = std::make_shared<asio::steady_timer>(task_context(), loop_period);
        // The handler holds the timer's shared_ptr, which keeps the timer alive until it fires.
        // Any error code, a cancel included, still schedules the next pass.
        timer->async_wait([&live, timer](const std::error_code&) { schedule_loop_pass(live, std::nullopt); });
    });
}

}  // namespace

void set_updater_settings_source(std::function<common::Result<UpdaterSettings>()> source) {
    std::lock_guard lock(source_mutex);
    settings_source = std::move(source);
}

CheckOutcome check_download_install(Live& live, std::optional<Clock::time_point> start) {
    std::lock_guard lock(update_lock);
    auto waiting = live.update.with([](const std::optional<nlohmann::json>& update) -> std::optional<std::string> {
        if (update && update->is_object() && update->contains("version") && (*update)["version"].is_string())
            return (*update)["version"].get<std::string>();
        return std::nullopt;
    });
    // Read under update_lock, so a second caller that waited on the lock sees the version the
    // first caller just installed.
    if (waiting) return {CheckState::ready, *waiting};

    auto settings = updater_settings();
    // Each failure returns a default CheckOutcome.
    if (!settings) return {};
    auto updater = Updater::build(*std::move(settings));
    if (!updater) return {};
    auto found = updater->check();
    if (!found) return {};
    if (!*found) return {CheckState::current, ""};
    if (!updater->download_and_install(**found)) return {};

    // For example, with start at launch, the install finished 12 s later and nothing busy, this
    // restarts. At 25 s, or on any later pass where start is none, the update only waits.
    if (start && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *start).count() <=
                     restart_window_seconds &&
        busy_state(live) == 0)
        restart_into_update();
    update_ready(live, (*found)->version, (*found)->notes.value_or(""));
    return {CheckState::ready, (*found)->version};
}

void update_ready(Live& live, const std::string& version, const std::string& notes) {
    nlohmann::json update = {{"version", version}, {"notes", notes}};
    live.update.with([&](std::optional<nlohmann::json>& slot) { slot = update; });
    emit_event("qf-update", update);
    rebuild_tray_menu();
}

void update_check_now(Live& live) {
    CheckOutcome outcome;
    if (auto waiting = waiting_version(live)) {
        outcome = {CheckState::ready, *waiting};
    } else {
        outcome = check_download_install(live, std::nullopt);
        if (outcome.state == CheckState::current) outcome.version = program_version();
        if (outcome.state == CheckState::failed) outcome.version.clear();
    }
    // Indexed by CheckState's value, so this order must follow the enum's.
    static const char* const names[] = {"ready", "current", "failed"};
    emit_event("qf-update-checked", {{"busy", busy_state(live) != 0},
                                     {"state", names[static_cast<int>(outcome.state)]},
                                     {"version", outcome.version}});
}

void update_loop(Live& live) {
    (void)program_executable();  // before any install replaces it
    set_restart_hook([] { restart_program(); });
    schedule_loop_pass(live, Clock::now());
}

CommandResult update_state_command(const CommandArgs& args) {
    Live& live = args.live();
    auto update = live.update.copy();
    if (!update || !update->is_object()) return Reply::null();
    nlohmann::json reply = *update;
    reply["busy"] = busy_state(live) != 0;
    reply["later"] = live.update_later.copy();
    return Reply::json(reply);
}

CommandResult update_later_command(const CommandArgs& args) {
    bool on = args.boolean("on");
    args.live().update_later.with([on](bool& later) { later = on; });
    return Reply::null();
}

CommandResult update_check_command(const CommandArgs& args) {
    Live* live = &args.live();
    // Answers at once; the outcome reaches the page as the qf-update-checked event.
    spawn_blocking([live] { update_check_now(*live); });
    return Reply::null();
}

}  // namespace app
