/*
 * Runs chunked work on the calling thread plus helper threads, each claiming the next chunk from a
 * shared atomic counter, so faster threads take more chunks. The first exception stops further
 * claims and is rethrown once every helper has joined.
 */
#include "pq/audit/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::pq::audit {

std::size_t usable_cores() noexcept {
  // The affinity mask is read once per process; a failed call or an empty mask falls back to the
  // hardware count, kept at least 1.
  static const std::size_t cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }();
  return cores;
}

void for_each_chunk(std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t, std::size_t)>& work) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  // Example: n=10, chunk=4 gives 3 chunks; with 8 cores, 2 helpers join the caller.
  const std::size_t helpers = std::min(usable_cores(), chunks) - 1;
  if (helpers == 0) {
    work(0, n);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::exception_ptr error;
  auto run = [&]() noexcept {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= n) return;
        work(begin, std::min(begin + chunk, n));
      }
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard lock(error_mu);
      if (!error) error = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // the threads already started and this one share the work
      }
    }
    // The caller takes chunks too, so the work finishes even when no helper could start.
    run();
  }  // joins the helpers
  if (error) std::rethrow_exception(error);
}

}  // namespace ostrel::pq::audit
