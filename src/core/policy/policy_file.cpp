/*
 * Reads a JSON policy document as text, capped at kMaxPolicyFileBytes and refused unless it is all
 * valid UTF-8, and words the reason when it cannot. read_policy_file reports the first failure:
 * reading the file, then checking its bytes. display names the path and the specific cause.
 */
#include "core/policy/policy_file.hpp"

#include <cerrno>
#include <system_error>

#include "common/caller_text.hpp"
#include "common/utf8.hpp"

namespace ostrel::core {

using common::fail;
using common::FileError;

std::string PolicyFileError::display() const {
  std::string message = "cannot read JSON policy file '";
  // The path passes through append_caller_text rather than plain concatenation.
  common::append_caller_text(message, path);
  message += "': ";
  if (kind == Kind::InvalidUtf8) {
    // The offset is the first byte of the first invalid sequence; bytes before it are valid UTF-8.
    message += "stream did not contain valid UTF-8 (byte offset " + std::to_string(offset) + ")";
  } else if (file.kind == FileError::Kind::NotRegularFile && file.directory) {
    // A directory gets the system's own wording for EISDIR rather than the generic
    // not-a-regular-file text.
    message += std::system_category().message(EISDIR);
  } else if (file.kind == FileError::Kind::TooLarge) {
    message += "file of " + std::to_string(file.size) + " bytes exceeds the limit of " +
               std::to_string(file.limit) + " bytes (64 MiB) for a policy document";
  } else {
    message += file.display();
  }
  return message;
}

common::Result<std::string, PolicyFileError> read_policy_file(const std::string& path) {
  auto text = common::read_file(path, kMaxPolicyFileBytes);
  if (!text) {
    return fail(PolicyFileError{.kind = PolicyFileError::Kind::File, .path = path, .file = text.error()});
  }
  // first_invalid_utf8 returns the text's size when every byte is valid. For a 10-byte file with a
  // bad byte at 4 it returns 4.
  if (std::size_t bad = common::first_invalid_utf8(*text); bad != text->size()) {
    return fail(PolicyFileError{.kind = PolicyFileError::Kind::InvalidUtf8, .path = path, .offset = bad});
  }
  return std::move(*text);
}

}  // namespace ostrel::core
