/*
 * Keeps bundles in a map keyed by id behind a shared_mutex. insert and remove take it exclusively
 * and return the displaced bundle; lookup and len share it.
 */
#include "pq/directory/in_memory_public_key_directory.hpp"

#include <mutex>

namespace ostrel::pq {

std::shared_ptr<InMemoryPublicKeyDirectory> InMemoryPublicKeyDirectory::from_bundles(
    std::span<const PublicKeyBundle> bundles) {
  auto dir = std::make_shared<InMemoryPublicKeyDirectory>();
  // No lock is needed, since the directory is not yet visible to other threads.
  for (const auto& b : bundles) dir->bundles_.insert_or_assign(b.id, b);
  return dir;
}

std::optional<PublicKeyBundle> InMemoryPublicKeyDirectory::insert(PublicKeyBundle bundle) {
  std::unique_lock lock(mutex_);
  auto it = bundles_.find(bundle.id);
  if (it == bundles_.end()) {
    // The id is copied before the bundle is moved, so the key never comes from a moved-from
    // bundle.
    std::string id = bundle.id;
    bundles_.emplace(std::move(id), std::move(bundle));
    return std::nullopt;
  }
  // Replaces the stored bundle and hands back the old one.
  return std::exchange(it->second, std::move(bundle));
}

std::optional<PublicKeyBundle> InMemoryPublicKeyDirectory::remove(std::string_view key_id) {
  std::unique_lock lock(mutex_);
  auto it = bundles_.find(key_id);
  if (it == bundles_.end()) return std::nullopt;
  PublicKeyBundle out = std::move(it->second);
  bundles_.erase(it);
  return out;
}

PublicKeyDirectory::FetchResult InMemoryPublicKeyDirectory::lookup(std::string_view key_id) const {
  std::shared_lock lock(mutex_);
  auto it = bundles_.find(key_id);
  if (it == bundles_.end()) return common::fail(KeyDirectoryError::not_found(std::string(key_id)));
  return it->second;
}

runtime::Task<PublicKeyDirectory::FetchResult> InMemoryPublicKeyDirectory::fetch(
    std::string_view key_id) const {
  co_return lookup(key_id);
}

std::size_t InMemoryPublicKeyDirectory::len() const {
  std::shared_lock lock(mutex_);
  return bundles_.size();
}

}  // namespace ostrel::pq
