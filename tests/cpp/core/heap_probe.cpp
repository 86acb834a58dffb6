/*
 * Replaces the global operator new and delete forms defined here with versions that go through
 * malloc and free and keep a process-wide count of live bytes. The count uses each block's usable
 * size, which allocate adds and release subtracts. A thread-local flag makes the next allocation
 * on its thread throw std::bad_alloc once.
 */
#include "heap_probe.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::testing {
namespace {

// Sum of malloc_usable_size over live blocks, not of requested sizes; relaxed order because it is
// only a tally.
std::atomic<std::int64_t> g_live{0};
// Per thread, so a failure armed by one test thread never hits another; allocate clears it when it
// fires.
thread_local bool t_fail_next = false;

void* allocate(std::size_t n) {
  if (t_fail_next) {
    t_fail_next = false;
    throw std::bad_alloc();
  }
  // Zero-byte requests take one byte so a null result from malloc always means failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Usable size can exceed n, e.g. 24 or more for a 20-byte request; release subtracts the same
  // figure for the same pointer, so the sum balances.
  g_live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // Measured before free, since the size cannot be read afterwards.
  g_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

std::int64_t live_heap_bytes() noexcept { return g_live.load(std::memory_order_relaxed); }
void fail_next_allocation() noexcept { t_fail_next = true; }

}  // namespace ostrel::testing

void* operator new(std::size_t n) { return ostrel::testing::allocate(n); }
void* operator new[](std::size_t n) { return ostrel::testing::allocate(n); }
void operator delete(void* p) noexcept { ostrel::testing::release(p); }
void operator delete[](void* p) noexcept { ostrel::testing::release(p); }
// The size argument is ignored because the tally uses usable size.
void operator delete(void* p, std::size_t) noexcept { ostrel::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { ostrel::testing::release(p); }
// The nothrow forms too (libraries such as the JSON reader's allocate through them): otherwise
// their blocks would come from the default allocator and be handed back to ours.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Turns bad_alloc, injected or real, into the null result the nothrow form promises.
  try {
    return ostrel::testing::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Forwards to the nothrow scalar form so both share its failure handling.
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ostrel::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ostrel::testing::release(p); }
