// Allocation counting: any heap allocation in a step that must not allocate shows up here,
// including ones Eigen's own malloc guard would not see (std containers, strings).
#include <cstdlib>
#include <new>

#include "check.hpp"

std::atomic<long> check::allocations{0};

void* operator new(std::size_t size) {
    check::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    check::allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
// Not inlined: GCC's -Wmismatched-new-delete would see the free() of inlined code meet an
// operator new call and take the (matching) pair for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
