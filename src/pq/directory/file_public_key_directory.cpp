/*
 * Loads a public key directory from a file. read_file reads at most a fixed size; parse either
 * reads a plain bundle array or checks a signed manifest against the pinned root key before
 * reading its bundles_json. reload builds a fresh map and swaps the shared pointer under the
 * exclusive lock. Lookups take the shared lock and copy a bundle out of the current map, so a
 * failed reload leaves the previous map answering. fetch wraps lookup in a task that completes
 * without awaiting anything.
 */
#include "pq/directory/file_public_key_directory.hpp"

#include <mutex>

#include "common/caller_text.hpp"
#include "common/file.hpp"
#include "pq/directory/signed_directory_manifest.hpp"
#include "pq/ml_dsa_keys.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

namespace {

// The path quoted so that an odd file name cannot blur the message.
std::string quoted(std::string_view path) {
  std::string out;
  common::append_quoted(out, path);
  return out;
}

// Thousands of bundles fit in a few megabytes; the bound keeps a path such as /dev/zero or a
// runaway file from filling memory before the reader could refuse it.
constexpr std::size_t kMaxDirectoryFileBytes = std::size_t{64} << 20;

Result<std::string, KeyDirectoryError> read_file(const std::string& path) {
  // A read failure, including a file over the size bound, becomes BackendUnavailable; everything
  // parse refuses becomes Corrupt or RootSignatureInvalid.
  auto text = common::read_file(path, kMaxDirectoryFileBytes);
  if (!text) {
    return fail(
        KeyDirectoryError::backend_unavailable("read " + quoted(path) + ": " + text.error().display()));
  }
  return std::move(*text);
}

Result<std::vector<PublicKeyBundle>, KeyDirectoryError> parse(
    std::string_view content, const std::optional<std::vector<std::uint8_t>>& root) {
  // Without a root key, the file is taken as a bare bundle array and no signature is checked.
  if (!root) {
    auto bundles = bundles_from_json(content);
    if (!bundles) return fail(KeyDirectoryError::corrupt("bundles: " + bundles.error().display()));
    return std::move(*bundles);
  }
  auto manifest = SignedDirectoryManifest::from_json(content);
  if (!manifest) return fail(KeyDirectoryError::corrupt("manifest: " + manifest.error().display()));
  // The pinned key is decoded on every reload, so a bad root key surfaces as Corrupt "root VK"
  // when loading, not at construction.
  auto root_key = load_ml_dsa_verifying_key(*root);
  if (!root_key) return fail(KeyDirectoryError::corrupt("root VK: " + root_key.error().display()));
  // Length, decoding and the check itself all give the one refusal.
  const auto& text = manifest->bundles_json;
  // The length test short-circuits, so verify is called only on a signature of the expected size.
  if (manifest->signature.size() != crypto::kMlDsa65SignatureBytes ||
      !root_key->verify(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        manifest->signature)) {
    return fail(KeyDirectoryError::root_signature_invalid());
  }
  // The bundles come from the signed text itself, so only bytes the root signed are loaded.
  auto bundles = bundles_from_json(text);
  if (!bundles) return fail(KeyDirectoryError::corrupt("bundles_json: " + bundles.error().display()));
  return std::move(*bundles);
}

}  // namespace

Result<std::shared_ptr<FilePublicKeyDirectory>, KeyDirectoryError> FilePublicKeyDirectory::load_unsigned(
    std::string path) {
  auto dir = std::make_shared<FilePublicKeyDirectory>(std::move(path), std::nullopt);
  if (auto r = dir->reload(); !r) return fail(std::move(r.error()));
  return dir;
}

Result<std::shared_ptr<FilePublicKeyDirectory>, KeyDirectoryError> FilePublicKeyDirectory::load_signed(
    std::string path, std::vector<std::uint8_t> root_verifying_key) {
  auto dir = std::make_shared<FilePublicKeyDirectory>(std::move(path), std::move(root_verifying_key));
  if (auto r = dir->reload(); !r) return fail(std::move(r.error()));
  return dir;
}

Result<void, KeyDirectoryError> FilePublicKeyDirectory::reload() {
  auto content = read_file(path_);
  if (!content) return fail(std::move(content.error()));
  auto bundles = parse(*content, root_verifying_key_);
  if (!bundles) return fail(std::move(bundles.error()));
  auto map = std::make_shared<Map>();  // later duplicates win
  for (auto& b : *bundles) {
    // The id is copied first because `b` is moved into the map in the same call.
    std::string id = b.id;
    map->insert_or_assign(std::move(id), std::move(b));
  }
  // The lock covers only the swap. A reader holding the old map finishes its find before this can
  // proceed, and the old map is freed when cache_ drops it.
  std::unique_lock lock(mutex_);
  cache_ = std::move(map);
  return {};
}

PublicKeyDirectory::FetchResult FilePublicKeyDirectory::lookup(std::string_view key_id) const {
  std::shared_lock lock(mutex_);
  // cache_ is never null: it starts as an empty map and is only replaced by a freshly built one.
  auto it = cache_->find(key_id);
  if (it == cache_->end()) return fail(KeyDirectoryError::not_found(std::string(key_id)));
  return it->second;
}

runtime::Task<PublicKeyDirectory::FetchResult> FilePublicKeyDirectory::fetch(std::string_view key_id) const {
  co_return lookup(key_id);
}

std::size_t FilePublicKeyDirectory::len() const {
  std::shared_lock lock(mutex_);
  return cache_->size();
}

}  // namespace ostrel::pq
