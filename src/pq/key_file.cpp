// Key files: the secret keypair blob on disk, owner-only.
//
// A key file is often the only copy of a secret key, so it is never truncated in place: the
// file helper writes the blob to an anonymous file that takes the key file's name only once it is
// complete and synced, so neither a failure nor a crash leaves the old key damaged or a copy of
// the secret beside it.
#include <sys/stat.h>

#include <string>

#include "common/file.hpp"
#include "pq/ostrel_key_pair.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

namespace {

// A secret keypair blob is a few kilobytes; the bound keeps a path such as /dev/zero or a runaway
// file from filling memory before the blob reader could refuse it.
constexpr std::size_t kMaxKeyFileBytes = std::size_t{1} << 20;

PqError file_error(std::string_view what, const std::string& path, const common::FileError& error) {
  if (error.kind == common::FileError::Kind::TemporaryName) {
    return PqError::serialization(common::with_context("key file name", error));
  }
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += error.display();
  return PqError::serialization(std::move(text));
}

std::string_view save_step(common::FileError::Step step) {
  switch (step) {
    case common::FileError::Step::Open:
      return "open key file";
    case common::FileError::Step::Read:
    case common::FileError::Step::Write:
      return "write key file";
    case common::FileError::Step::Sync:
      return "sync key file";
    case common::FileError::Step::Chmod:
      return "chmod key file";
  }
  return "write key file";
}

}  // namespace

Result<void, PqError> OstrelKeyPair::save_to_file(const std::string& path) const {
  // The blob, wiped on every exit (its own destructor).
  auto blob = to_secret_bytes();
  if (!blob) return fail(std::move(blob.error()));
  // An existing file keeps at most its owner read and write bits.
  auto saved = common::replace_file(path, blob->span(), 0600);
  if (!saved) return fail(file_error(save_step(saved.error().step), path, saved.error()));
  return {};
}

Result<OstrelKeyPair, PqError> OstrelKeyPair::load_from_file(const std::string& path) {
  auto blob = common::read_secret_file(path, kMaxKeyFileBytes);
  if (!blob) return fail(file_error("read key file", path, blob.error()));
  return from_secret_bytes(blob->span());
}

}  // namespace ostrel::pq
