#include "core/invalidation/listener.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::core {
namespace {

constexpr std::string_view kLogTarget = "ostrel_core::invalidation";
constexpr std::string_view kLogFile = "core/src/invalidation";

void log_lagged(std::uint64_t dropped) {
  common::log::emit(common::log::Level::Warn, kLogTarget, kLogFile, "invalidation listener lagged, messages dropped",
                    {{"dropped", dropped}});
}

void log_closed() {
  common::log::emit(common::log::Level::Debug, kLogTarget, kLogFile,
                    "invalidation listener: channel closed, exiting");
}

runtime::Task<void> listen(InvalidationSubscription subscription, InvalidationCallback callback) {
  for (;;) {
    auto next = subscription.recv();
    runtime::Received<InvalidationScope> item = co_await std::move(next);
    // Awaiting cannot happen inside the visitor, so a scope hands its call out to be awaited here.
    std::optional<runtime::Task<void>> call;
    bool closed = false;
    std::visit(common::Overloaded{[&](InvalidationScope& scope) { call.emplace(callback(std::move(scope))); },
                                  [](const runtime::Lagged& lagged) { log_lagged(lagged.count); },
                                  [&](const runtime::Closed&) {
                                    log_closed();
                                    closed = true;
                                  }},
               item);
    if (closed) co_return;
    if (call) co_await std::move(*call);
  }
}

}  // namespace

common::Result<runtime::JoinHandle, runtime::RuntimeFault> spawn_invalidation_listener(
    runtime::Runtime& rt, InvalidationBroadcaster& broadcaster, InvalidationCallback callback) {
  if (!callback) return common::fail(runtime::RuntimeFault::invalid_task());
  // The subscription is taken here, not when the task first runs: scopes published between this
  // call's return and the task's start must not be missed.
  return runtime::spawn(rt, listen(broadcaster.subscribe(), std::move(callback)));
}

common::Result<runtime::JoinHandle, runtime::RuntimeFault> spawn_invalidation_listener(
    InvalidationBroadcaster& broadcaster, InvalidationCallback callback) {
  auto rt = runtime::runtime();
  if (!rt) return common::fail(std::move(rt).error());
  return spawn_invalidation_listener(**rt, broadcaster, std::move(callback));
}

}  // namespace ostrel::core
