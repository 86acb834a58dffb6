#pragma once
// The offset from UTC in force in an IANA zone at an instant. The zone files list explicit
// transitions only up to a point (2037 in the files of this platform) and state in their
// footer the rule that continues them; the time library reads the transitions alone, so
// without the footer every zone would keep its last offset for ever after (no summer time
// from 2038 on).
#include <cstdint>

namespace date {
class time_zone;
}

namespace ostrel::core {

// Seconds east of UTC. The zone's file is read the first time the rule after its last
// transition is needed. Throws what the time library throws for a zone it cannot read.
std::int64_t zone_offset_at(const date::time_zone& zone, std::int64_t unix_seconds);

}  // namespace ostrel::core
