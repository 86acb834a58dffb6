/*
 * Tests the logging front end. Events pass through enabled() and emit() to the single collector
 * installed with set_collector, and only at or above that collector's lowest level. ScopedCapture
 * and CapturingCollector copy each event and its fields into owned storage. set_collector must
 * wait for emits already inside the old collector, except in a forked child, where the thread
 * doing that emit does not exist. Each test expects no collector at its start and leaves nullptr
 * installed at its end.
 */
#include "common/log.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace ostrel::common::log {
namespace {

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

// With nothing installed, every level is disabled and the emit is dropped. A capture installed
// afterwards does not receive it, and it accepts even Trace.
TEST(Log, WithoutCollectorEventsAreDropped) {
  ASSERT_FALSE(enabled(Level::Error));
  emit(Level::Error, "ostrel_core::gate", "core/src/gate", "dropped", {{"n", std::int64_t{1}}});
  ScopedCapture capture;
  EXPECT_TRUE(enabled(Level::Trace));
  EXPECT_TRUE(capture.collector().events().empty());
}

// With Warn as the lowest level, only Warn and Error get through. After set_collector(nullptr)
// every level is off again. take() returns events in emit order.
TEST(Log, ACollectorReceivesItsLowestLevelAndAbove) {
  CapturingCollector collector;
  set_collector(&collector, Level::Warn);
  const std::pair<Level, bool> levels[] = {
      {Level::Trace, false}, {Level::Debug, false}, {Level::Info, false}, {Level::Warn, true}, {Level::Error, true},
  };
  for (const auto& [level, taken] : levels) {
    EXPECT_EQ(enabled(level), taken) << level_name(level);
    emit(level, "t", "f", level_name(level));
  }
  set_collector(nullptr);
  for (const auto& [level, taken] : levels) EXPECT_FALSE(enabled(level)) << level_name(level);
  const auto events = collector.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "WARN");
  EXPECT_EQ(events[1].message, "ERROR");
}

// id views a string that is overwritten before the check, so the capture must copy the text at
// emit time. text() writes 10.0 as "10", unlike the JSON writer's "10.0", and 1e300 as "1e+300".
TEST(Log, CapturesEventsWithOwnedFieldsAndTheirText) {
  ScopedCapture capture;
  {
    std::string transient = "evaluation-1";
    emit(Level::Warn, "ostrel_core::policy", "core/src/policy/engine", "rule matched",
         {{"id", std::string_view(transient)},
          {"literal", "text"},
          {"signed", -5},
          {"unsigned", std::uint64_t{18446744073709551615u}},
          {"ratio", 0.1},
          {"whole", 10.0},
          {"huge", 1e300},
          {"flag", true},
          {"off", false}});
    transient.assign("overwritten");
  }
  const auto events = capture.collector().take();
  ASSERT_EQ(events.size(), 1u);
  const OwnedEvent& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "ostrel_core::policy");
  EXPECT_EQ(e.file, "core/src/policy/engine");
  EXPECT_EQ(e.message, "rule matched");
  ASSERT_EQ(e.fields.size(), 9u);
  const std::pair<const char*, const char*> texts[] = {
      {"id", "evaluation-1"}, {"literal", "text"}, {"signed", "-5"}, {"unsigned", "18446744073709551615"},
      {"ratio", "0.1"},       {"whole", "10"},     {"huge", "1e+300"}, {"flag", "true"}, {"off", "false"},
  };
  for (const auto& [name, text] : texts) {
    const OwnedField* f = e.field(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->text(), text) << name;
  }
  // The integer literal is stored as int64 and the string literal as std::string, not as a view.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(e.field("signed")->value));
  EXPECT_TRUE(std::holds_alternative<std::string>(e.field("literal")->value));
  EXPECT_EQ(e.field("missing"), nullptr);
  // take() has emptied the collector.
  EXPECT_TRUE(capture.collector().events().empty());
}

