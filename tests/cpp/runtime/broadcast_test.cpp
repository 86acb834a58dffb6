/*
 * Tests BroadcastSender and BroadcastReceiver, a bounded channel in which every receiver sees each
 * item sent after it subscribed. At most `capacity` entries are kept. A receiver that falls
 * further behind gets a Lagged count and then resumes at the oldest entry still kept. report_gap
 * inserts a Lagged{0} mark, and the channel reports Closed only once the last sender copy is gone
 * and each receiver has drained what was kept. try_recv returns Empty when nothing is ready, while
 * recv() is awaited, from block_on or from spawned tasks, and is woken by an item, a gap mark or
 * the close.
 */
#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace ostrel::runtime {
namespace {

using namespace std::chrono_literals;

using test_support::shared;

// Pulls with try_recv until it returns Empty, keeping every other result. Closed is kept and also
// ends the loop, because try_recv keeps returning Closed after the close and the loop would
// otherwise never stop.
template <class T>
std::vector<TryReceived<T>> drain(BroadcastReceiver<T>& rx) {
  std::vector<TryReceived<T>> out;
  for (;;) {
    auto r = rx.try_recv();
    if (std::holds_alternative<Empty>(r)) return out;
    const bool closed = std::holds_alternative<Closed>(r);
    out.push_back(std::move(r));
    if (closed) return out;
  }
}

TEST(Broadcast, EveryReceiverGetsItemsInOrderFromItsSubscriptionOn) {
  BroadcastSender<std::string> tx(8);
  auto early = tx.subscribe();
  // send returns how many receivers the item reached: one here, then two once late has subscribed.
  ASSERT_EQ(tx.send("a").value(), 1u);
  auto late = tx.subscribe();
  ASSERT_EQ(tx.send("b").value(), 2u);
  ASSERT_EQ(tx.send("c").value(), 2u);

  using R = TryReceived<std::string>;
  EXPECT_EQ(drain(early), (std::vector<R>{R("a"), R("b"), R("c")}));
  // late subscribed after "a" was sent, so its first item is "b".
  EXPECT_EQ(drain(late), (std::vector<R>{R("b"), R("c")}));
  EXPECT_EQ(early.try_recv(), R(Empty{}));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostAndResumesWithTheOldestKept) {
  struct Case {
    std::size_t capacity;
    int sends;
    std::uint64_t lost;
  };
  // Worked case {4, 10, 6}: ten sends into four slots leave items 6 to 9, so the receiver first
  // gets Lagged{6} and then 6, 7, 8 and 9. Case {3, 3, 0} fills the slots exactly and loses
  // nothing, so no Lagged is expected.
  for (const Case c : {Case{1024, 1025, 1}, Case{4, 10, 6}, Case{1, 3, 2}, Case{3, 3, 0}, Case{1000, 2500, 1500}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", sends " << c.sends);
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sends; ++i) ASSERT_TRUE(tx.send(i).has_value());
    std::vector<TryReceived<int>> want;
    if (c.lost > 0) want.emplace_back(Lagged{c.lost});
    for (int i = static_cast<int>(c.lost); i < c.sends; ++i) want.emplace_back(i);
    EXPECT_EQ(drain(rx), want);
  }
}

TEST(Broadcast, LagIsPerReceiver) {
  BroadcastSender<int> tx(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.send(i).has_value());
    EXPECT_EQ(fast.try_recv(), TryReceived<int>(i));
  }
  // slow never reads; with capacity 2, after five sends only 3 and 4 remain, so it reports three
  // lost items (0, 1 and 2).
  EXPECT_EQ(drain(slow), (std::vector<TryReceived<int>>{Lagged{3}, 3, 4}));
}

