#pragma once
// The offset from UTC in force in an IANA zone at an instant. The zone files list explicit
// transitions only up to a point (2037 in the files of this platform) and state in their
// footer the rule that continues them; the time library reads the transitions alone, so
// without the footer every zone would keep its last offset for ever after (no summer time
// from 2038 on).
#include <cstdint>
#include <memory>

#include "core/policy/posix_tz_rule.hpp"

namespace date {
class time_zone;
}

namespace ostrel::core {

// The rule the zone's file states in its footer; null when the file states none (version 1, an
// empty footer, one that does not read) or cannot be read. Reads the file on each call: the
// caller keeps the rule beside the zone.
std::shared_ptr<const PosixTzRule> zone_footer_rule(const date::time_zone& zone);

// Seconds east of UTC: the zone's own transitions, and `footer` (the zone's footer rule, if any)
// after the last of them. Throws what the time library throws for a zone it cannot read.
std::int64_t zone_offset_at(const date::time_zone& zone, const PosixTzRule* footer,
                            std::int64_t unix_seconds);

}  // namespace ostrel::core
