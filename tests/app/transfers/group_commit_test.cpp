#include "app/transfers/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Each caller marks its change, then asks for a run: the run it gets must
// have seen the change, whichever thread led it, and runs never overlap.
TEST(GroupCommit, EveryCallerGetsARunThatSawItsChange) {
    app::GroupCommit group;
    constexpr int threads = 8, rounds = 40;
    std::vector<std::atomic<int>> marked(threads), seen(threads);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, runs{0}, misses{0};
    auto work = [&] {
        if (inside.exchange(true)) ++overlaps;
        ++runs;
        for (int i = 0; i < threads; ++i) seen[i].store(marked[i].load());
        std::this_thread::sleep_for(std::chrono::microseconds(300));  // let others arrive meanwhile
        inside = false;
        return 0;
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 1; round <= rounds; ++round) {
                uint64_t ticket = group.ticket();
                marked[t] = round;
                if (group.run(ticket, work) != 0 || seen[t].load() < round) ++misses;
            }
        });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(misses, 0);
    EXPECT_EQ(overlaps, 0);
    EXPECT_LE(runs, threads * rounds);
}

TEST(GroupCommit, FailureOfTheRunReachesItsCallerOnly) {
    app::GroupCommit group;
    auto run = [&](auto work) { return group.run(group.ticket(), work); };
    EXPECT_EQ(run([] { return EIO; }), EIO);
    EXPECT_EQ(run([] { return 0; }), 0);  // changes made after a failure get a new run
    EXPECT_EQ(run([] { return ENOSPC; }), ENOSPC);
    EXPECT_THROW(run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(run([] { return 0; }), 0);  // a run that threw leaves none running
}

// A caller whose changes were made before a run that failed must see that
// failure, even when it arrives after the run began and its own run succeeds:
// the failed sync may have dropped its pages.
TEST(GroupCommit, ARunThatFailedAfterTheChangesBeganFailsTheirCaller) {
    app::GroupCommit group;
    std::promise<void> leading, release;
    auto release_future = release.get_future().share();
    uint64_t early = group.ticket();  // changes begin before the failing run
    std::thread leader([&] {
        EXPECT_EQ(group.run(group.ticket(), [&] {
            leading.set_value();
            release_future.wait();
            return EIO;
        }),
                  EIO);
    });
    leading.get_future().wait();
    uint64_t during = group.ticket();  // changes begin while that run is going
    std::promise<int> early_result;
    std::thread joiner([&] { early_result.set_value(group.run(early, [] { return 0; })); });
    release.set_value();
    leader.join();
    joiner.join();
    EXPECT_EQ(early_result.get_future().get(), EIO);
    EXPECT_EQ(group.run(during, [] { return 0; }), EIO);
    uint64_t after = group.ticket();  // changes begin after the failure ended
    EXPECT_EQ(group.run(after, [] { return 0; }), 0);
}

}  // namespace
