#include "pq/audit/managed.hpp"

#include "common/saturating.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

constexpr std::chrono::milliseconds kDefaultWait{200};
// A zero interval would turn the worker into a spin over empty cycles.
constexpr std::chrono::milliseconds kShortestWait{1};

using common::saturating_add;

}  // namespace

struct ManagedAuditChain::Inner {
  Inner(Signer signer, std::shared_ptr<AuditSink> s, RetentionPolicy r)
      : retention(r), chain(std::move(signer)), sink(std::move(s)) {}

  const RetentionPolicy retention;
  SignedAuditChain chain;
  const std::shared_ptr<AuditSink> sink;

  // Held for a whole flush cycle, so that cycles never overlap.
  std::mutex flush_mu;

  std::mutex persisted_mu;
  std::uint64_t persisted_through = 0;  // every lower index is in the sink and pruned

  // Taken before the chain's lock whenever both are held.
  mutable std::mutex counters_mu;
  std::uint64_t entries_evicted = 0;
  std::uint64_t sink_failures = 0;
  std::uint64_t last_flush_index = 0;
  bool sink_healthy = true;

  // Appends past the backpressure test that have not reached the chain yet: counted against
  // the limits, so that threads appending at once cannot overshoot them together.
  std::mutex admit_mu;
  std::uint64_t admitted = 0;

  std::mutex wake_mu;
  std::condition_variable wake_cv;
  // Set by a wake-up and taken by the worker's next wait: one that comes while the worker is
  // writing must still cut that wait short, or the entries over the threshold stay resident for
  // a whole interval.
  bool wake_pending = false;
  std::atomic<bool> shutdown{false};

  bool over_threshold(std::uint64_t entries, std::uint64_t bytes) const {
    return (retention.max_entries && entries > *retention.max_entries) ||
           (retention.max_bytes && bytes > *retention.max_bytes);
  }

  Result<void, PqError> admit() {
    const SinkFailurePolicy& policy = retention.on_sink_failure;
    bool healthy = true;
    if (policy.kind == SinkFailurePolicy::Kind::Reject) {
      std::lock_guard lock(counters_mu);
      healthy = sink_healthy;
    }
    std::lock_guard lock(admit_mu);
    if (policy.kind == SinkFailurePolicy::Kind::Reject) {
      if (!healthy) {
        const auto [entries, bytes] = chain.resident_stats();
        // An admitted append is counted as one more entry; its bytes are not known before signing.
        if (over_threshold(saturating_add(entries, admitted), bytes)) {
          return fail(PqError::serialization(
              "audit sink unavailable and buffer over threshold; append rejected (backpressure)"));
        }
      }
    } else if (saturating_add(chain.resident_entries(), admitted) >= policy.buffer_ceiling) {
      return fail(PqError::serialization("audit buffer ceiling " + std::to_string(policy.buffer_ceiling) +
                                         " reached (sink not draining); append rejected"));
    }
    ++admitted;
    return {};
  }

  void release_admission() {
    std::lock_guard lock(admit_mu);
    --admitted;
  }

  void signal() {
    std::lock_guard lock(wake_mu);
    wake_pending = true;
    wake_cv.notify_one();
  }

  Result<std::uint64_t, PqError> run_flush_cycle(bool drain) {
    std::lock_guard cycle(flush_mu);
    const std::uint64_t len = chain.len();
    std::uint64_t persisted;
    {
      std::lock_guard lock(persisted_mu);
      persisted = persisted_through;
    }
    const std::uint64_t flush_to =
        drain ? len : (retention.min_retained >= len ? 0 : len - retention.min_retained);
    if (persisted >= flush_to) return 0;
    auto pending = chain.entries_since(persisted);
    if (!pending) return fail(std::move(pending.error()));
    const std::uint64_t n = std::min<std::uint64_t>(pending->size(), flush_to - persisted);
    if (n == 0) return 0;
    if (auto written = sink->append_segment(std::span<const SignedAuditEntry>(pending->data(), n));
        !written) {
      std::lock_guard lock(counters_mu);
      ++sink_failures;
      sink_healthy = false;
      return fail(std::move(written.error()));
    }
    chain.prune_before(flush_to);
    {
      std::lock_guard lock(persisted_mu);
      persisted_through = flush_to;
    }
    std::lock_guard lock(counters_mu);
    entries_evicted += n;
    sink_healthy = true;
    last_flush_index = flush_to;
    return n;
  }

