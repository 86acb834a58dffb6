#pragma once
// The one source of randomness: the operating system's random source (getrandom). Keys, nonces
// and signing randomness take their bytes from it directly; identifiers take theirs from a
// per-thread buffer filled from it. A failure is an error value, never the end of the process.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace ostrel::common {

struct RandomError {
  enum class Kind {
    Source,     // the operating system's random source failed; detail: its error text
    ForkWatch,  // the fork handler that keeps a child from reusing buffered bytes could not be set
  };
  Kind kind;
  std::string detail;
  // "OS RNG failed: {detail}", "OS RNG unusable, fork handler not registered: {detail}"
  std::string display() const;
};

// Fills `out` entirely, blocking until the kernel pool is initialised. On failure `out` is wiped
// (never left half filled with usable bytes).
Result<void, RandomError> random_bytes(std::span<std::uint8_t> out);

// Sixteen fresh bytes for an identifier (a version 4 UUID). Identifiers are drawn on every
// evaluation, so the system calls are amortised over a buffer per thread; a forked child never
// reuses the bytes buffered in its parent.
Result<std::array<std::uint8_t, 16>, RandomError> identifier_bytes();

#ifdef OSTREL_RANDOM_FAILURE_HOOK
// Failure injection, compiled into test builds only (the shipped module has none): makes every
// random draw of an operation fail in turn. A draw is one call of random_bytes or
// identifier_bytes. Process-wide: while armed, draws on any thread are counted, so a test using
// it must not draw randomness concurrently elsewhere.
namespace testing {

// Arms the hook: counting starts from zero and the `fail_at`-th draw from now (1-based) fails
// with Source; `fail_at` 0 only counts.
void arm_random_failure(std::uint64_t fail_at) noexcept;
void disarm_random_failure() noexcept;
// Draws since the hook was last armed.
[[nodiscard]] std::uint64_t random_draws() noexcept;

// Arms on construction, disarms on destruction.
class RandomFailureScope {
 public:
  explicit RandomFailureScope(std::uint64_t fail_at) noexcept { arm_random_failure(fail_at); }
  RandomFailureScope(const RandomFailureScope&) = delete;
  RandomFailureScope& operator=(const RandomFailureScope&) = delete;
  ~RandomFailureScope() { disarm_random_failure(); }
  [[nodiscard]] std::uint64_t draws() const noexcept { return random_draws(); }
};

}  // namespace testing
#endif
}  // namespace ostrel::common
