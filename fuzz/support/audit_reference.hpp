#pragma once
// The plain form of reading and checking an exported audit log: the whole text parsed into
// entries, then the entries checked as ordered segments. The shipped log check streams the text
// in windows instead; the audit_jsonl target and the tests hold it to agree with this one.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pq/audit/entry.hpp"
#include "pq/audit/verify.hpp"
#include "pq/pq_error.hpp"
#include "pq/verifier.hpp"

namespace ostrel::pq::audit {

// Splits at line feeds, skips blank lines (space, tab, line feed, form feed, carriage return
// only), reads every other line as one SignedAuditEntry. Serialization
// "parse failed at entry #{entries read so far}: {reader's message}" on the first bad line.
inline common::Result<std::vector<SignedAuditEntry>, PqError> parse_jsonl(std::string_view bytes) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::vector<SignedAuditEntry> out;
  std::size_t pos = 0;
  while (pos <= bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (std::all_of(line.begin(), line.end(), blank)) continue;
    auto e = SignedAuditEntry::from_json(line);
    if (!e) {
      return common::fail(PqError::serialization("parse failed at entry #" + std::to_string(out.size()) +
                                                 ": " + e.error().display()));
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Ordered segments (empty ones skipped) that together form one chain from index 0.
inline common::Result<void, PqError> verify_segments(std::span<const std::vector<SignedAuditEntry>> segments,
                                                     const Verifier& verifier) {
  std::uint64_t next = 0;
  bool after_last_index = false;  // the previous segment ended at the largest index
  std::string anchor(kGenesis);
  for (const auto& segment : segments) {
    if (segment.empty()) continue;
    if (after_last_index || segment.front().index != next) {
      return common::fail(detail::segment_boundary(next, segment.front().index));
    }
    if (auto r = verify_chain_from(segment, verifier, anchor); !r) return r;
    anchor = segment.back().entry_hash;
    after_last_index = segment.back().index == UINT64_MAX;
    next = segment.back().index + 1;
  }
  return {};
}

}  // namespace ostrel::pq::audit
