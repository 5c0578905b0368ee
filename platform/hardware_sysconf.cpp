/*
 * Probes the processors and memory with sysconf, uname and /proc. usable_processors starts from
 * the affinity mask, falls back to the online count, and caps the result by the cgroup quota.
 * cgroup_processors finds each relevant group's mount through mounted_group, walks from the group
 * folder up to the mount point, and keeps the smallest grant quota_in reports. probe_hardware
 * combines the online count, the machine type, physical memory and the cores parsed from
 * /proc/cpuinfo.
 */
#include "platform/hardware.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/mounts.h"

namespace platform {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view trimmed_line(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return trimmed(text);
}

bool arm_machine() {
    utsname name{};
    if (::uname(&name) != 0) return false;
    std::string_view machine(name.machine);
    // Any Arm machine counts, by uname's machine name.
    return machine.starts_with("aarch64") || machine.starts_with("arm");
}

std::string read_text(const std::filesystem::path& path) {
    // A missing or unreadable file gives an empty text rather than an error.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool parse_whole(std::string_view text, uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a text that is all digits passes: "12 " and "" both fail.
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Matches whole comma-separated items: "cpu,cpuacct" lists "cpu", but "cpuset" does not.
bool lists(std::string_view items, std::string_view wanted) {
    while (!items.empty()) {
        size_t comma = items.find(',');
        if (items.substr(0, comma) == wanted) return true;
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
    }
    return false;
}

// A group folder that may hold a CPU quota, and the mount point above which
// its parents are no longer looked at.
struct QuotaFolder {
    std::filesystem::path top, folder;
    bool v1 = false;  // "cpu.cfs_quota_us" and "cpu.cfs_period_us" instead of "cpu.max"
};

// Where a group of /proc/self/cgroup is mounted, by mountinfo: the cgroup v2
// hierarchy, or the v1 hierarchy that holds the cpu controller.
std::optional<QuotaFolder> mounted_group(std::string_view mountinfo, const std::string& group, bool v1) {
    std::istringstream mounts{std::string(mountinfo)};
    for (std::string line; std::getline(mounts, line);) {
        // After " - " come the filesystem type, the source and the superblock options, where a v1
        // hierarchy lists its controllers.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after{line.substr(dash + 3)};
        std::string type, source, options;
        after >> type >> source >> options;
        if (v1 ? type != "cgroup" || !lists(options, "cpu") : type != "cgroup2") continue;
        std::istringstream fields{line.substr(0, dash)};
        std::string id, parent, device, root, mount_point;
        // The first five fields are mount id, parent id, major:minor, root and mount point.
        fields >> id >> parent >> device >> root >> mount_point;
        root = common::mountinfo_unescaped(root);
        std::string inside = group;
        // When only a subtree is mounted, the group's path is taken relative to that root. With
        // root "/a" and group "/a/b", inside is "/b"; groups outside the root are skipped.
        if (root != "/") {
            if (!inside.starts_with(root)) continue;
            inside = inside.substr(root.size());
        }
        std::filesystem::path top = common::mountinfo_unescaped(mount_point);
        // relative_path strips the leading "/", so the group joins under top instead of replacing
        // it.
        return QuotaFolder{top, top / std::filesystem::path(inside).relative_path(), v1};
    }
    return std::nullopt;
}

std::optional<uint32_t> quota_in(const QuotaFolder& at) {
    if (!at.v1) return cpu_max_processors(read_text(at.folder / "cpu.max"));
    std::string quota{trimmed_line(read_text(at.folder / "cpu.cfs_quota_us"))};
    std::string period{trimmed_line(read_text(at.folder / "cpu.cfs_period_us"))};
    // Missing files give " ", which also yields none.
    return cpu_max_processors(quota + " " + period);  // a quota of -1 is no limit, like "max"
}

}  // namespace

std::optional<uint32_t> cgroup_processors(std::string_view proc_cgroup, std::string_view mountinfo) {
    std::vector<QuotaFolder> folders;
    std::istringstream groups{std::string(proc_cgroup)};
    for (std::string line; std::getline(groups, line);) {
        // "0::{path}" for v2; "{id}:{controllers}:{path}" for a v1 hierarchy.
        size_t first = line.find(':');
        // Lines with fewer than two colons are skipped.
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const bool v2 = line.starts_with("0::");
        if (!v2 && !lists(std::string_view(line).substr(first + 1, second - first - 1), "cpu")) continue;
        if (auto found = mounted_group(mountinfo, line.substr(second + 1), !v2)) folders.push_back(*found);
    }
    std::optional<uint32_t> least;
    // at is a copy, so walking up its folder leaves the list unchanged.
    for (QuotaFolder at : folders) {
        for (;;) {
            if (auto grant = quota_in(at)) least = least ? std::min(*least, *grant) : *grant;
            // Each level up to the mount point counts, and the smallest grant wins: a group
            // granting 2 under a parent granting 1 yields 1. The second test stops at the
            // filesystem root.
            if (at.folder == at.top || at.folder.parent_path() == at.folder) break;
            at.folder = at.folder.parent_path();
        }
    }
    return least;
}

std::optional<uint32_t> cpu_max_processors(std::string_view cpu_max) {
    cpu_max = trimmed(cpu_max);
    while (!cpu_max.empty() && cpu_max.back() == '\n') cpu_max.remove_suffix(1);
    size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    uint64_t quota = 0, period = 0;
    if (!parse_whole(cpu_max.substr(0, space), quota) || !parse_whole(cpu_max.substr(space + 1), period) ||
        quota == 0 || period == 0)
        return std::nullopt;  // "max": no limit
    // Rounds up: quota 150000 with period 100000 gives (150000 + 99999) / 100000 = 2.
    return static_cast<uint32_t>(std::min<uint64_t>((quota + period - 1) / period, UINT32_MAX));
}

uint32_t usable_processors() {
    uint32_t count = 0;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A failed call or an empty mask leaves count at 0, so the online count is used instead.
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) count = static_cast<uint32_t>(CPU_COUNT(&mask));
    if (count == 0) {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<uint32_t>(online) : 1;
    }
    if (auto grant = cgroup_processors(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo")))
        count = std::min(count, *grant);
    // Never below 1.
    return std::max<uint32_t>(count, 1);
}

uint32_t physical_cores(std::string_view cpuinfo) {
    // A processor block lists "physical id" and "core id"; hyper-threads share the pair.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    auto close_block = [&] {
        // Blocks without a core id add nothing, so a cpuinfo that lists none gives 0; a missing
        // physical id pairs as "".
        if (!core.empty()) cores.emplace(physical, core);
        physical.clear();
        core.clear();
    };
    std::istringstream lines{std::string(cpuinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view view = trimmed(line);
        // A blank line ends one processor's block.
        if (view.empty()) {
            close_block();
            continue;
        }
        auto colon = view.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trimmed(view.substr(0, colon));
        std::string_view value = trimmed(view.substr(colon + 1));
        if (key == "physical id") physical = value;
        if (key == "core id") core = value;
    }
    // The last block may not end with a blank line.
    close_block();
    return static_cast<uint32_t>(cores.size());
}

HardwareInfo probe_hardware() {
    HardwareInfo info;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.processors = online > 0 ? static_cast<uint32_t>(online) : 4;
    info.apple_silicon = arm_machine();
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        info.memory_gib = static_cast<double>(pages) * static_cast<double>(page_size) / 1073741824.0;
    std::ifstream in("/proc/cpuinfo");
    std::string text{std::istreambuf_iterator<char>(in), {}};
    uint32_t cores = physical_cores(text);
    // A machine (or container) may list more cores than this process may use.
    info.performance_cores = cores > 0 && cores <= info.processors ? cores : info.processors;
    return info;
}

}  // namespace platform
