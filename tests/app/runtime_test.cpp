#include "app/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/commands.h"
#include "app/live.h"
#include "app/transfers/progress.h"
#include "app/transfers/test_support.h"
#include "support/test_server.h"

namespace app {
namespace {

// Transfers may stall for good (no read time-outs): as many as the old shared
// pool had threads must leave the short commands answering.
TEST(Pools, StalledTransfersHoldUpNoShortCommand) {
    qf_test::TempFolder temp;
    const auto file = temp.path() / "clip.mxf";
    qf_test::write_file(file, qf_test::pattern_bytes(1 << 20));
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;  // guarded by mutex
    qf_test::TestServer server([&](const qf_test::TestRequest&, qf_test::TestConnection& connection) {
        {
            std::lock_guard lock(mutex);
            ++arrived;
        }
        changed.notify_all();
        connection.wait_peer_gone();  // never answers
        return false;
    });

    constexpr int stalled = 64;
    std::vector<std::promise<std::string>> answers(stalled);
    auto call = [](const std::string& name, const nlohmann::json& args, std::promise<std::string>& answer) {
        dispatch_command(Call{name, CallPayload::from_text(args.dump()), [&answer](CommandResult r) {
                                  answer.set_value(r ? "ok " + r->body : "error " + r.error());
                              }});
    };
    for (auto& answer : answers) {
        call("qf_put",
             {{"key", "stall"}, {"path", file.string()}, {"offset", 0}, {"len", 1 << 20},
              {"url", server.url("/up")}, {"headers", nlohmann::json::object()}},
             answer);
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return arrived == stalled; }));
    }

    std::promise<std::string> project;
    call("qf_project_get", {{"id", "p1"}}, project);
    auto answered = project.get_future();
    bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

    qf_abort(live_state(), "stall");
    for (auto& answer : answers) EXPECT_EQ(answer.get_future().get(), "error cancelled");
    ASSERT_TRUE(in_time) << "qf_project_get waited behind the transfers";
    EXPECT_EQ(answered.get(), "ok null");
}

// Jobs posted while a thread is idle still get a thread each: one job that
// stalls for good must not hold up the others behind it.
TEST(Pools, JobsPostedToAnIdleThreadEachRunAtOnce) {
    std::promise<void> quick;
    ASSERT_TRUE(spawn_blocking([&quick] { quick.set_value(); }));
    quick.get_future().wait();  // its thread now waits idle for the next job

    // Shared with the jobs, which may outlive a failed check.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;        // guarded by mutex
        bool released = false;  // guarded by mutex
    };
    auto state = std::make_shared<State>();
    constexpr int jobs = 4;
    for (int i = 0; i < jobs; ++i) {
        ASSERT_TRUE(spawn_blocking([state] {
            std::unique_lock lock(state->mutex);
            ++state->started;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        }));
    }
    std::unique_lock lock(state->mutex);
    bool all = state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->started == jobs; });
    state->released = true;
    state->changed.notify_all();
    EXPECT_TRUE(all) << state->started << " of " << jobs << " jobs started";
}

}  // namespace
}  // namespace app
