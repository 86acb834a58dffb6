#pragma once
// Invalidations carried between replicas over one Redis channel. publish() sends the scope's JSON
// with PUBLISH; a bridge task on every replica subscribes to the channel and re-broadcasts what
// arrives to this replica's local subscribers, its own publications included. Delivery is at most
// once: a bridge that is reconnecting misses what is published meanwhile. So the bridge checks
// that its subscription is alive (a PING when it has been quiet), and each time it subscribes
// again after having lost its subscription (or never having had one) it says so: a warning with
// how long it was not listening, and Lagged{0} to every local subscriber, in its place among the
// scopes, so that a listener can re-read what it must not have missed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/invalidation/broadcaster.hpp"
#include "redis/connection.hpp"
#include "runtime/spawn.hpp"

namespace ostrel::redis {

struct RedisBroadcasterError {
  enum class Kind { Client, Connection };
  Kind kind;
  std::string message;

  // "redis client error: {}", "redis connection manager: {}"
  std::string display() const;
};

// How long the bridge waits between two runs (after a failure or a closed connection).
inline constexpr std::chrono::seconds BRIDGE_RETRY_DELAY{2};

// The bridge's timing. The defaults notice a dead subscription within 10 s of its last message
// and subscribe again 2 s later, at the cost of one PING per 5 quiet seconds per replica.
struct BridgeTiming {
  std::chrono::seconds connect_timeout = CONNECT_TIMEOUT;  // connect and SUBSCRIBE
  std::chrono::milliseconds quiet = std::chrono::seconds(5);
  std::chrono::milliseconds reply_wait = CONNECT_TIMEOUT;
  std::chrono::milliseconds retry_delay = BRIDGE_RETRY_DELAY;
};

class RedisInvalidationBroadcaster final : public core::InvalidationBroadcaster {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 1024;

  // Parses the URL (Client), opens the publishing connection within the connect timeout
  // (Connection), then starts the bridge, which connects on its own.
  static runtime::Task<common::Result<std::shared_ptr<RedisInvalidationBroadcaster>, RedisBroadcasterError>>
  create(runtime::Runtime& rt, std::string_view url, std::string channel,
         std::size_t capacity = DEFAULT_CAPACITY, BridgeTiming timing = {});

  // Stops the bridge; local subscriptions then see the channel closed.
  ~RedisInvalidationBroadcaster() override;

  // PUBLISH on the channel; any Redis failure is BackendUnavailable. Nothing is delivered locally
  // by this call: the scope comes back through the bridge.
  runtime::Eventual<PublishResult> publish(core::InvalidationScope scope) override;
  core::InvalidationSubscription subscribe() override { return sender_.subscribe(); }

  const std::string& channel() const noexcept { return channel_; }
  std::size_t subscriber_count() const { return sender_.receiver_count(); }

  // `bridge` runs with a copy of `sender`.
  RedisInvalidationBroadcaster(Connection conn, std::string channel,
                               runtime::BroadcastSender<core::InvalidationScope> sender,
                               runtime::JoinHandle bridge)
      : conn_(std::move(conn)),
        channel_(std::move(channel)),
        sender_(std::move(sender)),
        bridge_(std::move(bridge)) {}

 private:
  Connection conn_;
  std::string channel_;
  runtime::BroadcastSender<core::InvalidationScope> sender_;
  runtime::JoinHandle bridge_;
};

}  // namespace ostrel::redis
