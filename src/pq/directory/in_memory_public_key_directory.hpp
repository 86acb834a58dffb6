#pragma once
// A directory filled and changed by code. Lookups share a reader lock; changes take it alone.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "pq/directory/public_key_directory.hpp"

namespace ostrel::pq {

class InMemoryPublicKeyDirectory final : public PublicKeyDirectory {
 public:
  InMemoryPublicKeyDirectory() = default;
  // Each bundle under its own id; of two with one id, the later wins.
  static std::shared_ptr<InMemoryPublicKeyDirectory> from_bundles(std::span<const PublicKeyBundle> bundles);

  // Inserts or replaces; returns the bundle replaced.
  std::optional<PublicKeyBundle> insert(PublicKeyBundle bundle);
  std::optional<PublicKeyBundle> remove(std::string_view key_id);

  // Never waits.
  runtime::Task<FetchResult> fetch(std::string_view key_id) const override;
  FetchResult lookup(std::string_view key_id) const;
  std::size_t len() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, PublicKeyBundle, std::less<>> bundles_;
};

}  // namespace ostrel::pq
