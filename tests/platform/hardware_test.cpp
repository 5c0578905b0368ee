/*
 * Checks how many whole processors the program may use. cpu_max_processors turns one cgroup v2
 * cpu.max text into a count. cgroup_processors finds the quota files for the process's groups
 * through the /proc cgroup and mountinfo texts, walking up to parent groups. usable_processors
 * follows the affinity mask. The first two take those texts as arguments, so files in a temporary
 * folder can stand in for the kernel's hierarchies.
 */
#include "platform/hardware.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/affinity.h"

namespace platform {
namespace {

TEST(CpuMax, WholeProcessorsOfAQuota) {
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    // The count is quota divided by period, rounded up: 150000 over 100000 is 1.5 and gives 2.
    // "max", a missing period, a negative quota, a zero period or a word all mean no limit.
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

// Cgroup hierarchies laid out in a temporary folder, as /proc describes them.
TEST(CgroupQuota, ReadFromV1AndV2Hierarchies) {
    namespace fs = std::filesystem;
    // The process id keeps parallel runs from sharing a folder, and remove_all clears one left
    // behind by a run that failed.
    const fs::path root = fs::temp_directory_path() / ("qf-cgroup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto put = [&](const fs::path& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    const std::string v1 = (root / "cpu,cpuacct").string(), v2 = (root / "unified").string();
    // Only the cgroup mount whose options name cpu is the v1 cpu hierarchy, and only the cgroup2
    // mount is v2. The cpu files under the memory mount must therefore be ignored.
    const std::string mountinfo =
        "25 1 0:23 / /sys rw - sysfs sysfs rw\n"
        "30 25 0:26 / " + (root / "memory").string() + " rw - cgroup cgroup rw,memory\n"
        "31 25 0:27 / " + v1 + " rw,nosuid shared:13 - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:28 / " + v2 + " rw - cgroup2 cgroup2 rw\n";
    put("memory/app/job/cpu.cfs_quota_us", "100000\n");  // not the cpu hierarchy
    put("memory/app/job/cpu.cfs_period_us", "100000\n");
    put("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    put("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    // Under /app/job the job's own quota is -1, so the walk goes on to app: 250000 over 100000 is
    // 2.5, rounded up to 3.
    put("cpu,cpuacct/app/cpu.cfs_quota_us", "250000\n");
    put("cpu,cpuacct/app/cpu.cfs_period_us", "100000\n");
    put("cpu,cpuacct/app/job/cpu.cfs_quota_us", "-1\n");
    put("cpu,cpuacct/app/job/cpu.cfs_period_us", "100000\n");
    put("cpu,cpuacct/lone/cpu.cfs_quota_us", "50000\n");
    put("cpu,cpuacct/lone/cpu.cfs_period_us", "100000\n");
    put("unified/app/cpu.max", "max 100000\n");
    put("unified/app/job/cpu.max", "400000 100000\n");

    struct Case {
        const char* name;
        std::string proc_cgroup, mountinfo;
        std::optional<uint32_t> want;
    };
    // The controller list may come in either order ("cpuacct,cpu"). In the case mounted from
    // inside its group, the mount's root is /app, so group /app lies at the mount point itself and
    // not at mount point plus /app. The v1 and v2 case takes the smaller of 3 and 4.
    const Case cases[] = {
        {"v1: a parent's quota", "5:cpu,cpuacct:/app/job\n4:memory:/app/job\n", mountinfo, 3u},
        {"v1: its own quota", "5:cpuacct,cpu:/lone\n", mountinfo, 1u},
        {"v1: no quota anywhere", "5:cpu,cpuacct:/\n", mountinfo, std::nullopt},
        {"v1: only other controllers", "4:memory:/app/job\n", mountinfo, std::nullopt},
        {"v1: mounted from inside its group",
         "5:cpu,cpuacct:/app\n", "31 25 0:27 /app " + v1 + "/app rw - cgroup cgroup rw,cpu\n", 3u},
        {"v2", "0::/app/job\n", mountinfo, 4u},
        {"v1 and v2: the smaller", "0::/app/job\n5:cpu,cpuacct:/app/job\n", mountinfo, 3u},
        {"no hierarchy mounted", "5:cpu,cpuacct:/app/job\n0::/app/job\n", "25 1 0:23 / /sys rw - sysfs sysfs rw\n",
         std::nullopt},
        {"nothing", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cgroup_processors(c.proc_cgroup, c.mountinfo), c.want);
    }
    fs::remove_all(root);
}

TEST(UsableProcessors, FollowTheAffinityMask) {
    uint32_t all = usable_processors();
    ASSERT_GE(all, 1u);
    EXPECT_LE(all, qf_test::allowed_processors().size());
    for (size_t count : {size_t(1), size_t(2)}) {
        if (qf_test::allowed_processors().size() < count) continue;
        SCOPED_TRACE(count);
        // Inside on_processors the answer must equal count, capped by the answer found before it.
        qf_test::on_processors(count, [&] { EXPECT_EQ(usable_processors(), std::min<uint32_t>(count, all)); });
    }
}

}  // namespace
}  // namespace platform
