#pragma once
// A figure of this process's /proc/self/status, such as its resident memory.

#include <fstream>
#include <string>
#include <string_view>

namespace qf_test {

// The figure of the field ("VmRSS:", "VmHWM:"), in KiB; -1 when unknown.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1;
}

}  // namespace qf_test
