#include "platform/hardware.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(CpuMax, WholeProcessorsOfAQuota) {
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000", 2u},  // a part of a processor still needs a thread
        {"50000 100000\n", 1u},
        {"100000 100000", 1u},
        {"", std::nullopt},
        {"200000", std::nullopt},
        {"-1 100000", std::nullopt},
        {"200000 0", std::nullopt},
        {"abc 100000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpu_max_processors(c.text), c.want);
    }
}

// The processors of the current mask, in order.
std::vector<int> allowed_processors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

TEST(UsableProcessors, FollowTheAffinityMask) {
    uint32_t all = usable_processors();
    std::vector<int> cpus = allowed_processors();
    ASSERT_GE(all, 1u);
    EXPECT_LE(all, cpus.size());
    for (size_t count : {size_t(1), size_t(2)}) {
        if (cpus.size() < count) continue;
        SCOPED_TRACE(count);
        // Only the thread's own mask changes; the test's other threads keep theirs.
        std::thread([&] {
            cpu_set_t mask;
            CPU_ZERO(&mask);
            for (size_t k = 0; k < count; ++k) CPU_SET(cpus[k], &mask);
            ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
            EXPECT_EQ(usable_processors(), std::min<uint32_t>(count, all));
        }).join();
    }
}

}  // namespace
}  // namespace platform
