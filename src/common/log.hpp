#pragma once
// Structured logging facade. Components emit events (level, target, source file, fixed message,
// named fields) to a process-wide collector, which receives the events from its lowest level
// up. An event that no collector takes costs one atomic load: emit sites whose fields take work
// to build test `enabled(level)` first.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace ostrel::common::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string_view target;   // e.g. "ostrel_core::gate"
  std::string_view file;     // e.g. "core/src/gate"
  std::string_view message;  // a fixed text
  std::span<const Field> fields;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Called from any thread, one event at a time; must neither emit events itself nor wait for
  // a thread that may be emitting.
  virtual void collect(const Event& event) noexcept = 0;
};

// Installs (or with nullptr removes) the process-wide collector, which receives the events at
// `lowest` and above. Returns once no emit still uses the previous collector, so the caller may
// then destroy it.
void set_collector(Collector* collector, Level lowest = Level::Trace);
// As set_collector, returning the collector installed before and its lowest level (for a
// caller that puts it back later).
struct Installed {
  Collector* collector;
  Level lowest;
};
Installed exchange_collector(Collector* collector, Level lowest = Level::Trace);

namespace detail {
// The lowest level a collector takes, or kNoLevel when there is no collector.
inline constexpr std::uint8_t kNoLevel = static_cast<std::uint8_t>(Level::Error) + 1;
extern std::atomic<std::uint8_t> lowest_collected;
}  // namespace detail

// Whether an event at `level` would reach a collector now.
inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= detail::lowest_collected.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view file, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace ostrel::common::log
