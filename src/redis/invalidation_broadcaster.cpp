/*
 * Bridges a Redis pub/sub channel to a local broadcast sender of invalidation scopes, and
 * publishes scopes to that channel over a managed connection. create parses the URL and opens the
 * publishing connection, and only once that succeeds does it spawn the bridge task, which keeps
 * its own copies of the info, channel and sender. The bridge loops without end: each run
 * subscribes and forwards payloads until the subscription fails or closes, then the bridge waits
 * retry_delay and runs again. unheard_since persists across runs, so the next successful
 * subscription can log the silence and report a gap to local receivers. Destroying the broadcaster
 * aborts the bridge.
 */
#include "redis/invalidation_broadcaster.hpp"

#include <optional>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "redis/pubsub.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;
namespace log = common::log;

constexpr std::string_view kLogTarget = "ostrel_redis::broadcaster";
constexpr std::string_view kLogFile = "redis/src/broadcaster";

using Sender = runtime::BroadcastSender<core::InvalidationScope>;

void forward(const std::string& payload, const Sender& sender) {
  // first_invalid_utf8 returns the size when the whole payload is valid, e.g. 10 for a valid
  // 10-byte payload; any other value is the offset of the first bad byte, and the message is
  // dropped.
  if (const std::size_t bad = common::first_invalid_utf8(payload); bad != payload.size()) {
    // The message is built only when Warn is enabled, so dropped payloads cost nothing while
    // warnings are off.
    if (log::enabled(log::Level::Warn)) {
      const std::string error = "invalid utf-8 sequence at byte " + std::to_string(bad);
      log::emit(log::Level::Warn, kLogTarget, kLogFile, "redis pubsub: bad payload type", {{"error", error}});
    }
    return;
  }
  // Undecodable scopes are logged and skipped; a bad message never ends the run.
  auto scope = core::InvalidationScope::from_json(payload);
  if (!scope) {
    if (log::enabled(log::Level::Warn)) {
      const std::string error = scope.error().display();
      log::emit(log::Level::Warn, kLogTarget, kLogFile, "redis pubsub: invalidation scope decode failed",
                {{"error", error}});
    }
    return;
  }
  // No local receiver is not a failure: the notice was for the replicas that listen.
  (void)sender.send(std::move(*scope));
}

using Clock = std::chrono::steady_clock;

// Whatever was published while the bridge was not subscribed is lost: say so, and tell every
// local subscriber at this point of its stream.
void report_gap(const std::string& channel, const Sender& sender, Clock::duration gap) {
  // Truncated to whole milliseconds: a gap of 1.5 s logs 1500.
  const auto gap_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
  log::emit(log::Level::Warn, kLogTarget, kLogFile,
            "redis pubsub bridge resubscribed, messages may have been missed",
            {{"channel", channel}, {"gap_ms", gap_ms}});
  sender.report_gap();
}

// One run: subscribe, forward every message until the server closes the connection or stops
// answering. `unheard_since` is when the bridge last knew it was hearing the channel, if it has
// not been hearing it since; the run updates it.
runtime::Task<Result<void, RedisError>> bridge_run(runtime::Runtime& rt, const ConnectionInfo& info,
                                                   const std::string& channel, const Sender& sender,
                                                   const BridgeTiming& timing,
                                                   std::optional<Clock::time_point>& unheard_since) {
  // Each run opens a fresh subscription with its own connect timeout and liveness settings.
  auto sub = co_await Subscription::open(rt, info, channel, timing.connect_timeout,
                                         Liveness{timing.quiet, timing.reply_wait});
  if (!sub) co_return fail(std::move(sub).error());
  // A gap is reported only after a subscription succeeds, and only if a gap was recorded.
  if (unheard_since) report_gap(channel, sender, Clock::now() - *unheard_since);
  unheard_since.reset();
  for (;;) {
    auto payload = co_await sub->next();
    // Set before either return below, so the next run measures its gap from the last time the old
    // subscription heard anything.
    if (!payload || !*payload) unheard_since = sub->last_heard();
    if (!payload) co_return fail(std::move(payload).error());
    // An empty payload is a clean end; it returns success, and the bridge still waits and
    // resubscribes.
    if (!*payload) co_return Result<void, RedisError>{};
    forward(**payload, sender);
  }
}

