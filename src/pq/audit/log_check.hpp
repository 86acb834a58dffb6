#pragma once
// Verification of exported audit logs as an auditor runs it: JSON lines in, number of entries
// out. The text is read in windows of lines, each window parsed and signature-checked on every
// core, so that a log of any length is checked with a bounded number of parsed entries in
// memory. The failure reported is the one the stepwise procedure would report: every line is
// parsed before any chain failure counts, the mode of the log is settled before any signature
// counts, and within the chain the first failure in order wins.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"

namespace ostrel::pq::audit {

struct LogCheckFailure {
  enum class Stage {
    Parse,         // a line does not read, or the log's own mode is inconsistent: `error`
    ModeMismatch,  // the caller's mode is not the log's: `message` is the whole text
    Verification,  // the chain does not verify: `error`
    Stopped,       // the progress callback asked to stop
  };
  Stage stage;
  PqError error;
  std::string message;
  // Where it was found: the piece (0-based, in the order given) and the line within it
  // (1-based, every line feed counted, blank lines too); for a mode mismatch, the log's first entry.
  std::size_t segment = 0;
  std::uint64_t line = 0;
};

// Told after each window of lines which piece is being read and how many of its bytes have
// been read; returning false stops the check. Called on the thread that runs the check.
using LogCheckProgress = std::function<bool(std::size_t segment, std::size_t bytes_read)>;

// One log that must hold a whole chain from index 0. `hybrid` is the mode the caller insists
// on; without it the log's own mode is used.
[[nodiscard]] common::Result<std::uint64_t, LogCheckFailure> check_jsonl(std::string_view data,
                                                                         const PublicKeyBundle& keys,
                                                                         std::optional<bool> hybrid);

// Ordered pieces of one chain (files written in turn, then an in-memory tail); empty pieces are
// ignored. Returns the entries of all pieces together.
[[nodiscard]] common::Result<std::uint64_t, LogCheckFailure> check_jsonl_segments(
    std::span<const std::string_view> segments, const PublicKeyBundle& keys, std::optional<bool> hybrid,
    const LogCheckProgress& progress = {});

}  // namespace ostrel::pq::audit
