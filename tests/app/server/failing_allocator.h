#pragma once
// This test program's operator new: while armed, every allocation of at
// least the given size throws std::bad_alloc, as a computer that has run out
// of memory would. Thread-safe.

#include <cstddef>

namespace app::testing_memory {

void fail_allocations_from(size_t bytes);
void stop_failing_allocations();

// Arms for its lifetime.
struct FailingAllocations {
    explicit FailingAllocations(size_t bytes) { fail_allocations_from(bytes); }
    ~FailingAllocations() { stop_failing_allocations(); }
};

}  // namespace app::testing_memory
