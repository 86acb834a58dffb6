#pragma once
// Which process an object was made in. A forked child holds a copy of every object of its parent
// but runs none of the parent's other threads: a lock one of them held at the fork stays held for
// good in the child, and a thread the parent would have waited for is not there to finish. An
// object that owns a thread, or a lock such a thread may hold, notes the generation it was made
// in; in a child, where the generation differs, it starts over or refuses instead of waiting.
#include <cstdint>

namespace ostrel::common {

// 0 in the process that loaded this code, and one more in every forked child than in its parent.
// One atomic load.
std::uint64_t fork_generation() noexcept;

}  // namespace ostrel::common
