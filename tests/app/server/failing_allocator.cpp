/*
 * Replaces the program's global operator new and delete with malloc and free, plus a shared size
 * threshold that makes large allocations throw std::bad_alloc; the maximum value means disarmed.
 */
#include "failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace app::testing_memory {
namespace {
std::atomic<size_t> failing_from{std::numeric_limits<size_t>::max()};
}  // namespace

void fail_allocations_from(size_t bytes) { failing_from.store(bytes); }
void stop_failing_allocations() { failing_from.store(std::numeric_limits<size_t>::max()); }

}  // namespace app::testing_memory

void* operator new(size_t size) {
    if (size >= app::testing_memory::failing_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // A zero-byte request asks malloc for one byte, so success always yields a distinct pointer
    // even where malloc(0) may return null.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new[](size_t size) { return ::operator new(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
