#pragma once
// A signed audit chain with bounded memory: a worker thread writes the oldest entries to a
// durable sink, and only once the sink has them on stable storage prunes them from memory.
// When the sink cannot take them, a backpressure policy either keeps buffering or rejects appends;
// under either, a ceiling bounds the entries held. The sink's content followed by
// export_tail_jsonl() is the whole chain.
//
// Nothing is lost without a trace: a failed sink write is a WARN event, a refused append an ERROR
// event, and a close whose last write fails an ERROR event naming how many entries it could not
// write (target "ostrel_pq::audit").
//
// A chain belongs to the process that created it. A forked child holds a copy without the worker,
// and its locks may have been taken by that worker at the fork; writing the copy would also put
// the parent's entries into the sink a second time. So in a child every operation that would take
// a lock refuses (see usable_here()), and closing or destroying the copy writes nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "pq/audit/chain.hpp"
#include "pq/audit/sink.hpp"
#include "pq/pq_error.hpp"
#include "pq/signer.hpp"

namespace ostrel::pq::audit {

struct SinkFailurePolicy {
  enum class Kind : std::uint8_t {
    Buffer,  // keep appending while the sink fails
    Reject,  // refuse appends while the sink fails and a threshold is exceeded
  };
  Kind kind = Kind::Buffer;
  // Under either kind, appends are refused once this many entries are resident: memory stays
  // bounded even under Reject without a threshold, or with a sink that keeps failing.
  std::uint64_t buffer_ceiling = 1'000'000;
};

struct RetentionPolicy {
  std::optional<std::uint64_t> max_entries;  // resident entries that wake the worker early
  std::optional<std::uint64_t> max_bytes;    // resident size estimate that wakes the worker early
  std::optional<std::chrono::nanoseconds> flush_interval;
  std::uint64_t min_retained = 256;  // newest entries an ordinary flush leaves in memory
  SinkFailurePolicy on_sink_failure;

  bool needs_worker() const noexcept { return max_entries || max_bytes || flush_interval; }
};

struct ManagedStats {
  std::uint64_t entries_appended = 0;
  std::uint64_t entries_evicted = 0;
  std::uint64_t resident_entries = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t sink_failures = 0;
  bool sink_healthy = true;
  std::uint64_t last_flush_index = 0;
};

// Entries a close could not write: they stay in memory, and are lost with the chain.
struct UnwrittenEntries {
  std::uint64_t entries = 0;
  PqError error;
};

class ManagedAuditChain {
 public:
  // Called, on the closing thread, whenever a close leaves entries unwritten (besides the ERROR
  // event): for an owner that must also tell someone no collector may be listening to.
  using UnwrittenReport = std::function<void(const UnwrittenEntries&)>;

  // Starts the worker when a threshold or an interval is set. Serialization
  // "failed to spawn thread: {}" when the system refuses the thread.
  static common::Result<std::unique_ptr<ManagedAuditChain>, PqError> create(
      Signer signer, std::shared_ptr<AuditSink> sink, RetentionPolicy retention,
      UnwrittenReport report_unwritten = {});

  // close(): nothing appended is given up without one last attempt to write it.
  ~ManagedAuditChain();
  ManagedAuditChain(const ManagedAuditChain&) = delete;
  ManagedAuditChain& operator=(const ManagedAuditChain&) = delete;

  // Backpressure first (before any signing), then the chain's append; wakes the worker when
  // the resident window is over a threshold.
  common::Result<SignedAuditEntry, PqError> append(const AuditEntry& entry);
  // One flush cycle on the calling thread, after any cycle in progress: writes and prunes all
  // but the newest min_retained entries (flush) or all of them (drain). Entries written.
  common::Result<std::uint64_t, PqError> flush();
  common::Result<std::uint64_t, PqError> drain();
  common::Result<ManagedStats, PqError> stats() const;

  // Stops the worker, which drains on its way out, then drains once more for whatever was
  // appended meanwhile (or for the first time, without a worker). The chain stays usable, with
  // flush and drain left to the owner. A second call only drains. Fails with what is left
  // unwritten when that last write fails. In a forked child: writes nothing and succeeds.
  common::Result<void, UnwrittenEntries> close();

  // Serialization "managed audit chain belongs to the process that created it; a forked child
  // must create its own" in a forked child, where append, flush, drain and stats refuse with it.
  // Check it before reading chain(), whose lock the parent's worker may have held at the fork.
  common::Result<void, PqError> usable_here() const;

  const SignedAuditChain& chain() const noexcept;
  common::Result<std::string, PqError> export_tail_jsonl() const {
    return chain().export_jsonl();
  }

 private:
  struct Inner;
  explicit ManagedAuditChain(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
  std::mutex worker_mu_;
  std::thread worker_;
};

}  // namespace ostrel::pq::audit
