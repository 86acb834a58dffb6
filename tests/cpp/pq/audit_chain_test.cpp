/*
 * Tests the signed, hash-linked audit chain: the exact JSON an AuditEntry serializes to, the chain
 * hash computed over a signed payload, and how SignedAuditChain appends, exports, prunes and
 * serves entries. Each appended entry records its index, the previous entry's hash ("genesis" for
 * the first) and its own hash. verify_chain and verify_chain_from recheck those links. Pruning
 * moves the base index and anchor hash forward, and the next append still links to the last hash.
 * Support helpers supply the shared keypair, the verifiers and the prefilled chains.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pq/audit/chain.hpp"
#include "pq/audit/verify.hpp"
#include "pq/audit_support.hpp"
#include "support/audit_reference.hpp"

namespace ostrel::pq::audit {
namespace {

using testing::audit_entry;
using testing::audit_verifier;
using testing::error_text;
using testing::exported;
using testing::filled_chain;
using testing::shared_keypair;

// Every optional is left absent, and the text fields need JSON escaping (a quote, a newline, a
// non-ASCII letter), so the expected serialization below can be matched byte for byte.
AuditEntry fixed_entry() {
  AuditEntry e;
  e.id = *common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  e.evaluation_id = *common::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  e.session_id = *common::Uuid::parse("ffeeddcc-bbaa-4988-7766-554433221100");
  e.timestamp = common::Instant{1740824430, 120'000'000};  // 2025-03-01T10:20:30.120Z
  e.principal_id = "ana \"a\"";
  e.action_name = "pay";
  e.verdict = "refuse";
  e.verdict_detail = "zoë\n";
  return e;
}

// The key order is fixed and differs from the order fixed_entry assigns fields: session_id is set
// third but serialized tenth. Absent optionals are written as null, not omitted.
TEST(AuditEntryJson, AllTwelveKeysInOrderWithNullsForAbsentOptionals) {
  auto json = fixed_entry().to_json();
  ASSERT_TRUE(json) << json.error().display();
  // The quote is escaped as \", the newline becomes \n and the non-ASCII letter passes through
  // unescaped; 120'000'000 nanoseconds is written as .120.
  EXPECT_EQ(*json,
            "{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"evaluation_id\":\"00112233-4455-6677-8899-"
            "aabbccddeeff\",\"timestamp\":\"2025-03-01T10:20:30.120Z\",\"principal_id\":\"ana \\\"a\\\"\","
            "\"action_name\":\"pay\",\"resource\":null,\"verdict\":\"refuse\",\"verdict_detail\":\"zoë\\n\","
            "\"decided_by\":null,\"session_id\":\"ffeeddcc-bbaa-4988-7766-554433221100\",\"ip\":null,"
            "\"context_snapshot\":null}");
}

TEST(AuditEntryJson, PresentOptionalsAndTimestampFractions) {
  AuditEntry e = fixed_entry();
  e.resource = "acct/1";
  e.decided_by = "policy";
  e.ip = "10.0.0.1";
  e.context_snapshot =
      common::json::Value(common::json::Object{{"k", common::json::Value(std::uint64_t{1})}});
  auto json = e.to_json();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"resource\":\"acct/1\""), std::string::npos);
  EXPECT_NE(json->find("\"decided_by\":\"policy\""), std::string::npos);
  EXPECT_NE(json->find("\"ip\":\"10.0.0.1\",\"context_snapshot\":{\"k\":1}}"), std::string::npos);
  // The fraction is written in groups of three digits, as many groups as needed: 5 ms gives .005,
  // 5 µs gives .000005, 5 ns gives nine digits, and zero nanoseconds drops the fraction entirely.
  for (auto [nanos, text] : {std::pair{0u, "10:20:30Z"},
                             {5'000'000u, "10:20:30.005Z"},
                             {5'000u, "10:20:30.000005Z"},
                             {5u, "10:20:30.000000005Z"}}) {
    e.timestamp.nanos = nanos;
    EXPECT_NE(e.to_json()->find(std::string("T") + text + "\""), std::string::npos) << text;
  }
}

TEST(AuditEntryJson, InvalidUtf8IsRefusedNotAltered) {
  AuditEntry e = fixed_entry();
  e.principal_id = "a\xff";
  // Invalid UTF-8 is rejected as an error rather than replaced or escaped.
  EXPECT_EQ(error_text(e.to_json()), "serialization error: text is not valid UTF-8");
  SignedAuditChain chain(Signer::from_keypair(shared_keypair(), false));
  // The same error comes back through append, and the refused entry leaves no trace: the length
  // stays 0 and the head stays "genesis".
  EXPECT_EQ(error_text(chain.append(e)), "serialization error: text is not valid UTF-8");
  EXPECT_EQ(chain.len(), 0u);
  EXPECT_EQ(chain.head_hash(), "genesis");
}

// The expected digests are fixed known answers, so any change to which payload fields are hashed,
// or in what order, breaks this test.
TEST(ChainHash, KnownAnswers) {
  SignedPayload p;
  p.data = {'d'};
  p.ml_dsa_signature = {1, 2, 3};
  p.ed25519_signature = std::vector<std::uint8_t>{4, 5};
  p.key_id = "not hashed";
  p.nonce = "n";
  p.signed_at = common::Instant{0, 120'000'000};
  EXPECT_EQ(*compute_chain_hash(258, "genesis", p),
            "fb483628f0da2788d31ae79342311498227cad9e08e409f9e53743f8e6513d86");
  p.key_id = "other";
  // key_id is left out of the hash: changing it leaves the digest unchanged.
  EXPECT_EQ(*compute_chain_hash(258, "genesis", p),
            "fb483628f0da2788d31ae79342311498227cad9e08e409f9e53743f8e6513d86");
  // An absent Ed25519 signature contributes nothing; a whole second has no fraction.
  SignedPayload q;
  q.ml_dsa_signature = {9};
  q.nonce = "x";
  q.signed_at = common::Instant{1740824430, 0};
  EXPECT_EQ(*compute_chain_hash(1, "ab", q),
            "d05a2a6dbecff2ae6a504fe9286f3e05357850848ddad1ad91ca7731a308fb78");
}

// An empty chain has head and anchor both "genesis" and exports as the empty string, and verifying
// zero entries succeeds.
TEST(SignedAuditChain, NewChainIsEmpty) {
  SignedAuditChain chain(Signer::from_keypair(shared_keypair(), true));
  EXPECT_EQ(chain.len(), 0u);
  EXPECT_TRUE(chain.is_empty());
  EXPECT_EQ(chain.head_hash(), "genesis");
  EXPECT_EQ(chain.anchor_hash(), "genesis");
  EXPECT_EQ(chain.base_index(), 0u);
  EXPECT_EQ(chain.mode(), ChainMode::Hybrid);
  EXPECT_EQ(exported(chain), "");
  EXPECT_TRUE(verify_chain(chain.entries(), audit_verifier(true)));
}

TEST(SignedAuditChain, EntriesLinkFromGenesis) {
  SignedAuditChain chain(Signer::from_keypair(shared_keypair(), true));
  const AuditEntry entry = audit_entry();
  auto first = chain.append(entry);
  auto second = chain.append(entry);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(first->previous_hash, "genesis");
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(second->previous_hash, first->entry_hash);
  EXPECT_NE(first->entry_hash, second->entry_hash);  // fresh nonce and time per signature
  EXPECT_EQ(chain.head_hash(), second->entry_hash);
  const std::string json = *entry.to_json();
  // The signed data is exactly the bytes of the entry's JSON serialization.
  EXPECT_EQ(first->signed_payload.data, std::vector<std::uint8_t>(json.begin(), json.end()));
  EXPECT_EQ(first->signed_payload.key_id, shared_keypair().id);
  // Recomputing entry 1's hash from its index, entry 0's hash and its payload reproduces the
  // stored hash.
  EXPECT_EQ(*compute_chain_hash(1, first->entry_hash, second->signed_payload), second->entry_hash);
  // resident_bytes is the sum of the size_estimate of every retained entry.
  EXPECT_EQ(chain.resident_bytes(), first->size_estimate() + second->size_estimate());
  // 96 plus the parts the estimate names.
  const SignedPayload& p = first->signed_payload;
  EXPECT_EQ(first->size_estimate(), 96 + 7 + p.data.size() + 3309 + 64 + p.key_id.size() + 36 + 64);
}

// filled_chain(3, false) builds a non-hybrid chain, so ed25519_signature is exported as null.
TEST(SignedAuditChain, ExportIsOneLinePerRetainedEntry) {
  auto chain = filled_chain(3, false);
  const std::string text = exported(*chain);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = testing::split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("{\"index\":1,\"previous_hash\":\"", 0), 0u);
  EXPECT_NE(lines[1].find(",\"signed_payload\":{\"data\":["), std::string::npos);
  EXPECT_NE(lines[1].find("\"ed25519_signature\":null"), std::string::npos);
  // Each line is one JSON object whose last key is entry_hash, and every line, including the last,
  // ends in a newline.
  EXPECT_TRUE(lines[1].ends_with("\"},\"entry_hash\":\"" + chain->entries()[1].entry_hash + "\"}"))
      << lines[1];
  auto parsed = parse_jsonl(text);
  ASSERT_TRUE(parsed);
  // Parsing the export back yields entries equal to the chain's, so the export loses nothing.
  EXPECT_EQ(*parsed, chain->entries());
}

TEST(SignedAuditChain, PruneKeepsTheChainGoing) {
  auto chain = filled_chain(5, false);
  const std::string head = chain->head_hash();
  // prune_before(n) evicts entries with an index below n and returns how many it removed. With n
  // equal to the current base, nothing is evicted.
  EXPECT_EQ(chain->prune_before(0), 0u);
  EXPECT_EQ(chain->prune_before(2), 2u);
  EXPECT_EQ(chain->prune_before(2), 0u);  // already the base
  EXPECT_EQ(chain->base_index(), 2u);
  EXPECT_EQ(chain->resident_entries(), 3u);
  const auto retained = chain->entries();
  // After pruning, the anchor is the previous_hash of the first retained entry. verify_chain_from
  // accepts the retained suffix from that anchor; verify_chain requires index 0 first and rejects
  // it.
  EXPECT_EQ(chain->anchor_hash(), retained.front().previous_hash);
  std::uint64_t bytes = 0;
  for (const auto& e : retained) bytes += e.size_estimate();
  EXPECT_EQ(chain->resident_stats(), std::make_pair(std::uint64_t{3}, bytes));
  EXPECT_TRUE(verify_chain_from(retained, audit_verifier(false), chain->anchor_hash()));
  EXPECT_EQ(
      error_text(verify_chain(retained, audit_verifier(false))),
      "audit chain broken at entry 0: full-chain verification expects the chain to start at index 0, got 2");

  // Pruning past the end (105 with 5 entries) evicts only the 3 still retained. base_index stops
  // at len, len still counts all 5, and the anchor becomes the old head.
  EXPECT_EQ(chain->prune_before(105), 3u);
  EXPECT_EQ(chain->base_index(), 5u);
  EXPECT_EQ(chain->len(), 5u);
  EXPECT_EQ(chain->resident_bytes(), 0u);
  EXPECT_EQ(chain->anchor_hash(), head);
  EXPECT_EQ(chain->head_hash(), head);
  // Even with nothing resident, the next append continues at index 5 and links to the old head.
  auto next = chain->append(audit_entry());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 5u);
  EXPECT_EQ(next->previous_hash, head);
}

// entries_since(i) returns the retained entries with index ≥ i. An index below base_index is an
// error, while an index at or beyond len yields an empty list.
TEST(SignedAuditChain, EntriesSince) {
  auto chain = filled_chain(4, false);
  chain->prune_before(2);
  EXPECT_EQ(error_text(chain->entries_since(1)),
            "audit chain broken at entry 1: entries_since(1) requested an evicted index; base_index is 2");
  EXPECT_EQ(chain->entries_since(2)->size(), 2u);
  EXPECT_EQ(chain->entries_since(3)->front().index, 3u);
  EXPECT_TRUE(chain->entries_since(4)->empty());
  EXPECT_TRUE(chain->entries_since(400)->empty());
}

// Four threads each append ten entries. The indexes must come out 0..39 with no gap or repeat, and
// the whole chain must verify in hybrid mode.
TEST(SignedAuditChain, ConcurrentAppendsGetConsecutiveIndexesAndVerify) {
  SignedAuditChain chain(Signer::from_keypair(shared_keypair(), true));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string principal = "t";  // appended: GCC 12 at -O3 misreads a prepend (-Wrestrict)
      principal += std::to_string(t);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(chain.append(audit_entry(principal)));
    });
  }
  // Clearing the vector joins every jthread before the checks run.
  threads.clear();
  EXPECT_EQ(chain.len(), 40u);
  const auto entries = chain.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].index, i);
  EXPECT_TRUE(verify_chain(entries, audit_verifier(true)));
}

}  // namespace
}  // namespace ostrel::pq::audit
