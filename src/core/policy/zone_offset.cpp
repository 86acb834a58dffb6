#include "core/policy/zone_offset.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <date/tz.h>

#include "core/policy/posix_tz_rule.hpp"

namespace ostrel::core {
namespace {

// Where the time library, built to use the system's database, reads the zone files.
constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";

// The footer of a TZif file of version 2 or later: the TZ string on the last line, between a
// newline and the newline that ends the file (RFC 8536 §3.3). Nothing for version 1 files, an
// empty footer or one that does not read.
std::optional<PosixTzRule> read_footer(const std::string& name) {
  std::ifstream in(kZoneDirectory + name, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (file.size() < 6 || file.compare(0, 4, "TZif") != 0 || file[4] < '2' || file.back() != '\n') {
    return std::nullopt;
  }
  const std::size_t start = file.rfind('\n', file.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return PosixTzRule::parse(std::string_view(file).substr(start + 1, file.size() - start - 2));
}

// One cell per zone of the database, filled the first time that zone's footer is needed and
// never changed afterwards, so that readers take no lock. Zones and rules live as long as the
// process.
class FooterTable {
 public:
  FooterTable() {
    const date::tzdb& db = date::get_tzdb();
    first_ = db.zones.data();
    count_ = db.zones.size();
    cells_ = std::make_unique<std::atomic<const Footer*>[]>(count_);
  }

  // The rule after the zone's last transition, or null when its file states none.
  const PosixTzRule* rule(const date::time_zone& zone) {
    const auto at = reinterpret_cast<std::uintptr_t>(&zone);
    const auto base = reinterpret_cast<std::uintptr_t>(first_);
    const std::size_t index = (at - base) / sizeof(date::time_zone);
    if (at < base || index >= count_ || &first_[index] != &zone) return nullptr;  // not one of the database's
    std::atomic<const Footer*>& cell = cells_[index];
    const Footer* footer = cell.load(std::memory_order_acquire);
    if (footer == nullptr) {
      auto read = std::make_unique<const Footer>(Footer{read_footer(zone.name())});
      const Footer* expected = nullptr;
      if (cell.compare_exchange_strong(expected, read.get(), std::memory_order_acq_rel)) {
        footer = read.release();
      } else {
        footer = expected;  // another thread read it first
      }
    }
    return footer->rule ? &*footer->rule : nullptr;
  }

 private:
  struct Footer {
    std::optional<PosixTzRule> rule;
  };
  const date::time_zone* first_ = nullptr;
  std::size_t count_ = 0;
  std::unique_ptr<std::atomic<const Footer*>[]> cells_;
};

// Never destroyed: evaluations on other threads may still read rules while the process exits.
FooterTable& footers() {
  static FooterTable* const table = new FooterTable;
  return *table;
}

}  // namespace

std::int64_t zone_offset_at(const date::time_zone& zone, std::int64_t unix_seconds) {
  const auto info = zone.get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
  // After the last transition the library reports one period that runs to its largest year.
  constexpr auto kOpenEnded = date::sys_days{date::year{10000} / 1 / 1};
  if (info.end < kOpenEnded) return info.offset.count();
  const PosixTzRule* rule = footers().rule(zone);
  if (rule == nullptr) return info.offset.count();
  return rule->offset_at(unix_seconds);
}

}  // namespace ostrel::core
