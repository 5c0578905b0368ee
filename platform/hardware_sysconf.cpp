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

namespace platform {
namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool arm_machine() {
    utsname name{};
    if (::uname(&name) != 0) return false;
    std::string_view machine(name.machine);
    return machine.starts_with("aarch64") || machine.starts_with("arm");
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes.
std::string unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        int value = 0;
        if (field[i] == '\\' && i + 4 <= field.size()) {
            auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (error == std::errc() && end == field.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool parse_whole(std::string_view text, uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The folder of this process's cgroup v2 group, and the mount point of the
// cgroup v2 hierarchy; none where the process has no such group.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cgroup_v2_folder() {
    std::string group;
    std::istringstream groups{read_text("/proc/self/cgroup")};
    for (std::string line; std::getline(groups, line);)
        if (line.starts_with("0::")) group = line.substr(3);
    if (group.empty()) return std::nullopt;
    std::istringstream mounts{read_text("/proc/self/mountinfo")};
    for (std::string line; std::getline(mounts, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
        std::istringstream fields{line.substr(0, dash)};
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        root = unescaped(root);
        std::string inside = group;
        if (root != "/") {
            if (!inside.starts_with(root)) continue;
            inside = inside.substr(root.size());
        }
        std::filesystem::path top = unescaped(mount_point);
        return std::pair{top, top / std::filesystem::path(inside).relative_path()};
    }
    return std::nullopt;
}

// The smallest cpu.max grant of the group and its parents below the mount point.
std::optional<uint32_t> cgroup_processors() {
    auto found = cgroup_v2_folder();
    if (!found) return std::nullopt;
    auto [top, folder] = *found;
    std::optional<uint32_t> least;
    for (;;) {
        if (auto grant = cpu_max_processors(read_text(folder / "cpu.max")))
            least = least ? std::min(*least, *grant) : *grant;
        if (folder == top || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return least;
}

}  // namespace

std::optional<uint32_t> cpu_max_processors(std::string_view cpu_max) {
    cpu_max = trimmed(cpu_max);
    while (!cpu_max.empty() && cpu_max.back() == '\n') cpu_max.remove_suffix(1);
    size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    uint64_t quota = 0, period = 0;
    if (!parse_whole(cpu_max.substr(0, space), quota) || !parse_whole(cpu_max.substr(space + 1), period) ||
        quota == 0 || period == 0)
        return std::nullopt;  // "max": no limit
    return static_cast<uint32_t>(std::min<uint64_t>((quota + period - 1) / period, UINT32_MAX));
}

uint32_t usable_processors() {
    uint32_t count = 0;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) count = static_cast<uint32_t>(CPU_COUNT(&mask));
    if (count == 0) {
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<uint32_t>(online) : 1;
    }
    if (auto grant = cgroup_processors()) count = std::min(count, *grant);
    return std::max<uint32_t>(count, 1);
}

uint32_t physical_cores(std::string_view cpuinfo) {
    // A processor block lists "physical id" and "core id"; hyper-threads share the pair.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    auto close_block = [&] {
        if (!core.empty()) cores.emplace(physical, core);
        physical.clear();
        core.clear();
    };
    std::istringstream lines{std::string(cpuinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::string_view view = trimmed(line);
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
