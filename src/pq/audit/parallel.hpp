#pragma once
// Spreads independent pieces of CPU-bound work (signature checks, line parsing) over the
// processor cores: the calling thread and one helper thread per further core take chunks of
// [0, n) in increasing order until none is left.
#include <cstddef>
#include <functional>

namespace ostrel::pq::audit {

// Cores this process may run on (at least 1).
std::size_t usable_cores() noexcept;

// Calls work(begin, end) for consecutive chunks of at most `chunk` items covering [0, n), from
// the calling thread and up to usable_cores() - 1 helpers, and returns once every call has
// returned. Helpers that cannot be started leave their share to the others. An exception thrown
// by `work` is rethrown here after all threads have stopped (remaining chunks are skipped).
void for_each_chunk(std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace ostrel::pq::audit
