#include "pq/audit/managed.hpp"

#include "common/saturating.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/fork.hpp"
#include "common/log.hpp"

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

namespace log = common::log;

constexpr std::string_view kLogTarget = "ostrel_pq::audit";
constexpr std::string_view kLogFile = "pq/src/audit";

PqError forked_away() {
  return PqError::serialization(
      "managed audit chain belongs to the process that created it; a forked child must create its own");
}

constexpr std::chrono::milliseconds kDefaultWait{200};
// A zero interval would turn the worker into a spin over empty cycles.
constexpr std::chrono::milliseconds kShortestWait{1};

using common::saturating_add;

}  // namespace

struct ManagedAuditChain::Inner {
  Inner(Signer signer, std::shared_ptr<AuditSink> s, RetentionPolicy r, UnwrittenReport report)
      : retention(r), chain(std::move(signer)), sink(std::move(s)), report_unwritten(std::move(report)) {}

  const std::uint64_t generation = common::fork_generation();
  const RetentionPolicy retention;
  SignedAuditChain chain;
  const std::shared_ptr<AuditSink> sink;
  const UnwrittenReport report_unwritten;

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

  // The chain's length at the last close that reported entries unwritten.
  std::atomic<std::uint64_t> reported_through{UINT64_MAX};

  bool over_threshold(std::uint64_t entries, std::uint64_t bytes) const {
    return (retention.max_entries && entries > *retention.max_entries) ||
           (retention.max_bytes && bytes > *retention.max_bytes);
  }

  bool forked_away() const noexcept { return common::fork_generation() != generation; }

  Result<void, PqError> admit() {
    const SinkFailurePolicy& policy = retention.on_sink_failure;
    bool healthy = true;
    if (policy.kind == SinkFailurePolicy::Kind::Reject) {
      std::lock_guard lock(counters_mu);
      healthy = sink_healthy;
    }
    std::uint64_t held;
    std::uint64_t bytes;
    bool backpressure;
    {
      std::lock_guard lock(admit_mu);
      const auto resident = chain.resident_stats();
      // An admitted append is counted as one more entry; its bytes are not known before signing.
      held = saturating_add(resident.first, admitted);
      bytes = resident.second;
      backpressure = policy.kind == SinkFailurePolicy::Kind::Reject && !healthy && over_threshold(held, bytes);
      if (!backpressure && held < policy.buffer_ceiling) {
        ++admitted;
        return {};
      }
    }
    // Reported after the lock is let go: a collector may take its time.
    if (backpressure) {
      log_rejected("audit entry rejected: sink unavailable and buffer over threshold", held, bytes);
      return fail(PqError::serialization(
          "audit sink unavailable and buffer over threshold; append rejected (backpressure)"));
    }
    log_rejected("audit entry rejected: buffer ceiling reached", held, bytes);
    return fail(PqError::serialization("audit buffer ceiling " + std::to_string(policy.buffer_ceiling) +
                                       " reached (sink not draining); append rejected"));
  }

  void log_rejected(std::string_view message, std::uint64_t entries, std::uint64_t bytes) const {
    if (!log::enabled(log::Level::Error)) return;
    log::emit(log::Level::Error, kLogTarget, kLogFile, message,
              {{"resident_entries", entries},
               {"resident_bytes", bytes},
               {"buffer_ceiling", retention.on_sink_failure.buffer_ceiling}});
  }

  // Every failed write, not only the first of a run: the error may change (a full disk, then a
  // missing directory), and the count says how long the sink has been failing.
  void log_write_failed(const PqError& error, std::uint64_t pending, std::uint64_t failures) const {
    if (!log::enabled(log::Level::Warn)) return;
    const std::string text = error.display();
    log::emit(log::Level::Warn, kLogTarget, kLogFile, "audit sink write failed, entries kept in memory",
              {{"error", std::string_view(text)}, {"pending", pending}, {"sink_failures", failures}});
  }