  // One wait period, ended early by a wake-up, including one sent since the last wait began.
  void wait(std::chrono::nanoseconds period) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Periods of centuries are accepted; the clock's own range is not exceeded.
    const auto deadline = period >= Clock::time_point::max() - now ? Clock::time_point::max() : now + period;
    std::unique_lock lock(wake_mu);
    // Checked under the wake-up lock: a shutdown signalled after this test finds the worker
    // already waiting, so its wake-up is not lost.
    while (!shutdown.load()) {
      if (std::exchange(wake_pending, false)) return;
      const auto step = std::min(deadline, Clock::now() + std::chrono::hours(1));
      wake_cv.wait_until(lock, step);
      if (Clock::now() >= deadline) return;
    }
  }

  void run_worker() {
    const auto period = retention.flush_interval
                            ? std::max<std::chrono::nanoseconds>(*retention.flush_interval, kShortestWait)
                            : std::chrono::nanoseconds(kDefaultWait);
    for (;;) {
      wait(period);
      if (shutdown.load()) break;
      (void)run_flush_cycle(false);  // a failure shows in the counters
    }
    (void)run_flush_cycle(true);
  }
};

Result<std::unique_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::create(Signer signer,
                                                                              std::shared_ptr<AuditSink> sink,
                                                                              RetentionPolicy retention) {
  auto inner = std::make_shared<Inner>(std::move(signer), std::move(sink), retention);
  std::unique_ptr<ManagedAuditChain> managed(new ManagedAuditChain(inner));
  if (retention.needs_worker()) {
    try {
      managed->worker_ = std::thread([inner] { inner->run_worker(); });
    } catch (const std::system_error& e) {
      return fail(PqError::serialization(std::string("failed to spawn thread: ") + e.what()));
    }
  }
  return managed;
}

ManagedAuditChain::~ManagedAuditChain() { close(); }

void ManagedAuditChain::close() {
  std::thread worker;
  {
    std::lock_guard lock(worker_mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    inner_->shutdown.store(true);
    inner_->signal();
    worker.join();
  }
  (void)inner_->run_flush_cycle(true);  // a failure shows in the counters
}

bool ManagedAuditChain::has_worker() const {
  std::lock_guard lock(worker_mu_);
  return worker_.joinable();
}

const SignedAuditChain& ManagedAuditChain::chain() const noexcept { return inner_->chain; }

Result<SignedAuditEntry, PqError> ManagedAuditChain::append(const AuditEntry& entry) {
  if (auto admitted = inner_->admit(); !admitted) return fail(std::move(admitted.error()));
  struct Admission {
    Inner& inner;
    ~Admission() { inner.release_admission(); }
  };
  auto appended = [&] {
    Admission admission{*inner_};
    return inner_->chain.append(entry);
  }();
  if (!appended) return appended;
  const auto [entries, bytes] = inner_->chain.resident_stats();
  if (inner_->over_threshold(entries, bytes)) inner_->signal();
  return appended;
}

Result<std::uint64_t, PqError> ManagedAuditChain::flush() { return inner_->run_flush_cycle(false); }

Result<std::uint64_t, PqError> ManagedAuditChain::drain() { return inner_->run_flush_cycle(true); }

ManagedStats ManagedAuditChain::stats() const {
  const auto [entries, bytes] = inner_->chain.resident_stats();
  std::lock_guard lock(inner_->counters_mu);
  return ManagedStats{
      .entries_appended = inner_->chain.len(),
      .entries_evicted = inner_->entries_evicted,
      .resident_entries = entries,
      .resident_bytes = bytes,
      .sink_failures = inner_->sink_failures,
      .sink_healthy = inner_->sink_healthy,
      .last_flush_index = inner_->last_flush_index,
  };
}

}  // namespace ostrel::pq::audit
