// The ways out of the program, taken while a media job writes: the job's
// unfinished file goes with the process, whether the user quits or the
// system ends the program.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/bridge.h"
#include "app/commands.h"
#include "app/desktop/tray.h"
#include "app/live.h"
#include "app/run.h"
#include "app/update/updater.h"
#include "engine/proxy.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Starts a proxy job and, once it writes, takes the way out.
void leave_while_a_proxy_is_written(const fs::path& output, const std::function<void()>& leave) {
    engine::ProxyJob job{.source = std::string(QF_FIXTURE_DIR) + "/long.m2ts", .output = output.string(),
                         .stop = std::make_shared<std::atomic<bool>>(false)};
    std::promise<void> writing;
    job.progress = [&writing, once = false](const std::string&, uint64_t, double) mutable {
        if (!once) writing.set_value();
        once = true;
    };
    std::thread([job] { (void)engine::make_proxy(job); }).detach();
    writing.get_future().wait();
    leave();
    std::_Exit(3);  // not reached: every way ends the process
}

// The program's handling of the signal, and its main loop that runs it.
void signal_and_run(int signal) {
    take_exit_signals();
    ::kill(::getpid(), signal);
    for (;;) g_main_context_iteration(nullptr, TRUE);
}

TEST(Quit, EveryWayOutRemovesTheFilesOfRunningJobs) {
    struct Way {
        std::string name;
        std::function<void()> leave;
    };
    const Way ways[] = {
        {"status-bar quit", [] {
             Live live;
             on_tray_menu_event(live, "quit");
         }},
        {"the page's exit", [] {
             const CommandRow* row = find_command(shell_command_table(), "process:exit");
             auto args = read_args(*row, CallPayload::from_text("{}"));
             if (args) (void)std::get<SyncHandler>(row->handler)(*args);
         }},
        {"restart", [] { (void)restart_with({"/bin/true"}, false); }},
        {"SIGTERM (a kill)", [] { signal_and_run(SIGTERM); }},
        {"SIGHUP (a logout)", [] { signal_and_run(SIGHUP); }},
    };
    const fs::path home = fs::temp_directory_path() / ("qf-quit-" + std::to_string(::getpid()));
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        fs::remove_all(home);
        const fs::path proxies = home / "Proxy";
        EXPECT_EXIT(leave_while_a_proxy_is_written(proxies / "long.mov", way.leave), testing::ExitedWithCode(0), "");
        ASSERT_TRUE(fs::is_directory(proxies));  // the job had begun its file
        EXPECT_TRUE(fs::is_empty(proxies));
    }
    fs::remove_all(home);
}

}  // namespace
}  // namespace app
