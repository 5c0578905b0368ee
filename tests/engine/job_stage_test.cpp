/*
 * Tests JobStage<int>, which runs a work function on each pushed item on its own thread, in push
 * order, and on close runs an optional finish function. The first failure, whether returned or
 * thrown, comes back from later pushes and from close, and then finish is skipped. Dropping a
 * stage that still has queued items must join its thread and return.
 */
#include "engine/job_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

using engine::JobStage;

TEST(JobStage, WorksInOrderThenFinishes) {
    // No lock is needed: only the stage's thread writes here, and the test reads it only after
    // close has returned.
    std::vector<int> seen;  // the stage's thread alone writes it until close
    bool finished = false;
    JobStage<int> stage(
        2,
        [&](int item) -> common::Result<void> {
            seen.push_back(item);
            return {};
        },
        [&]() -> common::Result<void> {
            finished = true;
            return {};
        });
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(stage.push(i));
    // close returns only after every pushed item has been worked and finish has run.
    ASSERT_TRUE(stage.close());
    EXPECT_TRUE(finished);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
}

TEST(JobStage, TheFirstFailureComesBackAndThrowsAreCaught) {
    struct Case {
        std::string name;
        std::function<common::Result<void>(int)> work;
        std::string error;
    };
    const Case cases[] = {
        {"error text", [](int i) -> common::Result<void> {
             if (i == 3) return common::fail("encoding the proxy", "Invalid argument");
             return {};
         }, "encoding the proxy: Invalid argument"},
        {"exception", [](int i) -> common::Result<void> {
             if (i == 3) throw std::runtime_error("vector too long");
             return {};
         }, "an engine thread failed: vector too long"},
        {"something else thrown", [](int i) -> common::Result<void> {
             if (i == 3) throw 7;
             return {};
         }, "an engine thread failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because finish, if it ran, could write it from the stage's thread.
        std::atomic<bool> finished = false;
        JobStage<int> stage(1, c.work, [&]() -> common::Result<void> {
            finished = true;
            return {};
        });
        common::Result<void> pushed;
        // Item 3 fails on the stage's thread, so the failure reaches some later push; the
        // 1000-item bound keeps the loop finite.
        for (int i = 0; i < 1000 && pushed; ++i) pushed = stage.push(i);
        ASSERT_FALSE(pushed);
        // An exception's text follows the prefix "an engine thread failed: "; a thrown
        // non-exception gives the bare prefix.
        EXPECT_EQ(pushed.error(), c.error);
        auto closed = stage.close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), c.error);
        // After a failure, finish is never called.
        EXPECT_FALSE(finished);
    }
}

TEST(JobStage, DroppingWhileBusyJoins) {
    // A job that stops mid-way drops its stages with items still queued.
    std::atomic<int> worked = 0;
    {
        JobStage<int> stage(8, [&](int) -> common::Result<void> {
            // The delay keeps items queued when the stage goes out of scope.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++worked;
            return {};
        });
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(stage.push(i));
    }
    // Items still queued at destruction need not be worked; only the join and the return are
    // required.
    EXPECT_LE(worked.load(), 8);
}

}  // namespace
