#pragma once
// Checking a signed audit chain held in memory (log_check.hpp checks one read back from its JSON
// lines): the entries must come in consecutive order from an anchor, each linked to the previous
// entry's hash, each signed in the verifier's mode, each carrying the chain hash of its own
// content. Signature checks are independent of each other and run on every core; the links are a
// cheap pass in order. Whatever runs in parallel, the failure reported is the first one in chain order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pq/audit/entry.hpp"
#include "pq/pq_error.hpp"
#include "pq/verifier.hpp"

namespace ostrel::pq::audit {

// The common mode; nothing for no entries; ChainBroken at the first entry whose mode differs
// from its predecessor's.
common::Result<std::optional<ChainMode>, PqError> detect_mode(
    std::span<const SignedAuditEntry> entries);

// The entries, whose first index is taken as given, linked from `anchor`.
common::Result<void, PqError> verify_chain_from(std::span<const SignedAuditEntry> entries,
                                                              const Verifier& verifier,
                                                              std::string_view anchor);
// A whole chain: index 0 from "genesis".
common::Result<void, PqError> verify_chain(std::span<const SignedAuditEntry> entries,
                                                         const Verifier& verifier);

// The pieces the functions above are made of, shared with the streaming check of exported logs.
namespace detail {

// The per-entry checks that need nothing but the entry: its signature, then its chain hash.
[[nodiscard]] std::optional<PqError> check_entry(const SignedAuditEntry& entry, const Verifier& verifier);

// check_entry over a run, on every core; the results of entries after the first failure are
// left empty (they are never looked at). `limit` bounds the entries to check.
std::vector<std::optional<PqError>> check_entries(std::span<const SignedAuditEntry> entries,
                                                  const Verifier& verifier, std::size_t limit);

// The in-order part of a walk over a chain: consecutive indexes and hash links.
class ChainLinker {
 public:
  explicit ChainLinker(std::string anchor) : expected_(std::move(anchor)) {}

  // The failure of the next entry's index or link, if any; the state does not move.
  [[nodiscard]] std::optional<PqError> link_error(const SignedAuditEntry& entry) const;
  // Moves past an entry that linked and checked.
  void advance(const SignedAuditEntry& entry);
  // Links and checks a run of consecutive entries, the entry checks on every core.
  common::Result<void, PqError> check_run(std::span<const SignedAuditEntry> run,
                                                        const Verifier& verifier);

 private:
  std::string expected_;
  std::optional<std::uint64_t> last_index_;
};

// The ChainBroken of the modes of two neighbouring entries.
PqError mode_inconsistent(std::uint64_t index, ChainMode before, ChainMode entry);
PqError verifier_mode_mismatch(std::uint64_t index, ChainMode chain, ChainMode verifier);
PqError segment_boundary(std::uint64_t next, std::uint64_t first);
PqError not_from_index_zero(std::uint64_t first);
// One past `index` as text, also for the largest index (whose successor has no 64-bit value).
std::string successor_text(std::uint64_t index);

}  // namespace detail

}  // namespace ostrel::pq::audit
