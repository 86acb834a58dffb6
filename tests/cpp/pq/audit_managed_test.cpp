/*
 * Tests ManagedAuditChain, which pairs a SignedAuditChain with an AuditSink: flush and drain write
 * the oldest resident entries to the sink and then evict them. A worker thread, absent under the
 * default settings, does the same when a threshold is crossed or its interval ends.
 * RetentionPolicy decides how many newest entries stay resident, when appends are refused while
 * the sink fails, and a hard buffer ceiling. Test sinks that fail on demand or block mid-write
 * expose failure, recovery and worker timing. Stats, captured log events and check_jsonl over the
 * stored bytes plus the exported tail confirm that nothing is lost or reordered. The FileAuditSink
 * tests cover non-regular files, links, rotation, partial writes and forked children.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_with_deadline.hpp"
#include "log_capture.hpp"
#include "pq/audit/log_check.hpp"
#include "pq/audit/managed.hpp"
#include "pq/audit/sink.hpp"
#include "pq/audit/verify.hpp"
#include "pq/audit_support.hpp"
#include "support/audit_reference.hpp"

namespace ostrel::pq::audit {
namespace {

namespace fs = std::filesystem;
using testing::audit_entry;
using testing::in_child_with_deadline;
using testing::error_text;
using testing::shared_keypair;

class TempDir {
 public:
  // Creates a fresh, uniquely named directory under the system temp directory; the destructor
  // removes it with everything inside.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-audit-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  // A missing file yields the empty string, because the failed stream inserts nothing.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sink whose writes fail while told to, keeping what it accepted.
class SwitchableSink final : public AuditSink {
 public:
  // While this is set, each non-empty write is counted but refused, and its entries are not kept
  // in text.
  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};
  // The JSONL of every accepted write, in write order; tests check it together with the exported
  // tail.
  std::string text;
  common::Result<void, PqError> append_segment(std::span<const SignedAuditEntry> entries) override {
    // An empty segment succeeds without counting as a write.
    if (entries.empty()) return {};
    ++writes;
    if (failing) return common::fail(PqError::serialization("audit sink write: injected"));
    text += *export_jsonl(entries);
    return {};
  }
};

// A sink whose first write waits until the test lets it finish.
class HeldSink final : public AuditSink {
 public:
  std::atomic<int> writes{0};
  std::string text;
  // Waits up to 10 seconds for a write to begin; false means no write began.
  bool wait_until_writing() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writing_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Each write signals writing_ and then blocks until release(). released_ is never cleared, so
  // every write after the release passes straight through.
  common::Result<void, PqError> append_segment(std::span<const SignedAuditEntry> entries) override {
    if (entries.empty()) return {};
    {
      std::unique_lock lock(mu_);
      writing_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    ++writes;
    text += *export_jsonl(entries);
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool released_ = false;
};

// The threads of this process, as the kernel counts them.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the "Threads:" label. -1 means the label was not found.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The default retention settings with the changes a test makes.
template <class F>
RetentionPolicy with(F change) {
  RetentionPolicy r;
  change(r);
  return r;
}

// Builds the chain from the shared keypair and throws on a creation error, so each test can use
// the result directly.
std::unique_ptr<ManagedAuditChain> managed(std::shared_ptr<AuditSink> sink, RetentionPolicy retention,
                                           bool hybrid = false) {
  auto m =
      ManagedAuditChain::create(Signer::from_keypair(shared_keypair(), hybrid), std::move(sink), retention);
  if (!m) throw std::runtime_error(m.error().display());
  return std::move(*m);
}

// The sink's bytes followed by the tail verify as one chain of `n` entries, also as segments.
void expect_whole_chain(const std::string& stored, const ManagedAuditChain& m, std::uint64_t n,
                        bool hybrid = false) {
  // The tail is whatever is still resident. check_jsonl reads the concatenation as one chain from
  // index 0, and check_jsonl_segments checks each piece and the boundary between them, so both
  // must count n.
  const std::string tail = *m.export_tail_jsonl();
  auto whole = check_jsonl(stored + tail, shared_keypair().public_keys(), hybrid);
  ASSERT_TRUE(whole) << whole.error().error.display() << whole.error().message;
  EXPECT_EQ(*whole, n);
  const std::string_view segments[] = {stored, tail};
  auto pieces = check_jsonl_segments(segments, shared_keypair().public_keys(), hybrid);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, n);
}

void append_n(ManagedAuditChain& m, int n) {
  // A failing ASSERT returns only from this helper, and the index that failed is printed.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(m.append(audit_entry())) << i;
}

// Without a worker, nothing is written until flush or drain. flush writes all but the newest
// min_retained entries: 3 appended with 4 kept writes 0, and 10 appended writes 6, moving
// base_index to 6. drain writes every resident entry, so a second drain has nothing left.
TEST(ManagedAuditChain, WithoutWorkerEntriesStayUntilFlushOrDrain) {
  TempDir dir;
  auto sink = std::make_shared<FileAuditSink>((dir / "audit.jsonl").string());
  const int threads = thread_count();
  auto m = managed(sink, with([](RetentionPolicy& r) { r.min_retained = 4; }));
  EXPECT_EQ(thread_count(), threads);  // no worker
  append_n(*m, 3);
  EXPECT_EQ(m->flush().value(), 0u);  // len <= min_retained
  EXPECT_FALSE(fs::exists(dir / "audit.jsonl"));
  append_n(*m, 7);
  EXPECT_EQ(m->flush().value(), 6u);
  EXPECT_EQ(m->chain().base_index(), 6u);
  EXPECT_EQ(m->chain().resident_entries(), 4u);
  EXPECT_EQ(m->drain().value(), 4u);
  EXPECT_EQ(m->drain().value(), 0u);
  // After the drain, every appended entry has been evicted, and last_flush_index is 10, the count
  // of entries written.
  const ManagedStats s = m->stats().value();
  EXPECT_EQ(s.entries_appended, 10u);
  EXPECT_EQ(s.entries_evicted, 10u);
  EXPECT_EQ(s.resident_entries, 0u);
  EXPECT_EQ(s.resident_bytes, 0u);
  EXPECT_EQ(s.last_flush_index, 10u);
  EXPECT_TRUE(s.sink_healthy);
  EXPECT_EQ(m->chain().anchor_hash(), m->chain().head_hash());
  expect_whole_chain(read_file(dir / "audit.jsonl"), *m, 10);
  // New files are created with 0666 as the umask allows.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask is read by setting it to 0 and restoring it at once, since it can only be read that
  // way.
  EXPECT_EQ(fs::status(dir / "audit.jsonl").permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(ManagedAuditChain, DroppingWritesEverythingWithOrWithoutAWorker) {
  // Destroying the chain writes all resident entries. With a one-hour interval the worker never
  // fires during the test, so all five entries reach the file only through destruction.
  for (bool worker : {false, true}) {
    TempDir dir;
    const auto path = dir / "audit.jsonl";
    RetentionPolicy retention;
    if (worker) retention.flush_interval = std::chrono::hours(1);
    const int threads = thread_count();
    auto m = managed(std::make_shared<FileAuditSink>(path.string()), retention);
    // An interval starts exactly one extra thread, and the default settings start none.
    EXPECT_EQ(thread_count(), threads + (worker ? 1 : 0));
    append_n(*m, 5);
    m.reset();
    auto n = check_jsonl(read_file(path), shared_keypair().public_keys(), false);
    ASSERT_TRUE(n) << worker;
    EXPECT_EQ(*n, 5u) << worker;
  }
}

// max_entries 10 wakes the worker, but min_retained 20 limits what it may write: nothing after 15
// appends, and at most 5 after 25.
TEST(ManagedAuditChain, WorkerWakesOnThresholdButKeepsMinRetained) {
  auto sink = std::make_shared<SwitchableSink>();
  auto m = managed(sink, with([](RetentionPolicy& r) {
                     r.max_entries = 10;
                     r.flush_interval = std::chrono::hours(1);
                     r.min_retained = 20;
                   }));
  append_n(*m, 15);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->writes.load(), 0);  // woken, but nothing beyond the newest 20
  append_n(*m, 10);
  // Woken by the appends over the threshold, it writes no more than all but the newest 20. (The
  // look below may come between two of its cycles, so how far it has got is open.)
  for (int i = 0; i < 300 && m->stats().value().last_flush_index == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ManagedStats s = m->stats().value();
  EXPECT_GE(s.last_flush_index, 1u);
  EXPECT_LE(s.last_flush_index, 5u);
  EXPECT_GE(s.resident_entries, 20u);
  // A wake-up by the last appends may still have a cycle of the worker finish between that look
  // and the drain: the drain writes whatever the worker has not, and the worker never writes any
  // of the newest 20.
  const std::uint64_t drained = m->drain().value();
  // What the drain writes plus what was already evicted is 25. So the drain writes at most 25
  // minus the evicted count seen in the earlier look, and at least the 20 newest entries the
  // worker may not touch.
  EXPECT_LE(drained, 25 - s.entries_evicted);
  EXPECT_GE(drained, 20u);
  EXPECT_EQ(m->stats().value().entries_evicted, 25u);
  expect_whole_chain(sink->text, *m, 25);
}

// The first write is held, and five more appends cross max_entries 4 again while it is blocked. If
// that wake-up were lost, the next cycle would wait the full hour. Two writes in total show the
// second batch went out in a single cycle.
TEST(ManagedAuditChain, AWakeUpWhileTheWorkerWritesIsKept) {
  auto sink = std::make_shared<HeldSink>();
  auto m = managed(sink, with([](RetentionPolicy& r) {
                     r.max_entries = 4;
                     r.flush_interval = std::chrono::hours(1);
                     r.min_retained = 0;
                   }));
  append_n(*m, 5);  // over the threshold: the worker starts a cycle and is held in its write
  const bool writing = sink->wait_until_writing();
  // The sink is released before asserting, so a failed wait does not leave the worker blocked when
  // the chain is destroyed.
  if (!writing) sink->release();
  ASSERT_TRUE(writing) << "the worker missed the wake-up";
  append_n(*m, 5);  // over the threshold again while it writes
  sink->release();
  // The second wake-up ends the worker's next wait at once instead of an hour later.
  for (int i = 0; i < 1000 && m->stats().value().entries_evicted < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m->stats().value().entries_evicted, 10u);
  EXPECT_EQ(sink->writes.load(), 2);
  expect_whole_chain(sink->text, *m, 10);
}

// Each failed flush or drain adds one sink failure and marks the sink unhealthy, but evicts
// nothing. The next successful flush writes all five resident entries and marks the sink healthy
// again, while the failure count stays at 2.
TEST(ManagedAuditChain, FailingSinkKeepsEverythingAndReportsIt) {
  auto sink = std::make_shared<SwitchableSink>();
  auto m = managed(sink, with([](RetentionPolicy& r) { r.min_retained = 0; }));
  append_n(*m, 3);
  sink->failing = true;
  EXPECT_EQ(error_text(m->flush()), "serialization error: audit sink write: injected");
  EXPECT_EQ(error_text(m->drain()), "serialization error: audit sink write: injected");
  ManagedStats s = m->stats().value();
  EXPECT_EQ(s.sink_failures, 2u);
  EXPECT_FALSE(s.sink_healthy);
  EXPECT_EQ(s.resident_entries, 3u);
  EXPECT_EQ(s.entries_evicted, 0u);
  sink->failing = false;
  append_n(*m, 2);
  EXPECT_EQ(m->flush().value(), 5u);
  s = m->stats().value();
  EXPECT_TRUE(s.sink_healthy);
  EXPECT_EQ(s.sink_failures, 2u);
  expect_whole_chain(sink->text, *m, 5);
}

TEST(ManagedAuditChain, BackpressurePolicies) {
  const std::string rejected =
      "serialization error: audit sink unavailable and buffer over threshold; append rejected (backpressure)";
  {
    // With Reject, an append is refused only while the sink has failed and more than max_entries
    // entries are resident. Six resident over a threshold of 5 blocks the seventh; a successful
    // flush lifts the refusal.
    auto sink = std::make_shared<SwitchableSink>();
    auto m = managed(sink, with([](RetentionPolicy& r) {
                       r.max_entries = 5;
                       r.flush_interval = std::chrono::hours(1);
                       r.min_retained = 0;
                       r.on_sink_failure.kind = SinkFailurePolicy::Kind::Reject;
                     }));
    sink->failing = true;
    append_n(*m, 3);  // a healthy sink never rejects
    EXPECT_FALSE(m->flush());
    append_n(*m, 3);  // accepted while at most 5 are resident
    EXPECT_EQ(m->chain().resident_entries(), 6u);
    EXPECT_EQ(error_text(m->append(audit_entry())), rejected);
    EXPECT_EQ(m->chain().len(), 6u);
    sink->failing = false;
    EXPECT_EQ(m->flush().value(), 6u);
    EXPECT_TRUE(m->append(audit_entry()));
  }
  {
    auto sink = std::make_shared<SwitchableSink>();
    auto m = managed(sink, with([](RetentionPolicy& r) {
                       r.flush_interval = std::chrono::hours(1);
                       r.on_sink_failure.kind = SinkFailurePolicy::Kind::Reject;
                     }));
    sink->failing = true;
    append_n(*m, 3);
    // The failed drain marks the sink unhealthy before the next three appends.
    EXPECT_FALSE(m->drain());
    append_n(*m, 3);  // no threshold: never rejected
  }
  {
    auto sink = std::make_shared<SwitchableSink>();
    // The buffer ceiling applies under the default policy and with a healthy sink that has simply
    // not been drained: the fifth append is refused until a drain empties the buffer.
    auto m = managed(sink, with([](RetentionPolicy& r) { r.on_sink_failure.buffer_ceiling = 4; }));
    append_n(*m, 4);
    EXPECT_EQ(error_text(m->append(audit_entry())),
              "serialization error: audit buffer ceiling 4 reached (sink not draining); append rejected");
    EXPECT_EQ(m->drain().value(), 4u);
    EXPECT_TRUE(m->append(audit_entry()));
  }
}

// Four threads attempt 24 appends against a ceiling of 10. Exactly 10 must succeed, so the ceiling
// check and the append cannot interleave between threads.
TEST(ManagedAuditChain, BufferCeilingHoldsUnderConcurrentAppends) {
  auto m = managed(std::make_shared<SwitchableSink>(),
                   with([](RetentionPolicy& r) { r.on_sink_failure.buffer_ceiling = 10; }));
  std::atomic<int> accepted{0};
  {
    // The jthreads join when this block ends, before the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 6; ++i) accepted += m->append(audit_entry()).has_value();
      });
    }
  }
  EXPECT_EQ(accepted.load(), 10);
  EXPECT_EQ(m->chain().resident_entries(), 10u);
}

TEST(ManagedAuditChain, RejectHoldsTheBufferCeilingWithoutAThreshold) {
  auto sink = std::make_shared<SwitchableSink>();
  auto m = managed(sink, with([](RetentionPolicy& r) {
                     // Both fields are set and max_entries is left alone: the ceiling alone
                     // refuses the fifth append.
                     r.on_sink_failure = {SinkFailurePolicy::Kind::Reject, 4};
                   }));
  sink->failing = true;
  append_n(*m, 4);
  EXPECT_FALSE(m->drain());
  EXPECT_EQ(error_text(m->append(audit_entry())),
            "serialization error: audit buffer ceiling 4 reached (sink not draining); append rejected");
  EXPECT_EQ(m->chain().resident_entries(), 4u);
  sink->failing = false;
  EXPECT_EQ(m->drain().value(), 4u);
  EXPECT_TRUE(m->append(audit_entry()));
  // Pins the default ceiling so that a change to it is noticed.
  EXPECT_EQ(RetentionPolicy{}.on_sink_failure.buffer_ceiling, 1'000'000u);
}

const common::log::OwnedEvent* find_event(const std::vector<common::log::OwnedEvent>& events,
                                          std::string_view message) {
  // Returns the first captured event whose message matches exactly, or null.
  for (const auto& e : events) {
    if (e.message == message) return &e;
  }
  return nullptr;
}

std::string field_text(const common::log::OwnedEvent* e, std::string_view name) {
  // Placeholder strings for a missing event or field make a failing EXPECT_EQ show what was absent
  // instead of dereferencing null.
  if (e == nullptr) return "<no event>";
  const auto* f = e->field(name);
  return f == nullptr ? "<no field>" : f->text();
}

TEST(ManagedAuditChain, LostAndRefusedEntriesAreLogged) {
  using common::log::Level;
  common::log::ScopedCapture capture;
  {
    // The worker wakes at the threshold and may try the failing sink first: either way the first
    // failure is reported with the entries it kept.
    auto sink = std::make_shared<SwitchableSink>();
    auto m = managed(sink, with([](RetentionPolicy& r) {
                       r.max_entries = 2;
                       r.min_retained = 0;
                       r.on_sink_failure.kind = SinkFailurePolicy::Kind::Reject;
                     }));
    sink->failing = true;
    append_n(*m, 3);
    EXPECT_FALSE(m->drain());
    auto events = capture.collector().take();
    // The warning carries the error text, the number of entries kept (all 3) and the running
    // failure count.
    const auto* failed = find_event(events, "audit sink write failed, entries kept in memory");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->level, Level::Warn);
    EXPECT_EQ(failed->target, "ostrel_pq::audit");
    EXPECT_EQ(failed->file, "pq/src/audit");
    EXPECT_EQ(field_text(failed, "error"), "serialization error: audit sink write: injected");
    EXPECT_EQ(field_text(failed, "pending"), "3");
    EXPECT_EQ(field_text(failed, "sink_failures"), "1");

    EXPECT_FALSE(m->append(audit_entry()));  // 3 resident, over the threshold of 2
    events = capture.collector().take();
    const auto* backpressure =
        find_event(events, "audit entry rejected: sink unavailable and buffer over threshold");
    ASSERT_NE(backpressure, nullptr);
    EXPECT_EQ(backpressure->level, Level::Error);
    EXPECT_EQ(field_text(backpressure, "resident_entries"), "3");

    sink->failing = false;
    (void)m->drain();
    m.reset();
    events = capture.collector().take();
    const auto* recovered = find_event(events, "audit sink writes again");
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(recovered->level, Level::Info);
  }

  auto sink = std::make_shared<SwitchableSink>();
  std::vector<UnwrittenEntries> reported;
  // The callback given to create receives a report of the entries left unwritten at close.
  auto made = ManagedAuditChain::create(Signer::from_keypair(shared_keypair(), false), sink,
                                        with([](RetentionPolicy& r) { r.on_sink_failure.buffer_ceiling = 5; }),
                                        [&](const UnwrittenEntries& lost) { reported.push_back(lost); });
  ASSERT_TRUE(made);
  auto m = std::move(*made);
  append_n(*m, 5);
  // The sixth append meets the ceiling of 5 and is refused with an Error-level event.
  EXPECT_FALSE(m->append(audit_entry()));
  auto events = capture.collector().take();
  const auto* ceiling = find_event(events, "audit entry rejected: buffer ceiling reached");
  ASSERT_NE(ceiling, nullptr);
  EXPECT_EQ(ceiling->level, Level::Error);
  EXPECT_EQ(field_text(ceiling, "buffer_ceiling"), "5");
  EXPECT_EQ(field_text(ceiling, "resident_entries"), "5");

  // The last write at close fails: how many entries are lost is said on both channels.
  sink->failing = true;
  // close returns an error carrying the unwritten count (5), and the callback receives the same
  // report exactly once.
  const auto closed = m->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().entries, 5u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].entries, 5u);
  EXPECT_EQ(reported[0].error.display(), "serialization error: audit sink write: injected");
  events = capture.collector().take();
  const auto* lost = find_event(events, "audit chain closed with entries not written");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->level, Level::Error);
  EXPECT_EQ(lost->target, "ostrel_pq::audit");
  EXPECT_EQ(field_text(lost, "unwritten"), "5");
  EXPECT_EQ(field_text(lost, "error"), "serialization error: audit sink write: injected");

  // A close that writes everything reports nothing.
  sink->failing = false;
  // A later close that writes everything fires no callback and logs no loss, and destruction adds
  // nothing either.
  EXPECT_TRUE(m->close());
  m.reset();
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_EQ(find_event(capture.collector().take(), "audit chain closed with entries not written"), nullptr);
}

// Waits for the child `pid` for up to `deadline`, killing it then: its exit status, or -1 when it
// hung.
int wait_child(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Returns the exit code for a normal exit, otherwise 128 plus the terminating signal, as
    // shells report it.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Forks while the worker writes and another thread appends, so that the parent's threads hold the
// chain's locks at some of the forks. The child's copy refuses every operation at once and
// goes without waiting for the worker it does not have; the parent is unaffected.
TEST(ManagedAuditChain, AForkedChildRefusesTheCopyInsteadOfHanging) {
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  auto m = managed(std::make_shared<FileAuditSink>(path.string()), with([](RetentionPolicy& r) {
                     r.max_entries = 1;
                     r.min_retained = 0;
                     // A threshold of one and a 200 µs interval keep the worker writing almost
                     // constantly, so many forks land in the middle of a write.
                     r.flush_interval = std::chrono::microseconds(200);
                   }));
  std::atomic<bool> stop{false};
  // A second thread appends nonstop, so locks are also held by appends at some forks.
  std::jthread appender([&] {
    while (!stop) (void)m->append(audit_entry());
  });
  const std::string refused =
      "serialization error: managed audit chain belongs to the process that created it; a forked child "
      "must create its own";
  int hung = 0;
  int failed = 0;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, every call must return the refusal immediately. The exit code names the last
    // check that failed, since later failures overwrite earlier codes.
    if (pid == 0) {
      int code = 0;
      if (error_text(m->drain()) != refused) code = 1;
      if (error_text(m->flush()) != refused) code = 2;
      if (error_text(m->append(audit_entry())) != refused) code = 3;
      if (error_text(m->stats()) != refused) code = 4;
      // close succeeds in the child, and reset must not wait for a worker thread that the child
      // does not have.
      if (!m->close()) code = 5;
      // Destruction here must return rather than hang; _exit then ends the child without running
      // the process's exit handlers.
      m.reset();
      ::_exit(code);
    }
    // -1 counts a hang, and any positive status, a death by signal included, counts a failure.
    const int status = wait_child(pid, std::chrono::seconds(10));
    hung += status == -1;
    failed += status > 0;
  }
  stop = true;
  appender.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  // n is read after the appender has stopped, so it counts every entry appended. close writes all
  // resident entries, so the file must hold exactly n.
  const std::uint64_t n = m->chain().len();
  EXPECT_TRUE(m->close());
  auto written = check_jsonl(read_file(path), shared_keypair().public_keys(), false);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, n);  // the children wrote nothing of their own
}

TEST(FileAuditSink, MissingDirectoryThenRecovery) {
  TempDir dir;
  const auto path = dir / "later" / "audit.jsonl";
  auto m = managed(std::make_shared<FileAuditSink>(path.string()),
                   with([](RetentionPolicy& r) { r.min_retained = 0; }));
  append_n(*m, 3);
  // A missing parent directory makes the open fail. The three entries stay resident, and the first
  // flush after the directory exists writes all four.
  EXPECT_EQ(error_text(m->flush()), "serialization error: audit sink open: No such file or directory");
  EXPECT_EQ(m->stats().value().sink_failures, 1u);
  EXPECT_FALSE(m->stats().value().sink_healthy);
  EXPECT_EQ(m->chain().resident_entries(), 3u);
  fs::create_directory(dir / "later");
  append_n(*m, 1);
  EXPECT_EQ(m->flush().value(), 4u);
  EXPECT_TRUE(m->stats().value().sink_healthy);
  expect_whole_chain(read_file(path), *m, 4);
  // A path through a regular file fails to open even for a privileged process.
  auto blocked = managed(std::make_shared<FileAuditSink>((dir / "later" / "audit.jsonl" / "x").string()), {});
  append_n(*blocked, 1);
  EXPECT_EQ(error_text(blocked->drain()), "serialization error: audit sink open: Not a directory");
  const auto entries = *parse_jsonl(read_file(path));
  // A path with an embedded NUL is refused with its own message, because a C path would be cut
  // short at the NUL.
  EXPECT_EQ(error_text(FileAuditSink(std::string("a\0b", 3)).append_segment(entries)),
            "serialization error: audit sink open: path contains a NUL byte");
}

// Each case puts something other than a regular file at the path after entries exist. The flush
// must fail with the given reason, without blocking and without writing through, and must lose
// nothing.
TEST(FileAuditSink, OnlyARegularFileAtThePathIsWrittenAndNothingBlocks) {
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  const auto real = dir / "real.jsonl";
  std::ofstream(real) << "kept\n";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  // The descriptor is shared with the lambdas. It stays -1 unless the FIFO-with-reader case opened
  // it, and it is closed before the path is removed.
  int reader = -1;
  const Case cases[] = {
      // Opening a FIFO for writing waits for a reader unless told not to.
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "No such device or address"},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a regular file"},
      {"symbolic link to a regular file", [&] { fs::create_symlink(real, path); },
       "Too many levels of symbolic links"},
      {"directory", [&] { fs::create_directory(path); }, "Is a directory"},
      {"character device",
       [&] {
         // GTEST_SKIP returns only from this lambda, so the caller checks IsSkipped before going
         // on.
         if (::geteuid() != 0) GTEST_SKIP() << "creating a device node needs privilege";
         ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_child_with_deadline([&] {
      auto m = managed(std::make_shared<FileAuditSink>(path.string()),
                       with([](RetentionPolicy& r) { r.min_retained = 0; }));
      append_n(*m, 2);
      c.plant();
      if (::testing::Test::IsSkipped()) return;
      EXPECT_EQ(error_text(m->flush()), "serialization error: audit sink open: " + c.reason);
      EXPECT_EQ(m->stats().value().sink_failures, 1u);
      EXPECT_EQ(m->chain().resident_entries(), 2u);
      // The link case must not have written through to real.jsonl.
      EXPECT_EQ(read_file(real), "kept\n");
      // Nothing was lost: once the path names a file again, every entry is written.
      if (reader >= 0) ::close(reader);
      fs::remove(path);
      EXPECT_EQ(m->flush().value(), 2u);
      expect_whole_chain(read_file(path), *m, 2);
    });
    // Clears whatever the case planted or wrote, so the next case starts with nothing at the path.
    fs::remove_all(path);
  }
}

// After one good write, the file is replaced by a link to another file. The next flush must refuse
// the link and leave its target as it was. Once the link is gone, a new file is started, and the
// first file's bytes followed by it form the chain of three.
TEST(FileAuditSink, ALinkPlantedBetweenWritesDoesNotRedirectTheLog) {
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  const auto victim = dir / "victim";
  std::ofstream(victim) << "victim\n";
  auto m = managed(std::make_shared<FileAuditSink>(path.string()),
                   with([](RetentionPolicy& r) { r.min_retained = 0; }));
  append_n(*m, 1);
  ASSERT_EQ(m->flush().value(), 1u);
  const std::string first = read_file(path);
  fs::remove(path);
  fs::create_symlink(victim, path);
  append_n(*m, 2);
  EXPECT_EQ(error_text(m->flush()),
            "serialization error: audit sink open: Too many levels of symbolic links");
  EXPECT_EQ(read_file(victim), "victim\n");
  EXPECT_EQ(m->stats().value().sink_failures, 1u);
  EXPECT_EQ(m->chain().resident_entries(), 2u);
  fs::remove(path);
  EXPECT_EQ(m->flush().value(), 2u);
  expect_whole_chain(first + read_file(path), *m, 3);
}

// min_retained 1 keeps one entry resident. The first flush writes 0..2. After the rename, the
// flush writes 3..5 to a fresh file, which is then removed. The last flush writes 6..7 to another
// new file, leaving 8 resident.
TEST(FileAuditSink, RotatedFilesReadInOrderFormTheChain) {
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  auto m = managed(std::make_shared<FileAuditSink>(path.string()),
                   with([](RetentionPolicy& r) { r.min_retained = 1; }));
  append_n(*m, 4);
  EXPECT_EQ(m->flush().value(), 3u);
  fs::rename(path, dir / "audit.jsonl.1");
  append_n(*m, 3);
  EXPECT_EQ(m->flush().value(), 3u);
  fs::remove(path);  // removed outright between cycles: the next write starts a new file
  append_n(*m, 2);
  EXPECT_EQ(m->flush().value(), 2u);
  const std::string first = read_file(dir / "audit.jsonl.1"), last = read_file(path);
  const std::string tail = *m->export_tail_jsonl();
  // Entries 3..5 went with the removed file: the rest shows the gap.
  const std::string_view gap[] = {first, last, tail};
  auto r = check_jsonl_segments(gap, shared_keypair().public_keys(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().error.display(),
      "audit chain broken at entry 3: segment boundary mismatch: expected next index 3, segment starts at 6");
  EXPECT_EQ(testing::split_lines(first).size(), 3u);
  EXPECT_EQ(testing::split_lines(last).size(), 2u);
}

// The file size limit makes a write stop part-way, as a full file system does.
class FileSizeLimit {
 public:
  // Lowers the soft RLIMIT_FSIZE for the whole process and ignores SIGXFSZ. A write past the limit
  // then fails with EFBIG ("File too large") instead of killing the process. The destructor
  // restores both.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(FileAuditSink, AFailedWriteLeavesOnlyWholeLines) {
  TempDir dir;
  const auto path = dir / "audit.jsonl";
  auto m = managed(std::make_shared<FileAuditSink>(path.string()),
                   with([](RetentionPolicy& r) { r.min_retained = 0; }));
  append_n(*m, 2);
  ASSERT_EQ(m->flush().value(), 2u);
  // The size after two whole lines is the baseline that the failed writes must not move.
  const auto stored = fs::file_size(path);
  append_n(*m, 3);
  {
    FileSizeLimit limit(stored + 5000);  // room for part of the next line only
    EXPECT_EQ(error_text(m->flush()), "serialization error: audit sink write: File too large");
    EXPECT_EQ(error_text(m->flush()), "serialization error: audit sink write: File too large");
  }
  // Both failed flushes left the file at its old size, with nothing of the new lines in it.
  EXPECT_EQ(fs::file_size(path), stored);
  EXPECT_EQ(m->stats().value().sink_failures, 2u);
  // Once the limit is lifted, all three held entries are written, and the file verifies as one
  // chain of 5.
  EXPECT_EQ(m->flush().value(), 3u);
  expect_whole_chain(read_file(path), *m, 5);
}

}  // namespace
}  // namespace ostrel::pq::audit
