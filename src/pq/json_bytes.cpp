/*
 * Renders instants as text by editing the "Z"-terminated output of format_rfc3339.
 */
#include "pq/json_bytes.hpp"

namespace ostrel::pq {

std::string rfc3339_with_offset(common::Instant t) {
  std::string s = common::format_rfc3339(t);
  s.pop_back();  // the "Z"
  s += "+00:00";
  return s;
}

std::string utc_display(common::Instant t) {
  std::string s = common::format_rfc3339(t);
  s.pop_back();
  // Only the first 'T' becomes a space.
  if (const auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  s += " UTC";
  return s;
}

}  // namespace ostrel::pq
