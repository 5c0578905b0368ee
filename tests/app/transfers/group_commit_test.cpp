#include "app/transfers/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
                marked[t] = round;
                if (group.run(work) != 0 || seen[t].load() < round) ++misses;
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
    EXPECT_EQ(group.run([] { return EIO; }), EIO);
    EXPECT_EQ(group.run([] { return 0; }), 0);  // a new call gets a new run
    EXPECT_EQ(group.run([] { return ENOSPC; }), ENOSPC);
    EXPECT_THROW(group.run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(group.run([] { return 0; }), 0);  // a run that threw leaves none running
}

}  // namespace