  void log_recovered(std::uint64_t failures) const {
    if (!log::enabled(log::Level::Info)) return;
    log::emit(log::Level::Info, kLogTarget, kLogFile, "audit sink writes again", {{"sink_failures", failures}});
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
      std::uint64_t failures;
      {
        std::lock_guard lock(counters_mu);
        failures = ++sink_failures;
        sink_healthy = false;
      }
      // The event goes out with no lock of ours held: a collector may take its time.
      log_write_failed(written.error(), len - persisted, failures);
      return fail(std::move(written.error()));
    }
    chain.prune_before(flush_to);
    {
      std::lock_guard lock(persisted_mu);
      persisted_through = flush_to;
    }
    bool recovered;
    std::uint64_t failures;
    {
      std::lock_guard lock(counters_mu);
      entries_evicted += n;
      recovered = !std::exchange(sink_healthy, true);
      failures = sink_failures;
      last_flush_index = flush_to;
    }
    if (recovered) log_recovered(failures);
    return n;
  }

  // The last write of a close. Its failure is reported here, whoever closes: the entries left
  // are lost once the chain goes, and the counters go with it. Reported once: a close that
  // finds the same entries still unwritten (the destruction after a close at exit) says nothing
  // new.
  Result<void, UnwrittenEntries> final_drain() {
    auto drained = run_flush_cycle(true);
    if (drained) return {};
    const std::uint64_t unwritten = chain.resident_entries();
    UnwrittenEntries lost{unwritten, std::move(drained.error())};
    const std::uint64_t len = chain.len();
    if (reported_through.exchange(len) == len) return fail(std::move(lost));
    if (log::enabled(log::Level::Error)) {
      const std::string text = lost.error.display();
      log::emit(log::Level::Error, kLogTarget, kLogFile, "audit chain closed with entries not written",
                {{"unwritten", unwritten}, {"error", std::string_view(text)}});
    }
    if (report_unwritten) report_unwritten(lost);
    return fail(std::move(lost));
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
      (void)run_flush_cycle(false);  // a failure shows in the counters and the log
    }
    // A failure here is reported by the close that stopped the worker, which drains again.
    (void)run_flush_cycle(true);
  }
};

Result<std::unique_ptr<ManagedAuditChain>, PqError> ManagedAuditChain::create(Signer signer,
                                                                              std::shared_ptr<AuditSink> sink,
                                                                              RetentionPolicy retention,
                                                                              UnwrittenReport report_unwritten) {
  auto inner =
      std::make_shared<Inner>(std::move(signer), std::move(sink), retention, std::move(report_unwritten));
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

ManagedAuditChain::~ManagedAuditChain() { (void)close(); }

Result<void, UnwrittenEntries> ManagedAuditChain::close() {
  if (inner_->forked_away()) {
    // The worker is not in this process, so it cannot be joined; its handle only says so, and
    // the lock around it may be held by a thread of the parent. The entries are the parent's to
    // write. The shared state stays allocated (the worker's copy of it is never released here).
    if (worker_.joinable()) worker_.detach();
    return {};
  }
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
  return inner_->final_drain();
}

Result<void, PqError> ManagedAuditChain::usable_here() const {
  if (inner_->forked_away()) return fail(forked_away());
  return {};
}

const SignedAuditChain& ManagedAuditChain::chain() const noexcept { return inner_->chain; }

Result<SignedAuditEntry, PqError> ManagedAuditChain::append(const AuditEntry& entry) {
  if (inner_->forked_away()) return fail(forked_away());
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

Result<std::uint64_t, PqError> ManagedAuditChain::flush() {
  if (inner_->forked_away()) return fail(forked_away());
  return inner_->run_flush_cycle(false);
}

Result<std::uint64_t, PqError> ManagedAuditChain::drain() {
  if (inner_->forked_away()) return fail(forked_away());
  return inner_->run_flush_cycle(true);
}

Result<ManagedStats, PqError> ManagedAuditChain::stats() const {
  if (inner_->forked_away()) return fail(forked_away());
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
