#pragma once
// Shared by the audit log tests: entries, chains over the shared keypair, JSON lines edited in
// place the way a tamperer would.
#include <string>
#include <vector>

#include "pq/audit/chain.hpp"
#include "pq/audit/entry.hpp"
#include "pq/pq_test_support.hpp"
#include "pq/verifier.hpp"

namespace ostrel::testing {

inline pq::audit::AuditEntry audit_entry(const std::string& principal = "alice",
                                         const std::string& verdict = "permit") {
  pq::audit::AuditEntry e;
  e.id = common::Uuid::new_v4().value();
  e.evaluation_id = common::Uuid::new_v4().value();
  e.session_id = common::Uuid::new_v4().value();
  e.timestamp = common::Instant::now();
  e.principal_id = principal;
  e.action_name = "transfer";
  e.verdict = verdict;
  e.verdict_detail = "rule r1";
  return e;
}

inline pq::Verifier audit_verifier(bool hybrid, const pq::OstrelKeyPair& kp = shared_keypair()) {
  return pq::Verifier::from_bundle(kp.public_keys(), hybrid);
}

// A chain over the shared keypair holding n appended entries.
inline std::unique_ptr<pq::audit::SignedAuditChain> filled_chain(
    std::size_t n, bool hybrid = true, const pq::OstrelKeyPair& kp = shared_keypair()) {
  auto chain = std::make_unique<pq::audit::SignedAuditChain>(pq::Signer::from_keypair(kp, hybrid));
  for (std::size_t i = 0; i < n; ++i) {
    auto r = chain->append(audit_entry("user" + std::to_string(i)));
    if (!r) throw std::runtime_error(r.error().display());
  }
  return chain;
}

inline std::string exported(const pq::audit::SignedAuditChain& chain) {
  auto r = chain.export_jsonl();
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

inline std::vector<std::string> split_lines(const std::string& jsonl) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < jsonl.size()) {
    const std::size_t end = jsonl.find('\n', pos);
    lines.push_back(jsonl.substr(pos, end - pos));
    pos = end == std::string::npos ? jsonl.size() : end + 1;
  }
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Replaces the first occurrence of `from` in `text` (which must contain it).
inline std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto pos = text.find(from);
  if (pos == std::string::npos) throw std::runtime_error("not found: " + from);
  return text.replace(pos, from.size(), to);
}

}  // namespace ostrel::testing
