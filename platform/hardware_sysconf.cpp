#include "platform/hardware.h"

#include <sys/utsname.h>
#include <unistd.h>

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

}  // namespace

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
