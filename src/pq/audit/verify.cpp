/*
 * Checks an audit chain held in memory in two passes. ChainLinker walks the entries in order,
 * checking consecutive indexes and previous-hash links, and stops at the first break.
 * check_entries then runs the signature and chain-hash check on every entry that linked, in
 * parallel chunks. verify_chain_from runs detect_mode and the verifier's mode check first, so a
 * mixed or wrongly moded chain fails before any signature work. The error returned is always the
 * earliest in chain order, because entry-check failures lie below the first broken link.
 * verify_chain adds that a whole chain starts at index 0 and links from kGenesis.
 */
#include "pq/audit/verify.hpp"

#include <algorithm>
#include <atomic>

#include "common/caller_text.hpp"
#include "pq/audit/parallel.hpp"

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

// Entries handed to a core at a time: enough to keep the hand-out counter cold, few enough
// that two cores end close together.
constexpr std::size_t kCheckChunk = 4;

}  // namespace

namespace detail {

std::string successor_text(std::uint64_t index) {
  // UINT64_MAX + 1 would wrap to 0, so the successor of the largest index is written out as the
  // decimal text of 2^64 instead.
  if (index == UINT64_MAX) return "18446744073709551616";
  return std::to_string(index + 1);
}

PqError mode_inconsistent(std::uint64_t index, ChainMode before, ChainMode entry) {
  std::string reason = "chain mode inconsistent: started as ";
  reason += mode_text(before);
  reason += ", entry is ";
  reason += mode_text(entry);
  reason += " (possible splice)";
  return PqError::chain_broken(index, std::move(reason));
}

PqError verifier_mode_mismatch(std::uint64_t index, ChainMode chain, ChainMode verifier) {
  std::string reason = "verifier/chain mode mismatch: chain is ";
  reason += mode_text(chain);
  reason += ", verifier is ";
  reason += mode_text(verifier);
  return PqError::chain_broken(index, std::move(reason));
}

PqError segment_boundary(std::uint64_t next, std::uint64_t first) {
  return PqError::chain_broken(next, "segment boundary mismatch: expected next index " +
                                         std::to_string(next) + ", segment starts at " +
                                         std::to_string(first));
}

PqError not_from_index_zero(std::uint64_t first) {
  return PqError::chain_broken(
      0, "full-chain verification expects the chain to start at index 0, got " + std::to_string(first));
}

// The signature is checked first, so a forged entry reports a signature failure rather than a hash
// mismatch. A failure of compute_chain_hash itself is passed through unchanged.
std::optional<PqError> check_entry(const SignedAuditEntry& entry, const Verifier& verifier) {
  if (auto r = verifier.verify(entry.signed_payload); !r) {
    return PqError::chain_broken(entry.index, "signature verification failed: " + r.error().display());
  }
  auto h = compute_chain_hash(entry.index, entry.previous_hash, entry.signed_payload);
  if (!h) return std::move(h.error());
  if (*h != entry.entry_hash) return PqError::chain_broken(entry.index, "entry hash mismatch");
  return std::nullopt;
}

std::vector<std::optional<PqError>> check_entries(std::span<const SignedAuditEntry> entries,
                                                  const Verifier& verifier, std::size_t limit) {
  // check_run passes the count of entries that linked as `limit`, so entries after a broken link
  // are never checked. Each slot stays empty until its entry is checked.
  const std::size_t n = std::min(limit, entries.size());
  std::vector<std::optional<PqError>> results(n);
  // Position of the first failure seen so far: later entries cannot change the outcome.
  std::atomic<std::size_t> first_failure{n};
  for_each_chunk(n, kCheckChunk, [&](std::size_t begin, std::size_t end) {
    // A chunk also stops at the lowest failure known so far, since only entries before it can
    // change which failure comes first. Example: with 9 failed, a core on chunk 12..16 stops at
    // once, while one on 4..8 carries on.
    for (std::size_t i = begin; i < end && i < first_failure.load(std::memory_order_relaxed); ++i) {
      results[i] = check_entry(entries[i], verifier);
      if (results[i]) {
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        // Lowers first_failure to i only while i is below the value seen. A failed exchange
        // reloads `seen`, so failures at 9 and 5 racing each other leave 5. The return ends this
        // chunk, whose later entries lie past the failure.
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  return results;
}

std::optional<PqError> ChainLinker::link_error(const SignedAuditEntry& entry) const {
  if (last_index_) {
    // When the last index was UINT64_MAX, every further entry fails. The error's index then stays
    // UINT64_MAX, while the text names the 2^64 successor. With no last index, the first entry's
    // index is taken as given.
    if (*last_index_ == UINT64_MAX || entry.index != *last_index_ + 1) {
      // There is no index after the largest one: whatever follows it is out of place.
      const std::uint64_t expected = *last_index_ == UINT64_MAX ? UINT64_MAX : *last_index_ + 1;
      return PqError::chain_broken(expected, "expected index " + successor_text(*last_index_) + ", got " +
                                                 std::to_string(entry.index));
    }
  }
  // The first entry is also linked, against the anchor the linker was built with.
  if (entry.previous_hash != expected_) {
    return PqError::chain_broken(entry.index, "hash chain broken: expected '" +
                                                  common::caller_text(expected_) + "', got '" +
                                                  common::caller_text(entry.previous_hash) + "'");
  }
  return std::nullopt;
}

// check_run calls this as soon as an entry links, before its signature is checked; a later check
// failure still fails the whole run.
void ChainLinker::advance(const SignedAuditEntry& entry) {
  expected_ = entry.entry_hash;
  last_index_ = entry.index;
}

Result<void, PqError> ChainLinker::check_run(std::span<const SignedAuditEntry> run,
                                             const Verifier& verifier) {
  // The links first, in order: they are cheap, and no entry after a broken link needs checking.
  std::size_t linked = 0;
  std::optional<PqError> link_failure;
  // `linked` ends as the count of entries that linked, and `link_failure` holds the break, if any.
  for (; linked < run.size(); ++linked) {
    link_failure = link_error(run[linked]);
    if (link_failure) break;
    advance(run[linked]);
  }
  auto results = check_entries(run, verifier, linked);
  // The results are in chain order and all lie before any link break, so the first present one is
  // the earliest failure.
  for (auto& r : results) {
    if (r) return fail(std::move(*r));
  }
  if (link_failure) return fail(std::move(*link_failure));
  return {};
}

}  // namespace detail

Result<std::optional<ChainMode>, PqError> detect_mode(std::span<const SignedAuditEntry> entries) {
  if (entries.empty()) return std::optional<ChainMode>();
  ChainMode previous = entries.front().mode();
  // Each later entry is compared with the first entry's mode. Any difference returns at once, so
  // that mode is also the predecessor's.
  for (const SignedAuditEntry& e : entries.subspan(1)) {
    if (e.mode() != previous) return fail(detail::mode_inconsistent(e.index, previous, e.mode()));
  }
  return std::optional<ChainMode>(previous);
}

Result<void, PqError> verify_chain_from(std::span<const SignedAuditEntry> entries, const Verifier& verifier,
                                        std::string_view anchor) {
  // An empty run passes without touching the verifier, and the `**mode` below relies on this,
  // since detect_mode returns a value for any non-empty run.
  if (entries.empty()) return {};
  auto mode = detect_mode(entries);
  if (!mode) return fail(std::move(mode.error()));
  const ChainMode verifier_mode = verifier.is_hybrid() ? ChainMode::Hybrid : ChainMode::PqOnly;
  if (**mode != verifier_mode) {
    return fail(detail::verifier_mode_mismatch(entries.front().index, **mode, verifier_mode));
  }
  detail::ChainLinker linker{std::string(anchor)};
  return linker.check_run(entries, verifier);
}

Result<void, PqError> verify_chain(std::span<const SignedAuditEntry> entries, const Verifier& verifier) {
  // Only the first index is checked here; ChainLinker enforces that the rest follow it.
  if (!entries.empty() && entries.front().index != 0) {
    return fail(detail::not_from_index_zero(entries.front().index));
  }
  return verify_chain_from(entries, verifier, kGenesis);
}

}  // namespace ostrel::pq::audit
