#pragma once
// What the processor and memory of this computer are. Thread-safe; never fails.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct HardwareInfo {
    double memory_gib = 8.0;         // installed memory (bytes / 2^30); 8.0 when unknown
    uint32_t performance_cores = 4;  // physical cores; processors when unknown
    uint32_t processors = 4;         // online; 4 when unknown
    bool apple_silicon = false;      // an Arm processor
};

// Reads sysconf and /proc/cpuinfo afresh.
HardwareInfo probe_hardware();

// The processors the calling thread may run on: its affinity mask, limited by
// the CPU quota of this process's cgroup and its parents where one is set. At
// least 1. Read afresh.
uint32_t usable_processors();

// The whole processors that the CPU quotas of a process's cgroups grant (the
// smallest of its groups and their parents below the mount point): cgroup v2
// "cpu.max", or cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us" of the
// hierarchy with the cpu controller. proc_cgroup and mountinfo are the texts
// of /proc/self/cgroup and /proc/self/mountinfo; the quota files are read
// under the mount points that mountinfo names. None when no quota is set.
std::optional<uint32_t> cgroup_processors(std::string_view proc_cgroup, std::string_view mountinfo);

// The whole processors a cgroup v2 "cpu.max" text ("QUOTA PERIOD") grants,
// rounded up; none for "max" or a text that is not one.
std::optional<uint32_t> cpu_max_processors(std::string_view cpu_max);

// The physical cores that a /proc/cpuinfo text lists (distinct physical id and
// core id pairs); 0 when it lists none.
uint32_t physical_cores(std::string_view cpuinfo);

}  // namespace platform