// Owns its own copies of what it needs, not the broadcaster: dropping the broadcaster aborts it.
runtime::Task<void> bridge(runtime::Runtime& rt, ConnectionInfo info, std::string channel, Sender sender,
                           BridgeTiming timing) {
  // Serves as the gap start when no run has ever subscribed.
  const Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> unheard_since;
  for (;;) {
    auto ended = co_await bridge_run(rt, info, channel, sender, timing, unheard_since);
    // Still unset: the bridge has never subscribed, and has been deaf since it started.
    if (!unheard_since) unheard_since = started;
    if (!ended) {
      if (log::enabled(log::Level::Warn)) {
        const std::string error = ended.error().display();
        log::emit(log::Level::Warn, kLogTarget, kLogFile, "redis pubsub bridge error, retrying",
                  {{"error", error}, {"channel", channel}});
      }
    } else if (sender.receiver_count() == 0) {
      log::emit(log::Level::Debug, kLogTarget, kLogFile,
                "redis pubsub bridge: no local subscribers, sleeping", {{"channel", channel}});
    }
    // Every run, failed or clean, is followed by this wait, so reconnects are spaced at least
    // retry_delay apart.
    co_await runtime::sleep_for(rt, timing.retry_delay);
  }
}

using Created = Result<std::shared_ptr<RedisInvalidationBroadcaster>, RedisBroadcasterError>;

runtime::Task<Created> finish_create(runtime::Runtime& rt,
                                     runtime::Task<Result<Connection, RedisError>> opening,
                                     ConnectionInfo info, std::string channel, std::size_t capacity,
                                     BridgeTiming timing) {
  auto conn = co_await std::move(opening);
  // Both a failed open and a failed spawn report the Connection kind; only URL parsing reports
  // Client.
  if (!conn) {
    co_return fail(RedisBroadcasterError{RedisBroadcasterError::Kind::Connection, conn.error().display()});
  }
  // The bridge receives a copy of the sender, and the broadcaster keeps the original.
  Sender sender(capacity);
  auto bridge_job = runtime::spawn(rt, bridge(rt, std::move(info), channel, sender, timing));
  if (!bridge_job) {
    co_return fail(
        RedisBroadcasterError{RedisBroadcasterError::Kind::Connection, bridge_job.error().display()});
  }
  co_return std::make_shared<RedisInvalidationBroadcaster>(std::move(*conn), std::move(channel),
                                                           std::move(sender), std::move(*bridge_job));
}

runtime::Task<core::InvalidationBroadcaster::PublishResult> finish_publish(
    runtime::Task<Result<Reply, RedisError>> cmd) {
  auto reply = co_await std::move(cmd);
  // Transport failures and error replies both map to backend_unavailable; any other reply counts
  // as success, and its subscriber count is not read.
  if (!reply) co_return fail(core::BroadcastError::backend_unavailable(reply.error().display()));
  if (reply->type == Reply::Type::Error) {
    co_return fail(core::BroadcastError::backend_unavailable(RedisError::error_reply(reply->text).display()));
  }
  co_return core::InvalidationBroadcaster::PublishResult{};
}

}  // namespace

std::string RedisBroadcasterError::display() const {
  return (kind == Kind::Client ? "redis client error: " : "redis connection manager: ") + message;
}

runtime::Task<Created> RedisInvalidationBroadcaster::create(runtime::Runtime& rt, std::string_view url,
                                                            std::string channel, std::size_t capacity,
                                                            BridgeTiming timing) {
  auto info = parse_url(url);
  // A bad URL fails at once with a ready task, without touching the network.
  if (!info) {
    return runtime::ready<Created>(
        fail(RedisBroadcasterError{RedisBroadcasterError::Kind::Client, info.error().display()}));
  }
  // Copied because the original moves into the publishing connection while the bridge needs its
  // own.
  ConnectionInfo copy = *info;
  return finish_create(rt, Connection::open(rt, std::move(*info)), std::move(copy), std::move(channel),
                       capacity, timing);
}

RedisInvalidationBroadcaster::~RedisInvalidationBroadcaster() { bridge_.abort(); }

runtime::Eventual<core::InvalidationBroadcaster::PublishResult> RedisInvalidationBroadcaster::publish(
    core::InvalidationScope scope) {
  // The scope travels as its JSON text, which forward on each listening bridge decodes back.
  return finish_publish(conn_.command({"PUBLISH", channel_, scope.to_json()}));
}

}  // namespace ostrel::redis
