/*
 * Runs the program's self-update: a periodic loop, a manual check and the page's update commands.
 * Every check goes through check_download_install, which takes the single permit of UpdateLock and
 * runs check_locked on the blocking pool. check_locked reuses an update already waiting in
 * live.update, or builds an Updater from the current settings, then checks, downloads and
 * installs. A successful install goes through update_ready, which stores the version and notes in
 * live.update, emits "qf-update" and rebuilds the tray menu. update_loop installs the restart hook
 * before its first pass.
 */
#include "app/update/update.h"

#include <asio/steady_timer.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "app/desktop/about.h"
#include "app/events.h"
#include "app/live.h"
#include "app/runtime.h"
#include "app/transfers/busy_status.h"
#include "app/transfers/progress.h"
#include "config/deployment.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// An install that finishes within this many whole seconds of the loop's start restarts into the
// new tree at once. For example, 19.8 s truncates to 19 and restarts, while 20.1 s truncates to 20
// and does not.
constexpr int restart_window_seconds = 19;

// 1800 s; the test build takes a shorter one from QF_TEST_UPDATE_PERIOD (seconds).
std::chrono::seconds loop_period() {
    // Computed on the first call and kept for the life of the process. A missing, unparsable, zero
    // or negative value falls back to 1800 s; "60" gives 60 s.
    static const std::chrono::seconds period = [] {
        const char* text = config::is_test_build() ? std::getenv("QF_TEST_UPDATE_PERIOD") : nullptr;
        int seconds = 0;
        if (text && std::from_chars(text, text + std::strlen(text), seconds).ec == std::errc() && seconds > 0)
            return std::chrono::seconds(seconds);
        return std::chrono::seconds(1800);
    }();
    return period;
}

// One permit. A caller that finds it taken leaves its continuation in the
// queue; the holder's release hands the permit on by starting the next one.
class UpdateLock {
public:
    // Runs work on the blocking pool once the permit is ours (work must call
    // release()); dropped runs instead when no thread could be started for it.
    void acquire(std::function<void()> work, std::function<void()> dropped) {
        Waiter waiter{std::move(work), std::move(dropped)};
        {
            std::lock_guard lock(m_mutex);
            if (m_held) {
                m_waiting.push_back(std::move(waiter));
                return;
            }
            // m_held stays true from here through every hand-off until release() finds the queue
            // empty, so at most one work runs at a time.
            m_held = true;
        }
        // start() runs outside the mutex. If no thread could be made, dropped has already run, and
        // release() passes the permit to the next waiter or frees it.
        if (!start(waiter)) release();
    }

    void release() {
        // Loops because a waiter whose thread cannot start gets its dropped call and the permit
        // moves to the one after it. m_held is never cleared while waiters remain.
        for (;;) {
            Waiter next;
            {
                std::lock_guard lock(m_mutex);
                if (m_waiting.empty()) {
                    m_held = false;
                    return;
                }
                next = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
            if (start(next)) return;
        }
    }

private:
    struct Waiter {
        std::function<void()> work, dropped;
    };

    // Returns whether work was handed to a thread. On false, dropped has been called and the
    // caller still holds the permit.
    static bool start(Waiter& waiter) {
        if (spawn_blocking(waiter.work)) return true;
        waiter.dropped();
        return false;
    }

    std::mutex m_mutex;
    bool m_held = false;              // guarded by m_mutex
    std::deque<Waiter> m_waiting;     // guarded by m_mutex
};

UpdateLock& update_lock() {
    static UpdateLock* lock = new UpdateLock;  // never destroyed: worker threads may outlive main
    return *lock;
}

std::mutex source_mutex;
std::function<common::Result<UpdaterSettings>()> settings_source;  // guarded by source_mutex

// The source is copied under source_mutex and called after unlocking, so a slow source does not
// block set_updater_settings_source. A replacement made meanwhile does not affect this call. With
// no source set, the configured settings are used.
common::Result<UpdaterSettings> updater_settings() {
    std::function<common::Result<UpdaterSettings>()> source;
    {
        std::lock_guard lock(source_mutex);
        source = settings_source;
    }
    return source ? source() : configured_updater_settings();
}

// Used by the manual check to answer without the permit. Any JSON object in live.update counts as
// waiting; one without a string version yields an empty version rather than nullopt.
std::optional<std::string> waiting_version(Live& live) {
    return live.update.with([](const std::optional<nlohmann::json>& update) -> std::optional<std::string> {
        if (!update || !update->is_object()) return std::nullopt;
        auto version = update->find("version");
        return version != update->end() && version->is_string() ? version->get<std::string>() : "";
    });
}

// Runs with the permit held, on a worker thread.
CheckOutcome check_locked(Live& live, std::optional<Clock::time_point> start) {
    // Read again under the permit, so a check queued behind an install that just finished finds
    // its update here and reports ready without fetching. Only an object with a string version
    // counts.
    auto waiting = live.update.with([](const std::optional<nlohmann::json>& update) -> std::optional<std::string> {
        if (update && update->is_object() && update->contains("version") && (*update)["version"].is_string())
            return (*update)["version"].get<std::string>();
        return std::nullopt;
    });
    if (waiting) return {CheckState::ready, *waiting};

    auto settings = updater_settings();
    // Each failure below (settings, key, fetch, manifest, install) returns the default outcome:
    // state failed with no version. An empty found means the manifest's release is not newer.
    if (!settings) return {};
    auto updater = Updater::build(*std::move(settings));
    if (!updater) return {};
    auto found = updater->check();
    if (!found) return {};
    if (!*found) return {CheckState::current, ""};
    if (!updater->download_and_install(**found)) return {};

    // Only the loop's first pass passes a start time, so later passes and manual checks never
    // restart by themselves. The restart also waits while busy_state reports anything.
    if (start && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *start).count() <=
                     restart_window_seconds &&
        busy_state(live) == 0)
        restart_into_update();  // returns only when the restart failed: the update then waits
    update_ready(live, (*found)->version, (*found)->notes.value_or(""));
    return {CheckState::ready, (*found)->version};
}

