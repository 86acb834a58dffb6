#pragma once
// The key directory contract: maps the key id stamped into a signed token envelope to the
// signer's public bundle. Implementations are shared between threads and safe for concurrent use.
#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "pq/directory/key_directory_error.hpp"
#include "pq/public_key_bundle.hpp"
#include "runtime/task.hpp"

namespace ostrel::pq {

class PublicKeyDirectory {
 public:
  using FetchResult = common::Result<PublicKeyBundle, KeyDirectoryError>;

  virtual ~PublicKeyDirectory() = default;
  // A copy of the bundle. Tasks start when awaited, so `key_id` must stay valid until the task
  // has completed.
  virtual runtime::Task<FetchResult> fetch(std::string_view key_id) const = 0;
  virtual std::size_t len() const = 0;
};

}  // namespace ostrel::pq
