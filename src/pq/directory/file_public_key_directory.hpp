#pragma once
// A directory loaded from a JSON file: a plain bundle array, or a manifest signed by a pinned
// root key. The file is read only by reload(); lookups answer from the last good load.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pq/directory/public_key_directory.hpp"

namespace ostrel::pq {

class FilePublicKeyDirectory final : public PublicKeyDirectory {
 public:
  // Build and perform the first reload; its failure is returned and no directory exists.
  static common::Result<std::shared_ptr<FilePublicKeyDirectory>, KeyDirectoryError> load_unsigned(
      std::string path);
  // The same for a signed manifest; the root key is checked when a reload uses it.
  static common::Result<std::shared_ptr<FilePublicKeyDirectory>, KeyDirectoryError> load_signed(
      std::string path, std::vector<std::uint8_t> root_verifying_key);

  // Reads and checks the file outside the lock, then swaps the cache in one step. On failure
  // the previous cache stays in force.
  common::Result<void, KeyDirectoryError> reload();

  runtime::Task<FetchResult> fetch(std::string_view key_id) const override;
  FetchResult lookup(std::string_view key_id) const;
  std::size_t len() const override;

  FilePublicKeyDirectory(std::string path, std::optional<std::vector<std::uint8_t>> root_verifying_key)
      : path_(std::move(path)), root_verifying_key_(std::move(root_verifying_key)) {}

 private:
  using Map = std::map<std::string, PublicKeyBundle, std::less<>>;

  const std::string path_;
  const std::optional<std::vector<std::uint8_t>> root_verifying_key_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Map> cache_ = std::make_shared<const Map>();
};

}  // namespace ostrel::pq
