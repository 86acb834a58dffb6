#pragma once
// A log collector that keeps every event, for the tests that assert on what the engine logs.
#include <charconv>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"

namespace ostrel::common::log {

struct OwnedField {
  std::string name;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;

  // The value as display text; floats in the shortest form that reads back to the same value.
  std::string text() const {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else {
            char buf[32];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
            (void)ec;
            return std::string(buf, end);
          }
        },
        value);
  }
};

struct OwnedEvent {
  Level level;
  std::string target;
  std::string file;
  std::string message;
  std::vector<OwnedField> fields;

  const OwnedField* field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

class CapturingCollector final : public Collector {
 public:
  void collect(const Event& event) noexcept override {
    OwnedEvent owned{event.level, std::string(event.target), std::string(event.file), std::string(event.message),
                     {}};
    owned.fields.reserve(event.fields.size());
    for (const Field& f : event.fields) {
      OwnedField of{std::string(f.name), {}};
      std::visit(
          [&of](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
              of.value = std::string(v);
            } else {
              of.value = v;
            }
          },
          f.value);
      owned.fields.push_back(std::move(of));
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(owned));
  }

  std::vector<OwnedEvent> events() const {  // a snapshot
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<OwnedEvent> take() {  // the events so far, clearing them
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<OwnedEvent> events_;
};

// Installs a CapturingCollector of every level for the lifetime of this object, then puts back
// the collector that was installed before.
class ScopedCapture {
 public:
  ScopedCapture() : previous_(exchange_collector(&collector_)) {}
  ~ScopedCapture() { set_collector(previous_.collector, previous_.lowest); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingCollector& collector() { return collector_; }

 private:
  CapturingCollector collector_;
  Installed previous_;
};

}  // namespace ostrel::common::log
