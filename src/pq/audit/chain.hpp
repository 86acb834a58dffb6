#pragma once
// The signed audit chain: every appended AuditEntry is signed and linked to its predecessor by
// the chain hash, and kept in memory until pruned from the front. Safe for concurrent use: one
// lock guards the state, and signing, the slow part of an append, runs outside it, so appends
// from several threads sign in parallel and are numbered in the order they take the lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pq/audit/entry.hpp"
#include "pq/pq_error.hpp"
#include "pq/signer.hpp"

namespace ostrel::pq::audit {

class SignedAuditChain {
 public:
  explicit SignedAuditChain(Signer signer);

  SignedAuditChain(const SignedAuditChain&) = delete;
  SignedAuditChain& operator=(const SignedAuditChain&) = delete;

  // Signs the entry's JSON and links it at the end. On failure the chain is untouched.
  common::Result<SignedAuditEntry, PqError> append(const AuditEntry& entry);

  ChainMode mode() const noexcept { return mode_; }
  std::uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  std::string head_hash() const;
  std::uint64_t base_index() const;
  // previous_hash of the oldest retained entry; head_hash when nothing is retained.
  std::string anchor_hash() const;
  // Copies of the retained entries, oldest first.
  std::vector<SignedAuditEntry> entries() const;
  // The retained entries with index >= from; ChainBroken when `from` was already pruned.
  common::Result<std::vector<SignedAuditEntry>, PqError> entries_since(
      std::uint64_t from) const;
  // Drops retained entries with index < before; returns how many. len and head_hash stay.
  std::uint64_t prune_before(std::uint64_t before);
  std::uint64_t resident_bytes() const;
  std::uint64_t resident_entries() const;
  // (resident entries, resident bytes), read together.
  std::pair<std::uint64_t, std::uint64_t> resident_stats() const;
  common::Result<std::string, PqError> export_jsonl() const;

 private:
  struct State {
    std::deque<SignedAuditEntry> entries;
    std::string head_hash{kGenesis};
    std::uint64_t len = 0;
    std::uint64_t base_index = 0;
    std::uint64_t resident_bytes = 0;
  };

  const Signer signer_;
  const ChainMode mode_;
  mutable std::mutex mu_;
  State state_;
};

}  // namespace ostrel::pq::audit
