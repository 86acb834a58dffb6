#include "common/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/secure_bytes.hpp"

namespace ostrel::common {
namespace {

#ifdef OSTREL_RANDOM_FAILURE_HOOK
std::atomic<bool> g_hook_armed{false};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<std::uint64_t> g_draws{0};

// True when the test hook says this draw fails.
bool injected_failure() noexcept {
  if (!g_hook_armed.load(std::memory_order_relaxed)) return false;
  const std::uint64_t draw = g_draws.fetch_add(1, std::memory_order_relaxed) + 1;
  return draw == g_fail_at.load(std::memory_order_relaxed);
}
#else
constexpr bool injected_failure() noexcept { return false; }
#endif

std::string errno_text(int err) {
  // strerror is not thread-safe; the GNU strerror_r returns a pointer that may or may not be
  // into our buffer.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

RandomError source_failed(int err) { return RandomError{RandomError::Kind::Source, errno_text(err)}; }

Result<void, RandomError> fill_from_os(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      secure_wipe(out);
      return fail(source_failed(err));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// One system call per 256 identifiers: a call for each would cost several times the bytes.
constexpr std::size_t kPoolBytes = 4096;

// Bumped in every forked child. A thread's pool filled under an older generation was copied
// from the parent and would hand the child the same identifiers as the parent.
std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<bool> g_fork_watched{false};

void on_fork_child() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// No lock: two threads racing here may both register, and a second handler only bumps the
// generation twice. A lock could be inherited held by a child forked in the middle.
Result<void, RandomError> watch_forks() {
  if (g_fork_watched.load(std::memory_order_acquire)) return {};
  if (const int rc = ::pthread_atfork(nullptr, nullptr, &on_fork_child); rc != 0) {
    return fail(RandomError{RandomError::Kind::ForkWatch, errno_text(rc)});
  }
  g_fork_watched.store(true, std::memory_order_release);
  return {};
}

struct Pool {
  std::uint8_t bytes[kPoolBytes];
  std::size_t next = kPoolBytes;  // empty until first use
  std::uint64_t generation = 0;
};

thread_local Pool t_pool;

}  // namespace

std::string RandomError::display() const {
  switch (kind) {
    case Kind::Source:
      return "OS RNG failed: " + detail;
    case Kind::ForkWatch:
      return "OS RNG unusable, fork handler not registered: " + detail;
  }
  return detail;
}

Result<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
  if (injected_failure()) {
    secure_wipe(out);
    return fail(source_failed(EIO));
  }
  return fill_from_os(out);
}

Result<std::array<std::uint8_t, 16>, RandomError> identifier_bytes() {
  if (injected_failure()) return fail(source_failed(EIO));
  Pool& pool = t_pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.next + 16 > kPoolBytes || pool.generation != generation) {
    // The handler is in place before anything is buffered that a child could inherit.
    if (auto watched = watch_forks(); !watched) return fail(std::move(watched.error()));
    pool.next = kPoolBytes;  // stays empty when the fill fails
    if (auto filled = fill_from_os(pool.bytes); !filled) return fail(std::move(filled.error()));
    pool.next = 0;
    pool.generation = generation;
  }
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), pool.bytes + pool.next, 16);
  // Handed-out bytes are not left behind for anything reading the pool later.
  std::memset(pool.bytes + pool.next, 0, 16);
  pool.next += 16;
  return out;
}

#ifdef OSTREL_RANDOM_FAILURE_HOOK
namespace testing {

void arm_random_failure(std::uint64_t fail_at) noexcept {
  g_hook_armed.store(false, std::memory_order_relaxed);
  g_draws.store(0, std::memory_order_relaxed);
  g_fail_at.store(fail_at, std::memory_order_relaxed);
  g_hook_armed.store(true, std::memory_order_seq_cst);
}

void disarm_random_failure() noexcept {
  g_hook_armed.store(false, std::memory_order_seq_cst);
  g_fail_at.store(0, std::memory_order_relaxed);
}

std::uint64_t random_draws() noexcept { return g_draws.load(std::memory_order_relaxed); }

}  // namespace testing
#endif
}  // namespace ostrel::common
