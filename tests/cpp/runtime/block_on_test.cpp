/*
 * Tests block_on, which drives a Task to its end from an ordinary thread and returns a Result
 * holding either the task's value or a RuntimeFault. The tasks here do one of three things: finish
 * without ever suspending, move onto a shared runtime worker through ResumeOnWorker, or wait on an
 * asio timer through use_task. The tests check which thread ran each step and how escaping
 * exceptions, empty tasks and calls made from a worker become faults. They also check when the
 * blocking hooks fire and that many concurrent callers each get back their own result.
 */
#include "runtime/block_on.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "runtime/use_task.hpp"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;

using test_support::shared;

// Hands the rest of the calling coroutine over to a runtime worker.
struct ResumeOnWorker {
  // Not owned; it is dereferenced in await_suspend, so it must be non-null whenever the awaiter is
  // actually awaited.
  Runtime* rt;
  bool await_ready() const noexcept { return false; }
  // Always suspends and posts the resumption, so everything after the co_await runs on whichever
  // worker takes the handler, never inline on the suspending thread.
  void await_suspend(std::coroutine_handle<> h) { asio::post(rt->executor(), [h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

Task<std::thread::id> where() { co_return std::this_thread::get_id(); }

// Records the thread that ran each of three steps: the body itself, then two child tasks. Nothing
// here suspends, so the test expects all three ids to equal the caller's.
Task<std::vector<std::thread::id>> nested_ids() {
  std::vector<std::thread::id> ids;
  ids.push_back(std::this_thread::get_id());
  ids.push_back(co_await where());
  ids.push_back(co_await where());
  co_return ids;
}

TEST(BlockOn, NeverSuspendingTaskRunsWholeOnTheCallingThread) {
  auto ids = block_on(nested_ids());
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 3u);
  for (auto id : *ids) EXPECT_EQ(id, std::this_thread::get_id());
}

Task<int> leaf(int x) { co_return x * 2; }
Task<int> middle(int x) { co_return co_await leaf(x) + 1; }
// Worked for top(10): middle(10) = leaf(10) + 1 = 21 and middle(11) = 23, giving 44.
Task<int> top(int x) { co_return co_await middle(x) + co_await middle(x + 1); }

TEST(BlockOn, ChainOfTasksComputesThroughEveryLevel) {
  EXPECT_EQ(block_on(top(10)).value(), 21 + 23);
  // Deep chains resume each other by symmetric transfer and do not grow the stack.
  struct Deep {
    static Task<int> down(int n) {
      if (n == 0) co_return 0;
      // Each level awaits the next, so 10000 frames are nested before any of them returns; the
      // result adds one per level.
      co_return 1 + co_await down(n - 1);
    }
  };
  EXPECT_EQ(block_on(Deep::down(10000)).value(), 10000);
}

Task<std::string> suspends_on_worker(Runtime& rt, std::thread::id* resumed_on) {
  // From here the body runs on a worker, so resumed_on holds a worker's id, which the test expects
  // to differ from the blocking thread's.
  co_await ResumeOnWorker{&rt};
  *resumed_on = std::this_thread::get_id();
  co_return "done";
}

TEST(BlockOn, TaskResumedByAWorkerCompletesAndReturns) {
  std::thread::id resumed_on;
  auto r = block_on(suspends_on_worker(shared(), &resumed_on));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "done");
  EXPECT_NE(resumed_on, std::this_thread::get_id());
}

Task<std::error_code> wait_timer(Runtime& rt, std::chrono::milliseconds d) {
  asio::steady_timer t(rt.executor(), d);
  // The awaited error_code is returned as the task's value rather than thrown; a normal expiry
  // gives an empty code, which the test checks with EXPECT_FALSE.
  co_return co_await t.async_wait(use_task);
}

TEST(BlockOn, AwaitsAnAsioTimer) {
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(wait_timer(shared(), 20ms));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r) << r->message();
  // Only a lower bound is checked: the wait must not end early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

Task<int> throws_after(Runtime* rt) {
  // With nullptr the throw happens on the calling thread before any suspension; with a runtime it
  // happens on a worker, so both ways an exception can escape are covered.
  if (rt != nullptr) co_await ResumeOnWorker{rt};
  throw std::runtime_error("boom");
}

TEST(BlockOn, EscapingExceptionBecomesTaskFailedFault) {
  for (Runtime* rt : {static_cast<Runtime*>(nullptr), &shared()}) {
    auto r = block_on(throws_after(rt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RuntimeFault::Kind::TaskFailed);
    EXPECT_EQ(r.error().display(), "async task failed: boom");
  }
}

TEST(BlockOn, EmptyTaskIsRefused) {
  // Moving the task into taken leaves moved empty, and block_on reports that as InvalidTask
  // instead of running anything.
  Task<int> moved = leaf(1);
  Task<int> taken = std::move(moved);
  auto r = block_on(std::move(moved));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RuntimeFault::Kind::InvalidTask);
}

Task<void> noop() { co_return; }

TEST(BlockOn, FromAWorkerThreadIsRefusedWithAFault) {
  Runtime& rt = shared();
  std::promise<common::Result<void, RuntimeFault>> outcome;
  // block_on is called from inside a worker handler, and its outcome comes back through the
  // promise; the 10s bound keeps the test from hanging if the call were to block.
  asio::post(rt.executor(), [&] { outcome.set_value(block_on(noop())); });
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RuntimeFault::Kind::BlockedOnWorker);
  EXPECT_EQ(r.error().display(),
            "cannot block on the shared async runtime from one of its own worker threads");
}

// The hook counters are static, so they persist across tests in the process, which is why the test
// resets them before use. The test expects the pointer returned by on_before to reach on_after
// unchanged.
struct HookLog {
  static inline std::atomic<int> before{0};
  static inline std::atomic<int> after{0};
  static inline std::atomic<void*> token_seen{nullptr};
  static inline int token_storage = 0;
  static void* on_before() noexcept {
    before.fetch_add(1);
    return &token_storage;
  }
  static void on_after(void* token) noexcept {
    token_seen.store(token);
    after.fetch_add(1);
  }
};

TEST(BlockOn, HooksRunAroundARealWaitOnly) {
  Runtime& rt = shared();
  set_blocking_hooks({&HookLog::on_before, &HookLog::on_after});
  HookLog::before = 0;
  HookLog::after = 0;

  // top(1) never suspends, so neither hook is expected to run.
  ASSERT_TRUE(block_on(top(1)).has_value());
  EXPECT_EQ(HookLog::before.load(), 0);
  EXPECT_EQ(HookLog::after.load(), 0);

  // A wait long enough that the calling thread really sleeps.
  ASSERT_TRUE(block_on(wait_timer(rt, 30ms)).has_value());
  EXPECT_EQ(HookLog::before.load(), 1);
  EXPECT_EQ(HookLog::after.load(), 1);
  EXPECT_EQ(HookLog::token_seen.load(), &HookLog::token_storage);

  // Once the hooks are cleared, a later real wait must leave the count at 1.
  set_blocking_hooks({});
  ASSERT_TRUE(block_on(wait_timer(rt, 5ms)).has_value());
  EXPECT_EQ(HookLog::before.load(), 1);
}

TEST(BlockOn, ManyThreadsBlockingAtOnceEachGetTheirOwnResult) {
  Runtime& rt = shared();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        struct Job {
          static Task<int> run(Runtime& rt, int v) {
            co_await ResumeOnWorker{&rt};
            co_return co_await middle(v);
          }
        };
        // Each thread and round uses a unique input, and the expected value is middle(v) = v * 2 +
        // 1; for example t = 2, i = 5 gives 2005 and expects 4011. Mismatches are only counted
        // here and are asserted once all threads have joined.
        auto r = block_on(Job::run(rt, t * 1000 + i));
        if (!r || *r != (t * 1000 + i) * 2 + 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ostrel::runtime
