#include "common/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace ostrel::common {
namespace {

std::atomic<std::uint64_t> g_generation{0};

void on_fork_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered as the code is loaded, before any object can note a generation: a lazy registration
// would let an object made before it take a child for its own process.
[[maybe_unused]] const bool g_registered = [] {
  if (::pthread_atfork(nullptr, nullptr, &on_fork_child) != 0) {
    std::fputs("ostrel: cannot register the fork handler; objects shared with a forked child may hang it\n",
               stderr);
    return false;
  }
  return true;
}();

}  // namespace

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace ostrel::common
