/*
 * Tests `RedisInvalidationBroadcaster`: invalidation scopes published on a Redis pub/sub channel
 * reach the subscriptions of every broadcaster bridged to that channel. Redis delivers a
 * publication only to clients already subscribed, so each case waits through `await_subscribers`
 * until the bridges show up in `PUBSUB NUMSUB` before it publishes. `next_item` polls a
 * subscription until an item arrives or its patience runs out; a short patience is used to assert
 * that nothing more comes. Other cases stop the server or freeze a `TcpProxy` under a bridge, then
 * check the lag signal, the captured warnings and the recovery.
 */
#include "redis/invalidation_broadcaster.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"
#include "fake_peers.hpp"
#include "log_capture.hpp"
#include "redis/pubsub.hpp"
#include "redis_test_support.hpp"

namespace ostrel::redis {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// This bounds only failing waits. Passing waits return as soon as their condition holds.
constexpr auto kPatience = std::chrono::seconds(15);

std::shared_ptr<RedisInvalidationBroadcaster> open_broadcaster(const std::string& url, std::string channel) {
  auto b = wait(RedisInvalidationBroadcaster::create(rt(), url, std::move(channel)));
  // Throwing makes a failed create fail the test, with the error's text shown.
  if (!b) throw std::runtime_error(b.error().display());
  return std::move(*b);
}

// The next item of a subscription, or Empty when nothing came within the patience.
runtime::TryReceived<core::InvalidationScope> next_item(core::InvalidationSubscription& sub,
                                                        Clock::duration patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto r = sub.try_recv();
    // Any non-Empty result returns at once: an item, `Lagged` or `Closed`. Empty is returned only
    // once the deadline has passed.
    if (!std::holds_alternative<runtime::Empty>(r) || Clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Waits until `n` bridges are subscribed to `channel`.
void await_subscribers(const Connection& raw, const std::string& channel, std::int64_t n) {
  const auto deadline = Clock::now() + kPatience;
  // The NUMSUB reply is [channel, count], so element 1 is the subscriber count.
  while (call(raw, {"PUBSUB", "NUMSUB", channel}).elements.at(1).integer != n) {
    ASSERT_LT(Clock::now(), deadline) << "bridges never reached " << n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reason and evaluator are both fixed, so two scopes made here compare equal exactly when their
// roles match.
core::InvalidationScope role_scope(std::string role) {
  return core::InvalidationScope{core::RoleTarget{std::move(role)}, "drift", "drift"};
}

// Channel names are case-sensitive: "INV" is a separate channel, so `other` must hear nothing.
// Both `a` and `b` get exactly one copy, including `a`, which published it.
TEST(RedisBroadcaster, EveryReplicaHearsEveryPublicationOnce) {
  RedisServer server;
  const Connection raw = connect(server.url());
  auto a = open_broadcaster(server.url(), "inv");
  auto b = open_broadcaster(server.url(), "inv");
  auto other = open_broadcaster(server.url(), "INV");
  await_subscribers(raw, "inv", 2);
  await_subscribers(raw, "INV", 1);
  auto sub_a = a->subscribe();
  auto sub_b = b->subscribe();
  auto sub_other = other->subscribe();

  const core::InvalidationScope scope{
      core::SessionTarget{*common::Uuid::parse("6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10")}, "impossible travel",
      "drift"};
  ASSERT_TRUE(wait(a->publish(scope)).has_value());
  for (auto* sub : {&sub_a, &sub_b}) {
    auto got = next_item(*sub);
    ASSERT_TRUE(std::holds_alternative<core::InvalidationScope>(got));
    EXPECT_EQ(std::get<core::InvalidationScope>(got), scope);
    // After the one copy, a 100 ms wait must come back Empty, so nothing was delivered twice.
    EXPECT_TRUE(std::holds_alternative<runtime::Empty>(next_item(*sub, std::chrono::milliseconds(100))));
  }
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(next_item(sub_other, std::chrono::milliseconds(100))));
  // A subscription made after a publication does not get it.
  auto late = a->subscribe();
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(next_item(late, std::chrono::milliseconds(100))));
}

TEST(RedisBroadcaster, GarbageOnTheChannelIsWarnedAboutOnceAndSkipped) {
  RedisServer server;
  const Connection raw = connect(server.url());
  auto b = open_broadcaster(server.url(), "inv");
  await_subscribers(raw, "inv", 1);
  auto sub = b->subscribe();
  common::log::ScopedCapture capture;
  // Three bad payloads come before one good one. The warnings below are expected one per bad
  // payload, in publication order.
  call(raw, {"PUBLISH", "inv", "not json"});
  call(raw, {"PUBLISH", "inv", "\xff\xfe"});
  call(raw, {"PUBLISH", "inv", R"({"target":{"team":"x"},"reason":"r","evaluator":"e"})"});
  call(raw, {"PUBLISH", "inv", role_scope("admin").to_json()});
  // The first item must be the valid scope, which shows that the three bad payloads were skipped
  // rather than delivered.
  auto got = next_item(sub);
  ASSERT_TRUE(std::holds_alternative<core::InvalidationScope>(got));
  EXPECT_EQ(std::get<core::InvalidationScope>(got), role_scope("admin"));

  std::vector<std::string> warnings;
  for (const auto& e : capture.collector().events()) {
    if (e.target != "ostrel_redis::broadcaster") continue;
    EXPECT_EQ(e.level, common::log::Level::Warn);
    EXPECT_EQ(e.file, "redis/src/broadcaster");
    ASSERT_NE(e.field("error"), nullptr);
    warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"redis pubsub: invalidation scope decode failed",
                                                "redis pubsub: bad payload type",
                                                "redis pubsub: invalidation scope decode failed"}));
}

TEST(RedisBroadcaster, TheBridgeComesBackAfterARestartByItself) {
  RedisServer server;
  const Connection raw = connect(server.url());
  auto b = open_broadcaster(server.url(), "inv");
  await_subscribers(raw, "inv", 1);
  auto sub = b->subscribe();
  common::log::ScopedCapture capture;
  server.stop();
  // While the server is down, publish fails at once with `BackendUnavailable`.
  auto down = wait(b->publish(role_scope("ops")));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, core::BroadcastError::Kind::BackendUnavailable);
  // An `rfind` at position 0 equal to 0 is a prefix test.
  EXPECT_EQ(down.error().display().rfind("invalidation broadcast backend unavailable: ", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // at least one failed retry
  server.start();
  const Connection raw2 = connect(server.url());
  // The bridge must subscribe again on its own before the publication can reach it.
  await_subscribers(raw2, "inv", 1);
  ASSERT_TRUE(wait(b->publish(role_scope("ops"))).has_value());
  // Before the first scope heard again: what was published while it was away is lost.
  EXPECT_EQ(next_item(sub), runtime::TryReceived<core::InvalidationScope>(runtime::Lagged{0}));
  auto got = next_item(sub);
  ASSERT_TRUE(std::holds_alternative<core::InvalidationScope>(got));
  EXPECT_EQ(std::get<core::InvalidationScope>(got), role_scope("ops"));
  bool retried = false;
  int resubscribed = 0;
  for (const auto& e : capture.collector().events()) {
    if (e.message == "redis pubsub bridge error, retrying") {
      retried = true;
      EXPECT_EQ(e.field("channel")->text(), "inv");
    } else if (e.message == "redis pubsub bridge resubscribed, messages may have been missed") {
      ++resubscribed;
    }
  }
  EXPECT_TRUE(retried);
  EXPECT_EQ(resubscribed, 1);
}

TEST(RedisBroadcaster, ABridgeBehindAPeerThatWentSilentNoticesSubscribesAgainAndReportsTheGap) {
  using namespace std::chrono_literals;
  RedisServer server;
  const Connection raw = connect(server.url());
  TcpProxy proxy(server.port());
  // The expected error text below fixes the PING answer limit at 300ms. Behind the proxy, the
  // replica's bridge can be silenced while the publisher keeps its direct path to Redis.
  const BridgeTiming quick{std::chrono::seconds(1), 200ms, 300ms, 100ms};
  auto created = wait(RedisInvalidationBroadcaster::create(
      rt(), proxy.url(), "inv", RedisInvalidationBroadcaster::DEFAULT_CAPACITY, quick));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto replica = std::move(*created);
  auto publisher = open_broadcaster(server.url(), "inv");  // talks to Redis directly
  // Two subscribers: the replica's bridge through the proxy, and the publisher's own bridge.
  await_subscribers(raw, "inv", 2);
  auto sub = replica->subscribe();
  common::log::ScopedCapture capture;
  // Quiet well past the PING period: an answered PING keeps the subscription.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(wait(publisher->publish(role_scope("before"))).has_value());
  auto before = next_item(sub);
  ASSERT_TRUE(std::holds_alternative<core::InvalidationScope>(before));
  EXPECT_EQ(std::get<core::InvalidationScope>(before), role_scope("before"));
  // The count is recorded so that a later increase proves the bridge opened a new connection
  // through the proxy.
  const std::size_t connections = proxy.connections();

  // Frozen connections stay open but pass nothing, so only an unanswered PING can reveal them.
  // Connections made afterwards are forwarded, which lets the resubscription succeed.
  proxy.freeze();
  ASSERT_TRUE(wait(publisher->publish(role_scope("lost"))).has_value());
  // The replica finds its subscription dead, subscribes again over a new connection, and tells
  // its subscribers before anything else.
  EXPECT_EQ(next_item(sub), runtime::TryReceived<core::InvalidationScope>(runtime::Lagged{0}));
  // A new proxied connection means the bridge gave up the frozen one.
  EXPECT_GT(proxy.connections(), connections);
  ASSERT_TRUE(wait(publisher->publish(role_scope("after"))).has_value());
  auto after = next_item(sub);
  ASSERT_TRUE(std::holds_alternative<core::InvalidationScope>(after));
  EXPECT_EQ(std::get<core::InvalidationScope>(after), role_scope("after"));

  std::vector<std::string> said;
  for (const auto& e : capture.collector().events()) {
    if (e.target != "ostrel_redis::broadcaster") continue;
    said.push_back(e.message);
    EXPECT_EQ(e.level, common::log::Level::Warn);
    EXPECT_EQ(e.field("channel")->text(), "inv");
    if (e.message == "redis pubsub bridge error, retrying") {
      // The retry must be caused by the unanswered PING, not by a closed socket.
      EXPECT_EQ(e.field("error")->text(), "redis did not answer a PING within 300ms");
    } else {
      // At least the quiet period and the wait for the PING's answer.
      const auto gap_ms = std::get<std::uint64_t>(e.field("gap_ms")->value);
      // The gap must be at least 500 ms, covering the quiet period and the wait for the PING's
      // answer, and under 10 s.
      EXPECT_GE(gap_ms, 500u);
      EXPECT_LT(gap_ms, 10000u);
    }
  }
  // Exactly one retry and one resubscription are expected, in that order.
  EXPECT_EQ(said,
            (std::vector<std::string>{"redis pubsub bridge error, retrying",
                                      "redis pubsub bridge resubscribed, messages may have been missed"}));
}

TEST(RedisBroadcaster, SubscribingIsBoundedInTime) {
  // Accepted by the kernel's backlog, never answered.
  std::uint16_t port = 0;
  // The socket is never accepted on, so the subscription's handshake gets no answer. The connect
  // timeout of 1 s must end the open well under 3 s.
  const int fd = listen_loopback(port);
  const auto info = *parse_url("redis://127.0.0.1:" + std::to_string(port));
  const auto started = Clock::now();
  auto sub = wait(Subscription::open(rt(), info, "inv", std::chrono::seconds(1),
                                     Liveness{std::chrono::seconds(5), std::chrono::seconds(5)}));
  const auto took = Clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().display(), "redis connect timed out after 1s");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RedisBroadcaster, DroppingTheLastHolderStopsTheBridgeAndClosesTheChannel) {
  RedisServer server;
  const Connection raw = connect(server.url());
  auto b = open_broadcaster(server.url(), "inv");
  await_subscribers(raw, "inv", 1);
  auto sub = b->subscribe();
  // Dropping the last holder must close the subscription and remove the bridge's subscriber from
  // Redis, taking NUMSUB to 0.
  b.reset();
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(next_item(sub)));
  await_subscribers(raw, "inv", 0);
}

TEST(RedisBroadcaster, ConstructionErrorsNameTheirKind) {
  auto bad = wait(RedisInvalidationBroadcaster::create(rt(), "rediss://h", "c"));
  EXPECT_EQ(bad.error().display(),
            "redis client error: invalid redis URL: TLS (rediss://) is not supported; use redis://");
  // A refused connection is reported with a "redis connection manager: " prefix ahead of the
  // client's own text.
  auto refused = wait(
      RedisInvalidationBroadcaster::create(rt(), "redis://127.0.0.1:" + std::to_string(free_port()), "c"));
  EXPECT_EQ(refused.error().display(), "redis connection manager: redis I/O error: Connection refused");
}

}  // namespace
}  // namespace ostrel::redis
