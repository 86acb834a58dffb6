#pragma once
// Verification of exported audit logs as an auditor runs it: JSON lines in, number of entries
// out. The text is read in windows of lines, each window parsed and signature-checked on every
// core, so that a log of any length is checked with a bounded number of parsed entries in
// memory; a piece read from a source as the check goes (a file, a pipe) holds no more than a
// window of its text in memory either. The failure reported is the one the stepwise procedure would report:
// every line is parsed before any chain failure counts, the mode of the log is settled before any signature
// counts, and within the chain the first failure in order wins.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "pq/audit/entry.hpp"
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

// Fills the start of `into` with the next bytes of a piece and says how many (0 at its end), or
// nothing to stop the check (Stage::Stopped: the source keeps why). Called on the thread that
// runs the check.
using LogCheckSource = std::function<std::optional<std::size_t>(std::span<char> into)>;

// A piece of a log: its whole text, or a source it is read from as the check goes. A line of a
// read piece longer than LOG_CHECK_MAX_LINE_BYTES is a parse failure, so that an input without
// line feeds (a device, an endless pipe) ends the check instead of filling memory; a line of a
// text already in memory has no bound.
using LogPiece = std::variant<std::string_view, LogCheckSource>;
inline constexpr std::size_t LOG_CHECK_MAX_LINE_BYTES = std::size_t{64} << 20;

// What a log that verified ends with: its mode (settled by its first entry, or the caller's),
// and the index and hash of its last entry, which an auditor compares with the live chain's
// head: a chain cannot tell by itself that entries were cut from its end.
struct LogCheckSummary {
  std::uint64_t entries = 0;
  std::optional<ChainMode> mode;  // none without entries
  std::uint64_t last_index = 0;
  std::string last_hash;
};

// One log that must hold a whole chain from index 0. `hybrid` is the mode the caller insists
// on; without it the log's own mode is used.
common::Result<std::uint64_t, LogCheckFailure> check_jsonl(std::string_view data,
                                                                         const PublicKeyBundle& keys,
                                                                         std::optional<bool> hybrid);

// Ordered pieces of one chain (files written in turn, then an in-memory tail); empty pieces are
// ignored. Returns the entries of all pieces together.
common::Result<std::uint64_t, LogCheckFailure> check_jsonl_segments(
    std::span<const std::string_view> segments, const PublicKeyBundle& keys, std::optional<bool> hybrid,
    const LogCheckProgress& progress = {});

// check_jsonl_segments over pieces of either kind, with what the log ends with.
common::Result<LogCheckSummary, LogCheckFailure> check_jsonl_pieces(
    std::span<const LogPiece> pieces, const PublicKeyBundle& keys, std::optional<bool> hybrid,
    const LogCheckProgress& progress = {});

}  // namespace ostrel::pq::audit