TEST(Broadcast, AReportedGapReachesEachCurrentReceiverInItsPlaceAmongTheItems) {
  BroadcastSender<std::string> tx(3);
  EXPECT_EQ(tx.report_gap(), 0u);  // nobody to tell
  auto rx = tx.subscribe();
  ASSERT_TRUE(tx.send("a").has_value());
  EXPECT_EQ(tx.report_gap(), 1u);
  auto late = tx.subscribe();  // subscribed after the gap: not told
  ASSERT_TRUE(tx.send("b").has_value());
  using R = TryReceived<std::string>;
  // rx sees the mark between "a" and "b", in the order it was reported among the items.
  EXPECT_EQ(drain(rx), (std::vector<R>{R("a"), R(Lagged{0}), R("b")}));
  EXPECT_EQ(drain(late), (std::vector<R>{R("b")}));
  // The mark takes a slot: a receiver that falls behind over it counts it among what it lost.
  auto slow = tx.subscribe();
  // Three receivers are told here: rx, late and slow.
  EXPECT_EQ(tx.report_gap(), 3u);
  for (std::string v : {"c", "d", "e"}) ASSERT_TRUE(tx.send(v).has_value());
  // Worked: capacity 3 must hold the mark followed by "c", "d" and "e", so "e" pushes the mark
  // out. slow therefore loses one entry, the mark itself, and then receives all three items.
  EXPECT_EQ(drain(slow), (std::vector<R>{R(Lagged{1}), R("c"), R("d"), R("e")}));
  // A receiver waiting is woken by the mark.
  auto waiting = tx.subscribe();
  std::thread reporter([&] {
    std::this_thread::sleep_for(20ms);
    tx.report_gap();
  });
  // The receiver is already waiting when the reporter's mark arrives about 20ms later, and the
  // mark alone completes the wait.
  auto got = block_on(waiting.recv());
  reporter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Received<std::string>(Lagged{0}));
}

TEST(Broadcast, ClosedOnlyAfterEverythingKeptIsReceived) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  auto lagging = tx.subscribe();
  auto copy = tx;  // copies share the channel; it closes with the last one
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(tx.send(i).has_value());
  {
    auto gone = std::move(tx);
  }
  // Six sends into four slots dropped items 0 and 1. Closed is not reported yet, because a sender
  // copy is still alive.
  EXPECT_EQ(rx.try_recv(), TryReceived<int>(Lagged{2}));
  EXPECT_EQ(rx.try_recv(), TryReceived<int>(2));
  {
    auto gone = std::move(copy);
  }
  // With the last copy gone, the remaining kept items come first and Closed only after them.
  EXPECT_EQ(drain(rx), (std::vector<TryReceived<int>>{3, 4, 5, Closed{}}));
  EXPECT_EQ(rx.try_recv(), TryReceived<int>(Closed{}));  // and it stays closed
  // lagging, which never read, still gets its Lagged count and every kept item before Closed.
  EXPECT_EQ(drain(lagging), (std::vector<TryReceived<int>>{Lagged{2}, 2, 3, 4, 5, Closed{}}));
}

TEST(Broadcast, CountsLiveReceiversAndRefusesToSendToNone) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto err = tx.send(7);
  // A refused send hands the value back inside the error, so the caller still has it.
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().value, 7);
  EXPECT_EQ(err.error().display(), "broadcast channel has no receivers");
  {
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto moved = std::move(a);  // moving does not count twice
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(1).value(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  // A subscriber that arrives later does not see what was sent to nobody.
  auto c = tx.subscribe();
  EXPECT_EQ(c.try_recv(), TryReceived<int>(Empty{}));
}

TEST(Broadcast, ItemsAreReleasedOnceEveryReceiverHasThemOrLeft) {
  // The items are shared_ptrs so that weak_ptr watchers can observe the moment the channel lets go
  // of its copy.
  BroadcastSender<std::shared_ptr<int>> tx(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  ASSERT_TRUE(tx.send(std::move(item)).has_value());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<int>>(a.try_recv()));
  EXPECT_FALSE(watch.expired());  // b has not taken it yet
  {
    auto gone = std::move(b);
  }
  // a's received copy was a temporary, so once b leaves without reading, nothing holds the item
  // any more.
  EXPECT_TRUE(watch.expired());

  // Overwriting a slot also releases what it held.
  auto c = tx.subscribe();
  auto first = std::make_shared<int>(2);
  std::weak_ptr<int> first_watch = first;
  ASSERT_TRUE(tx.send(std::move(first)).has_value());
  // Eight more sends into eight slots overwrite the slot holding first, even though c never read
  // it.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.send(std::make_shared<int>(i)).has_value());
  EXPECT_TRUE(first_watch.expired());
}

TEST(Broadcast, ZeroCapacityIsRefused) { EXPECT_THROW(BroadcastSender<int>(0), std::invalid_argument); }

TEST(Broadcast, WaitingReceiverIsResumedOnAWorkerWhenAnItemArrives) {
  Runtime& rt = shared();
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(42);
  });
  struct Probe {
    static Task<std::pair<Received<int>, Runtime*>> run(BroadcastReceiver<int>& rx) {
      auto r = co_await rx.recv();
      // Runtime::current() is read after the resume, recording whose worker ran the rest of the
      // task; the test expects the shared runtime even though block_on started the task on the
      // test thread.
      co_return std::pair{std::move(r), Runtime::current()};
    }
  };
  auto r = block_on(Probe::run(rx));
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, Received<int>(42));
  EXPECT_EQ(r->second, &rt);
}

