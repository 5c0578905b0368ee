#pragma once
// Running a piece of a test on fewer processors: only the new thread's own
// affinity mask changes, the test's other threads keep theirs.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace qf_test {

// The processors the calling thread may run on, in order.
inline std::vector<int> allowed_processors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    EXPECT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

// Runs body on a thread of its own that may use only the first count of the
// allowed processors, and waits for it.
template <class Body>
void on_processors(size_t count, Body body) {
    std::vector<int> cpus = allowed_processors();
    ASSERT_GE(cpus.size(), count);
    std::thread([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (size_t k = 0; k < count; ++k) CPU_SET(cpus[k], &mask);
        ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
        body();
    }).join();
}

}  // namespace qf_test
