#include "common/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/caller_text.hpp"

namespace ostrel::common::log {

namespace detail {
constinit std::atomic<std::uint8_t> lowest_collected{kNoLevel};
}  // namespace detail

namespace {

// Each event is handed over under this lock, so a replacement that takes it knows that no emit
// still uses the previous collector. Collectors serialise their own work anyway (the capturing
// one and the Python bridge each lock a queue), so holding it across collect() costs nothing
// they did not already pay.
constinit std::mutex g_mu;
Collector* g_collector = nullptr;         // guarded by g_mu
std::uint8_t g_lowest = detail::kNoLevel;  // guarded by g_mu; lowest_collected mirrors it

// A forked child has only the thread that forked. Another parent thread may have held the lock
// (inside an emit) at the fork, and no thread of the child would ever release it: the child takes
// a new lock in its place.
void on_fork_child() { new (&g_mu) std::mutex(); }

void register_fork_handler() {
  static const bool registered = [] {
    if (::pthread_atfork(nullptr, nullptr, &on_fork_child) != 0) {
      std::fputs("ostrel: cannot register the fork handler of the log facade\n", stderr);
      return false;
    }
    return true;
  }();
  (void)registered;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

Installed exchange_collector(Collector* collector, Level lowest) {
  register_fork_handler();
  std::lock_guard lock(g_mu);
  const Installed previous{g_collector, g_collector != nullptr ? static_cast<Level>(g_lowest) : Level::Trace};
  g_collector = collector;
  g_lowest = collector != nullptr ? static_cast<std::uint8_t>(lowest) : detail::kNoLevel;
  detail::lowest_collected.store(g_lowest, std::memory_order_relaxed);
  return previous;
}

void set_collector(Collector* collector, Level lowest) { (void)exchange_collector(collector, lowest); }

void emit(Level level, std::string_view target, std::string_view file, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  // Text fields often carry a caller's text (an action name, a principal id, a time window):
  // cut here, once for every event, rather than at each of the places that emit.
  const auto long_text = [](const Field& f) {
    const auto* text = std::get_if<std::string_view>(&f.value);
    return text != nullptr && caller_text_is_long(*text);
  };
  std::vector<std::string> cut;
  std::vector<Field> bounded;
  std::span<const Field> handed(fields.begin(), fields.size());
  if (std::any_of(fields.begin(), fields.end(), long_text)) {
    cut.reserve(fields.size());  // no reallocation: the fields below view these strings
    bounded.assign(fields.begin(), fields.end());
    for (Field& f : bounded) {
      if (!long_text(f)) continue;
      cut.push_back(caller_text(std::get<std::string_view>(f.value)));
      f.value = std::string_view(cut.back());
    }
    handed = bounded;
  }
  std::lock_guard lock(g_mu);
  // Checked again under the lock: the collector may have been replaced since the first look.
  if (g_collector == nullptr || static_cast<std::uint8_t>(level) < g_lowest) return;
  g_collector->collect(Event{level, target, file, message, handed});
}

}  // namespace ostrel::common::log