TEST(Broadcast, WaitingReceiverSeesTheClose) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    // Resetting the optional destroys the only sender, which closes the channel and wakes the
    // receiver waiting in recv.
    tx.reset();
  });
  auto r = block_on(rx.recv());
  closer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Received<int>(Closed{}));
}

// Several threads send concurrently to receivers that are spawned tasks. Whatever the timing, each
// receiver accounts for every item exactly once (received or reported lost), sees each sender's
// items in that sender's order, and ends on Closed.
TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryItem) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 5000;
  constexpr int kReceivers = 6;
  struct Tally {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<int> out_of_order{0};
    std::atomic<bool> closed{false};
  };
  std::vector<Tally> tallies(kReceivers);
  std::vector<JoinHandle> handles;

  struct Consumer {
    static Task<void> run(BroadcastReceiver<std::pair<int, int>> rx, Tally* t) {
      // Holds the last sequence number seen from each sender, starting at -1 so that 0 counts as
      // in order. A lagged receiver may skip numbers but must never see one go backwards.
      std::vector<int> last(kSenders, -1);
      for (;;) {
        auto r = co_await rx.recv();
        if (auto* item = std::get_if<0>(&r)) {
          auto [sender, seq] = *item;
          if (seq <= last[sender]) t->out_of_order.fetch_add(1);
          last[sender] = seq;
          t->received.fetch_add(1);
        } else if (auto* lag = std::get_if<Lagged>(&r)) {
          t->lost.fetch_add(lag->count);
        } else {
          t->closed = true;
          co_return;
        }
      }
    }
  };

  {
    // Each sender thread captures its own copy of tx, so the channel closes only after every
    // sender thread has joined and this block has ended.
    BroadcastSender<std::pair<int, int>> tx(64);
    for (int i = 0; i < kReceivers; ++i) {
      auto h = spawn(shared(), Consumer::run(tx.subscribe(), &tallies[i]));
      ASSERT_TRUE(h.has_value());
      handles.push_back(*h);
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([tx, s] {
        for (int i = 0; i < kPerSender; ++i) {
          auto n = tx.send({s, i});
          // No consumer leaves before it sees Closed, so each send must reach all six of them.
          if (!n || *n != kReceivers) ADD_FAILURE() << "send reached " << (n ? *n : 0) << " receivers";
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  for (auto& h : handles) ASSERT_TRUE(h.wait_finished(30s));
  for (const auto& t : tallies) {
    // Worked: 4 × 5000 = 20000 items, each of which must be either received or counted in a Lagged
    // report by every receiver.
    EXPECT_EQ(t.received.load() + t.lost.load(), std::uint64_t{kSenders} * kPerSender);
    EXPECT_EQ(t.out_of_order.load(), 0);
    EXPECT_TRUE(t.closed.load());
  }
}

// Receivers that come and go while items flow: counts stay exact and nothing is left behind.
TEST(Broadcast, SubscribingAndLeavingDuringSendsKeepsCountsExact) {
  BroadcastSender<int> tx(8);
  auto keeper = tx.subscribe();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      // Each loop subscribes and then drops a receiver while sends are running, so subscribing and
      // leaving race against send.
      auto rx = tx.subscribe();
      (void)rx.try_recv();
    }
  });
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  stop = true;
  churn.join();
  EXPECT_EQ(tx.receiver_count(), 1u);
  auto got = drain(keeper);
  ASSERT_FALSE(got.empty());
  // keeper never reads during 20000 sends into 8 slots, so it reports 19992 lost, followed by the
  // last eight items: nine results in all.
  EXPECT_EQ(got.front(), TryReceived<int>(Lagged{20000 - 8}));
  EXPECT_EQ(got.size(), 9u);
}

}  // namespace
}  // namespace ostrel::runtime
