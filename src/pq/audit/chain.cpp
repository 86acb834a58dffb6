/*
 * Implements the signed audit chain. An append signs the entry's JSON before taking the lock.
 * Under the lock it computes the link hash from the current length and head, stores the entry, and
 * advances head_hash, len and the byte estimate. Readers copy state under the same lock.
 * prune_before removes entries from the front and raises base_index, while len and head_hash stay,
 * so indices stay absolute and a deque position is an index minus base_index.
 */
#include "pq/audit/chain.hpp"

#include <algorithm>
#include <iterator>

#include "common/saturating.hpp"

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

// mode_ can read signer_ here because signer_ is declared first, so it is already initialised when
// mode_'s initialiser runs.
SignedAuditChain::SignedAuditChain(Signer signer)
    : signer_(std::move(signer)), mode_(signer_.is_hybrid() ? ChainMode::Hybrid : ChainMode::PqOnly) {}

Result<SignedAuditEntry, PqError> SignedAuditChain::append(const AuditEntry& entry) {
  auto json = entry.to_json();
  if (!json) return fail(std::move(json.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json->data());
  // Signing comes before the lock, so a signing failure leaves the chain unchanged and concurrent
  // appends sign in parallel. The signed bytes therefore cannot contain the index, which is
  // assigned only once the lock is held.
  auto payload = signer_.sign({bytes, json->size()});
  if (!payload) return fail(std::move(payload.error()));

  std::lock_guard lock(mu_);
  // The current length becomes the new entry's index. For example, with len 5 the entry gets index
  // 5 and len becomes 6.
  const std::uint64_t i = state_.len;
  // Hashed under the lock: the link depends on the head, which only the lock holder knows.
  auto h = compute_chain_hash(i, state_.head_hash, *payload);
  // Returning here happens before any field of state_ changes, so a hash failure also leaves the
  // chain untouched.
  if (!h) return fail(std::move(h.error()));
  SignedAuditEntry& e = state_.entries.emplace_back(SignedAuditEntry{.index = i,
                                                                     .previous_hash = state_.head_hash,
                                                                     .signed_payload = std::move(*payload),
                                                                     .entry_hash = std::move(*h)});
  state_.head_hash = e.entry_hash;
  state_.len = i + 1;
  const std::uint64_t size = e.size_estimate();
  // The running total saturates instead of wrapping.
  state_.resident_bytes = common::saturating_add(state_.resident_bytes, size);
  return e;
}

std::uint64_t SignedAuditChain::len() const {
  std::lock_guard lock(mu_);
  return state_.len;
}

std::string SignedAuditChain::head_hash() const {
  std::lock_guard lock(mu_);
  return state_.head_hash;
}

std::uint64_t SignedAuditChain::base_index() const {
  std::lock_guard lock(mu_);
  return state_.base_index;
}

std::string SignedAuditChain::anchor_hash() const {
  std::lock_guard lock(mu_);
  // The oldest retained entry's previous_hash is where a check of the retained entries starts.
  // Once everything is pruned, head_hash is that starting point, and the next append links to it.
  return state_.entries.empty() ? state_.head_hash : state_.entries.front().previous_hash;
}

std::vector<SignedAuditEntry> SignedAuditChain::entries() const {
  std::lock_guard lock(mu_);
  return {state_.entries.begin(), state_.entries.end()};
}

Result<std::vector<SignedAuditEntry>, PqError> SignedAuditChain::entries_since(std::uint64_t from) const {
  std::lock_guard lock(mu_);
  if (from < state_.base_index) {
    return fail(PqError::chain_broken(from, "entries_since(" + std::to_string(from) +
                                                ") requested an evicted index; base_index is " +
                                                std::to_string(state_.base_index)));
  }
  // Example: with base_index 10 and five entries (indices 10 to 14), from 12 gives skip 2 and
  // returns indices 12 to 14. A from of 20 clamps skip to 5 and returns an empty vector.
  const std::uint64_t skip = std::min<std::uint64_t>(from - state_.base_index, state_.entries.size());
  return std::vector<SignedAuditEntry>(state_.entries.begin() + static_cast<std::ptrdiff_t>(skip),
                                       state_.entries.end());
}

std::uint64_t SignedAuditChain::prune_before(std::uint64_t before) {
  std::lock_guard lock(mu_);
  // Example: with base_index 0, len 8 and before 3, entries 0, 1 and 2 are dropped and base_index
  // becomes 3. A before larger than len is clamped, and the empty check ends the loop if the deque
  // runs out first.
  const std::uint64_t target = std::min(before, state_.len);
  std::uint64_t dropped = 0;
  while (state_.base_index + dropped < target && !state_.entries.empty()) {
    const std::uint64_t size = state_.entries.front().size_estimate();
    // The subtraction is floored at zero so the estimate never wraps below it.
    state_.resident_bytes = state_.resident_bytes > size ? state_.resident_bytes - size : 0;
    state_.entries.pop_front();
    ++dropped;
  }
  state_.base_index += dropped;
  return dropped;
}

std::uint64_t SignedAuditChain::resident_bytes() const {
  std::lock_guard lock(mu_);
  return state_.resident_bytes;
}

std::uint64_t SignedAuditChain::resident_entries() const {
  std::lock_guard lock(mu_);
  return state_.len - state_.base_index;
}

std::pair<std::uint64_t, std::uint64_t> SignedAuditChain::resident_stats() const {
  std::lock_guard lock(mu_);
  return {state_.len - state_.base_index, state_.resident_bytes};
}

Result<std::string, PqError> SignedAuditChain::export_jsonl() const {
  // Copied under the lock, rendered outside it, so that appends are not held up by the export.
  const std::vector<SignedAuditEntry> copy = entries();
  // The copy comes from entries(), which holds the lock only while copying, so rendering runs
  // unlocked.
  return audit::export_jsonl(copy);
}

}  // namespace ostrel::pq::audit
