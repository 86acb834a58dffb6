#include "core/policy/zone_offset.hpp"

#include <chrono>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>

#include <date/tz.h>

namespace ostrel::core {
namespace {

// Where the time library, built to use the system's database, reads the zone files.
constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";

}  // namespace

// The footer of a TZif file of version 2 or later: the TZ string on the last line, between a
// newline and the newline that ends the file (RFC 8536 §3.3).
std::shared_ptr<const PosixTzRule> zone_footer_rule(const date::time_zone& zone) {
  std::ifstream in(kZoneDirectory + zone.name(), std::ios::binary);
  if (!in) return nullptr;
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (file.size() < 6 || file.compare(0, 4, "TZif") != 0 || file[4] < '2' || file.back() != '\n') {
    return nullptr;
  }
  const std::size_t start = file.rfind('\n', file.size() - 2);
  if (start == std::string::npos) return nullptr;
  auto rule = PosixTzRule::parse(std::string_view(file).substr(start + 1, file.size() - start - 2));
  if (!rule) return nullptr;
  return std::make_shared<const PosixTzRule>(*rule);
}

std::int64_t zone_offset_at(const date::time_zone& zone, const PosixTzRule* footer,
                            std::int64_t unix_seconds) {
  const auto info = zone.get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
  // After the last transition the library reports one period that runs to its largest year.
  constexpr auto kOpenEnded = date::sys_days{date::year{10000} / 1 / 1};
  if (info.end < kOpenEnded || footer == nullptr) return info.offset.count();
  return footer->offset_at(unix_seconds);
}

}  // namespace ostrel::core