// On destruction ScopedCapture reinstalls the outer collector together with its Info level, so
// Debug is disabled again.
TEST(Log, NestedCapturesRestoreTheOuterCollectorAndItsLevel) {
  CapturingCollector outer;
  set_collector(&outer, Level::Info);
  {
    ScopedCapture inner;
    emit(Level::Debug, "t", "f", "inner");
    EXPECT_EQ(inner.collector().events().size(), 1u);
  }
  EXPECT_FALSE(enabled(Level::Debug));
  emit(Level::Debug, "t", "f", "below the outer level");
  emit(Level::Info, "t", "f", "outer");
  set_collector(nullptr);
  const auto events = outer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "outer");
}

// Each collector is freed right after it is replaced; an emit still inside it would be a
// use-after-free, which the sanitizer build reports.
class SlowCollector final : public Collector {
 public:
  // The fifty increments keep each call inside collect() long enough to overlap a replacement.
  // alive_ is read afterwards, so a collector destroyed during the call aborts the run.
  void collect(const Event& event) noexcept override {
    for (int i = 0; i < 50; ++i) {
      seen_.fetch_add(event.fields.size() + 1, std::memory_order_relaxed);
    }
    if (!alive_) std::abort();
  }
  ~SlowCollector() override { alive_ = false; }
  std::uint64_t seen() const { return seen_.load(); }

 private:
  std::atomic<std::uint64_t> seen_{0};
  volatile bool alive_ = true;
};

// Two workers emit in a loop while the main thread installs a new SlowCollector, yields,
// uninstalls it and frees it. If set_collector(nullptr) returned while an emit was still in
// collect(), that emit would touch freed memory or abort.
TEST(Log, ReplacingTheCollectorWaitsForEmitsInProgress) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&stop, &started] {
      started.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
        if (enabled(Level::Debug)) emit(Level::Debug, "t", "f", "m", {{"k", std::int64_t{1}}});
      }
    });
  }
  while (started.load() < 2) std::this_thread::yield();
  std::uint64_t total = 0;
  // Enough rounds to overlap many emits; more only while no emit has landed yet.
  for (int round = 0; round < 300 || (total == 0 && round < 100000); ++round) {
    auto c = std::make_unique<SlowCollector>();
    set_collector(c.get());
    std::this_thread::yield();
    set_collector(nullptr);
    // seen() is read only after the collector has been uninstalled, so no emit can still be adding
    // to it.
    total += c->seen();
    c.reset();
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_FALSE(enabled(Level::Error));
  // A nonzero total proves that at least one emit actually reached a collector, so the
  // replacements really did overlap emits.
  EXPECT_GT(total, 0u);
}

// Holds every emit inside collect() until released.
class BlockingCollector final : public Collector {
 public:
  // entered_ is set before the spin, so the test knows an emit is in progress and not merely
  // started.
  void collect(const Event&) noexcept override {
    entered_.store(true);
    while (!released_.load()) std::this_thread::yield();
  }
  bool entered() const { return entered_.load(); }
  void release() { released_.store(true); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
};

// fork() runs while a parent thread is blocked inside collect(). The child has only the forking
// thread, so the emit it might wait for never finishes there. Its set_collector(nullptr) has to
// return, and exit code 0 shows it took effect. The parent calls release() only after the child
// has ended, so release() could not have freed the child.
TEST(Log, AForkedChildReplacesTheCollectorThatAParentThreadWasUsing) {
  BlockingCollector collector;
  set_collector(&collector);
  std::thread emitter([] { emit(Level::Info, "t", "f", "m"); });
  while (!collector.entered()) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a replacement that waits for the parent's emit would hang here
    set_collector(nullptr);
    ::_exit(enabled(Level::Error) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  collector.release();
  emitter.join();
  set_collector(nullptr);
  // An end by signal, such as the alarm's, means the child hung in set_collector.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel::common::log
