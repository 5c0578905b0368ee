#pragma once
// What the processor and memory of this computer are. Thread-safe; never fails.

#include <cstdint>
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

// The physical cores that a /proc/cpuinfo text lists (distinct physical id and
// core id pairs); 0 when it lists none.
uint32_t physical_cores(std::string_view cpuinfo);

}  // namespace platform