void schedule_loop_pass(Live& live, std::optional<Clock::time_point> start) {
    // With an update waiting, the pass skips the check and only re-arms the timer.
    bool waits = live.update.with([](const auto& update) { return update.has_value(); });
    auto next = [&live] {
        // The timer stays alive through the shared_ptr copy held by its own handler; later passes
        // get no start time.
        auto timer = std::make_shared<asio::steady_timer>(task_context(), loop_period());
        timer->async_wait([&live, timer](const std::error_code&) { schedule_loop_pass(live, std::nullopt); });
    };
    if (waits) return next();
    // The next timer is armed only after the check has finished, whatever its outcome, so passes
    // are spaced by the period after each check ends and never overlap.
    check_download_install(live, start, [next](CheckOutcome) { next(); });
}

// A failed restart keeps this program: say so, and stop the ticker's retries.
void restart_or_report(Live& live) {
    // restart_program returns only when the start failed, so its error is present here.
    auto restarted = restart_program();
    std::fprintf(stderr, "quillfen: %s\n", restarted.error().c_str());
    live.update_later.with([](bool& later) { later = false; });
}

}  // namespace

void set_updater_settings_source(std::function<common::Result<UpdaterSettings>()> source) {
    std::lock_guard lock(source_mutex);
    settings_source = std::move(source);
}

void check_download_install(Live& live, std::optional<Clock::time_point> start,
                            std::function<void(CheckOutcome)> done) {
    // Exactly one of the two closures below runs, and both share this single done through the
    // pointer.
    auto finish = std::make_shared<std::function<void(CheckOutcome)>>(std::move(done));
    update_lock().acquire(
        [&live, start, finish] {
            CheckOutcome outcome;
            try {
                // An exception leaves outcome at its default, failed.
                outcome = check_locked(live, start);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quillfen: update check: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "quillfen: update check failed\n");
            }
            update_lock().release();  // whatever happened: the next check must not wait for ever
            // The permit is released before done runs, so a done that starts another check does
            // not wait on this one.
            if (*finish) (*finish)(std::move(outcome));
        },
        [finish] {
            if (*finish) (*finish)(CheckOutcome{});  // no thread for it: failed
        });
}

void update_ready(Live& live, const std::string& version, const std::string& notes) {
    nlohmann::json update = {{"version", version}, {"notes", notes}};
    live.update.with([&](std::optional<nlohmann::json>& slot) { slot = update; });
    emit_event("qf-update", update);
    rebuild_tray_menu();
}

void update_check_now(Live& live, std::function<void()> done) {
    auto announce = [&live, done = std::move(done)](CheckOutcome outcome) {
        // Indexed by CheckState's value, so this order must match the enum's: ready, current,
        // failed.
        static const char* const names[] = {"ready", "current", "failed"};
        emit_event("qf-update-checked", {{"busy", busy_state(live) != 0},
                                         {"state", names[static_cast<int>(outcome.state)]},
                                         {"version", outcome.version}});
        if (done) done();
    };
    // A waiting update answers at once, without taking the permit.
    if (auto waiting = waiting_version(live)) return announce({CheckState::ready, *waiting});
    check_download_install(live, std::nullopt, [announce = std::move(announce)](CheckOutcome outcome) {
        // A current result reports the running program's version; a failed one reports no version.
        if (outcome.state == CheckState::current) outcome.version = program_version();
        if (outcome.state == CheckState::failed) outcome.version.clear();
        announce(std::move(outcome));
    });
}

void update_loop(Live& live) {
    set_restart_hook([&live] { restart_or_report(live); });
    // The first pass carries the loop's start time, which enables the immediate restart in
    // check_locked.
    schedule_loop_pass(live, Clock::now());
}

CommandResult update_state_command(const CommandArgs& args) {
    Live& live = args.live();
    auto update = live.update.copy();
    // Returns null while no update waits. Otherwise it returns the stored version and notes plus
    // the busy and later flags.
    if (!update || !update->is_object()) return Reply::null();
    nlohmann::json reply = *update;
    reply["busy"] = busy_state(live) != 0;
    reply["later"] = live.update_later.copy();
    return Reply::json(reply);
}

CommandResult update_later_command(const CommandArgs& args) {
    bool on = args.boolean("on");
    // Only sets the flag; restart_or_report clears it again after a failed restart.
    args.live().update_later.with([on](bool& later) { later = on; });
    return Reply::null();
}

CommandResult update_check_command(const CommandArgs& args) {
    // Returns before the check ends; the result reaches the page as the "qf-update-checked" event.
    update_check_now(args.live());
    return Reply::null();
}

}  // namespace app
