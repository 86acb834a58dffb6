#pragma once
// Test-only view of the program's heap, through replacements of the global operator new and
// delete (heap_probe.cpp): how many bytes are live, and a way to make the next allocation on this
// thread fail as if memory had run out. For tests that check what a structure keeps and what it
// does when an update cannot allocate, without reaching into its members.
#include <cstddef>
#include <cstdint>

namespace ostrel::testing {

// Bytes currently allocated through operator new, all threads together.
std::int64_t live_heap_bytes() noexcept;

// The next allocation through operator new on this thread throws std::bad_alloc.
void fail_next_allocation() noexcept;

}  // namespace ostrel::testing
