#include "platform/hardware.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/affinity.h"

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

TEST(UsableProcessors, FollowTheAffinityMask) {
    uint32_t all = usable_processors();
    ASSERT_GE(all, 1u);
    EXPECT_LE(all, qf_test::allowed_processors().size());
    for (size_t count : {size_t(1), size_t(2)}) {
        if (qf_test::allowed_processors().size() < count) continue;
        SCOPED_TRACE(count);
        qf_test::on_processors(count, [&] { EXPECT_EQ(usable_processors(), std::min<uint32_t>(count, all)); });
    }
}

}  // namespace
}  // namespace platform
