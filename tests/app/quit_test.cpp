// The ways out of the program, taken while a media job writes: the job's
// unfinished file goes with the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/bridge.h"
#include "app/commands.h"
#include "app/desktop/tray.h"
#include "app/live.h"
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
