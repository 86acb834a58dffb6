#pragma once
// A property a fuzz target asserts. A broken one aborts, which libFuzzer records as a crash with
// the input that caused it and the replay reports by the name of the input file.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrel::fuzz {

[[noreturn]] inline void property_broken(std::string_view what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace ostrel::fuzz

#define OSTREL_FUZZ_CHECK(cond, what) \
  ((cond) ? static_cast<void>(0) : ::ostrel::fuzz::property_broken(what, __FILE__, __LINE__))
