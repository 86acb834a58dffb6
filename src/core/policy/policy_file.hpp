#pragma once
// A JSON policy document read from a file named by the host.
#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace ostrel::core {

// Far beyond any real rule set, and small enough that a file named by mistake (a log, a disk
// image) is refused before it is held in memory.
inline constexpr std::size_t kMaxPolicyFileBytes = std::size_t{64} << 20;

struct PolicyFileError {
  enum class Kind {
    File,         // file: why it could not be read
    InvalidUtf8,  // offset: the first byte that is not UTF-8
  };
  Kind kind;
  std::string path{};
  common::FileError file{};
  std::size_t offset = 0;

  // "cannot read JSON policy file '{path}': {why}", the path cut as caller text. Why: the
  // system's error text ("Is a directory" for a directory), "not a regular file",
  // "path contains a NUL byte", "file of {n} bytes exceeds the limit of 67108864 bytes (64 MiB)
  // for a policy document" or "stream did not contain valid UTF-8 (byte offset {n})".
  std::string display() const;
};

// The text of the policy file at `path`: a regular file (or a link to one) of at most
// kMaxPolicyFileBytes bytes of UTF-8. Does file I/O only, so callers may run it unlocked.
common::Result<std::string, PolicyFileError> read_policy_file(const std::string& path);

}  // namespace ostrel::core
