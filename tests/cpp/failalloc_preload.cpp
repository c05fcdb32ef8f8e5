// A global allocator that fails on request, for the allocation-failure sweep through the Python
// module (tests/python/test_alloc_sweep.py). Preloaded (LD_PRELOAD) into a child Python process,
// its operator new and delete stand in for the C++ runtime's in every library of the process,
// the module included; Python's own memory does not go through them. The child steers it through
// the C functions below (with ctypes). Test-only: built in the test tree, never installed.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Counting and failing happen only while armed; the live blocks are counted always, so that a
// session that leaks shows up as a count that does not come back.
std::atomic<bool> armed{false};
std::atomic<bool> persistent{false};  // once the N-th has failed, so does every later one
std::atomic<long> fail_at{0};         // 1-based; 0: none fails
std::atomic<long> counted{0};         // allocations asked for while armed
std::atomic<long> refused{0};
std::atomic<long> live{0};

bool refuse() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    const long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const long at = fail_at.load(std::memory_order_relaxed);
    if (at == 0 || (n != at && !(persistent.load(std::memory_order_relaxed) && n > at))) return false;
    refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void* replaced_new(std::size_t n, std::size_t align) {
    if (refuse()) throw std::bad_alloc();
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                 : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void replaced_delete(void* p) noexcept {
    if (!p) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

extern "C" {

// Counts the allocations from now on and fails the n-th (1-based; 0: none), and with
// `every_later` each one after it too.
[[gnu::visibility("default")]] void vesk_failalloc_arm(long n, int every_later) {
    counted = 0;
    fail_at = n;
    persistent = every_later != 0;
    armed = true;
}

// Stops failing and counting; the number of allocations asked for while armed.
[[gnu::visibility("default")]] long vesk_failalloc_disarm() {
    armed = false;
    return counted.load();
}

[[gnu::visibility("default")]] long vesk_failalloc_refused() { return refused.load(); }
[[gnu::visibility("default")]] long vesk_failalloc_live() { return live.load(); }
}

#include "replaced_allocator.h"
