#include "pq/audit/log_check.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "pq/audit/entry.hpp"
#include "pq/audit/parallel.hpp"
#include "pq/audit/verify.hpp"
#include "pq/verifier.hpp"

namespace ostrel::pq::audit {

using common::fail;
using common::Result;

namespace {

// Lines parsed and checked together. A hybrid entry takes about 4 KiB once parsed, so a window
// holds about a mebibyte, and takes long enough to check that starting a helper thread per
// window costs nothing measurable.
constexpr std::size_t kWindow = 256;
constexpr std::size_t kChunk = 2;

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

ChainMode mode_of(bool hybrid) { return hybrid ? ChainMode::Hybrid : ChainMode::PqOnly; }

struct Slot {
  Result<SignedAuditEntry, common::json::SchemaError> entry{std::unexpected(common::json::SchemaError{})};
  bool checked = false;
  std::optional<PqError> check;  // when checked: the signature or entry hash failure
};

// What one segment has shown so far. Which of its failures counts depends on its place (the
// first non-empty segment settles the log's mode) and is decided when the segment ends.
struct Segment {
  explicit Segment(std::string anchor) : linker(std::move(anchor)) {}

  detail::ChainLinker linker;
  std::uint64_t count = 0;
  std::uint64_t last_index = 0;
  std::string last_hash;
  ChainMode previous_mode = ChainMode::Hybrid;
  bool settles_mode = false;
  std::optional<PqError> start_error;     // boundary, or a whole log not starting at 0
  std::optional<PqError> mode_error;      // the first entry whose mode differs from its predecessor's
  std::optional<PqError> verifier_error;  // the segment's mode is not the verifier's
  std::optional<PqError> entry_error;     // the first index, link, signature or hash failure

  bool still_checking() const { return !start_error && !mode_error && !verifier_error && !entry_error; }
};

class LogChecker {
 public:
  LogChecker(const PublicKeyBundle& keys, std::optional<bool> hybrid, bool whole)
      : keys_(keys), hybrid_(hybrid), whole_(whole) {}

  void segment(std::string_view bytes) {
    if (parse_error_) return;
    Segment seg{anchor_};
    std::vector<std::string_view> lines;
    std::vector<Slot> slots;
    std::size_t pos = 0;
    for (;;) {
      // The first entry of the log settles the verifier's mode, so it is read on its own.
      const std::size_t want = verifier_ ? kWindow : 1;
      lines.clear();
      while (lines.size() < want && pos <= bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (!is_blank(line)) lines.push_back(line);
      }
      if (lines.empty()) break;
      read_window(lines, slots, verifier_ && checking() && seg.still_checking());
      for (Slot& slot : slots) {
        if (!slot.entry) {
          parse_error_ = PqError::serialization("parse failed at entry #" + std::to_string(seg.count) + ": " +
                                                slot.entry.error().display());
          return;
        }
        take(seg, *slot.entry, slot);
      }
    }
    end_segment(seg);
  }

  Result<std::uint64_t, LogCheckFailure> finish() {
    using Stage = LogCheckFailure::Stage;
    if (parse_error_) return fail(LogCheckFailure{Stage::Parse, std::move(*parse_error_), {}});
    if (log_mode_error_) return fail(LogCheckFailure{Stage::Parse, std::move(*log_mode_error_), {}});
    if (mismatch_)
      return fail(LogCheckFailure{Stage::ModeMismatch, PqError::chain_broken(0, {}), *mismatch_});
    if (chain_error_) return fail(LogCheckFailure{Stage::Verification, std::move(*chain_error_), {}});
    return total_;
  }

 private:
  // Whether signatures still matter: nothing found yet that would be reported before them.
  bool checking() const { return !mismatch_ && !chain_error_ && !log_mode_error_; }

  // Parses the window's lines, and checks the entries' signatures when they may count, on every core.
  void read_window(const std::vector<std::string_view>& lines, std::vector<Slot>& slots, bool check) {
    slots.clear();
    slots.resize(lines.size());
    // A line that does not parse ends the reading: nothing after it is looked at. A failed check
    // only makes later checks pointless; later lines are still read, for a parse failure counts first.
    std::atomic<std::size_t> parse_failure{lines.size()};
    std::atomic<std::size_t> check_failure{lines.size()};
    auto lower = [](std::atomic<std::size_t>& at, std::size_t i) {
      std::size_t seen = at.load(std::memory_order_relaxed);
      while (i < seen && !at.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    };
    for_each_chunk(lines.size(), kChunk, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end && i < parse_failure.load(std::memory_order_relaxed); ++i) {
        Slot& slot = slots[i];
        slot.entry = SignedAuditEntry::from_json(lines[i]);
        if (!slot.entry) {
          lower(parse_failure, i);
          return;
        }
        if (check && i < check_failure.load(std::memory_order_relaxed)) {
          slot.check = detail::check_entry(*slot.entry, *verifier_);
          slot.checked = true;
          if (slot.check) lower(check_failure, i);
        }
      }
    });
    if (const std::size_t f = parse_failure.load(); f < slots.size()) slots.resize(f + 1);
  }

  void take(Segment& seg, const SignedAuditEntry& e, Slot& slot) {
    const ChainMode mode = e.mode();
    if (seg.count == 0) {
      if (!verifier_) {
        seg.settles_mode = true;
        if (hybrid_ && mode_of(*hybrid_) != mode) {
          mismatch_ = std::string("audit chain mode mismatch: caller expected hybrid=") +
                      (*hybrid_ ? "true" : "false") + " but chain is " + std::string(mode_text(mode));
        }
        verifier_mode_ = hybrid_ ? mode_of(*hybrid_) : mode;
        verifier_.emplace(Verifier::from_bundle(keys_, verifier_mode_ == ChainMode::Hybrid));
      }
      if (whole_) {
        if (e.index != 0) seg.start_error = detail::not_from_index_zero(e.index);
      } else if (past_last_index_ || e.index != next_) {
        seg.start_error = detail::segment_boundary(next_, e.index);
      }
      if (!seg.settles_mode && mode != verifier_mode_) {
        seg.verifier_error = detail::verifier_mode_mismatch(e.index, mode, verifier_mode_);
      }
    } else if (!seg.mode_error && mode != seg.previous_mode) {
      seg.mode_error = detail::mode_inconsistent(e.index, seg.previous_mode, mode);
    }
    seg.previous_mode = mode;
    ++seg.count;
    seg.last_index = e.index;
    seg.last_hash = e.entry_hash;

    if (!checking() || !seg.still_checking()) return;
    if (auto link = seg.linker.link_error(e)) {
      seg.entry_error = std::move(link);
      return;
    }
    std::optional<PqError> check = slot.checked ? std::move(slot.check) : detail::check_entry(e, *verifier_);
    if (check) {
      seg.entry_error = std::move(check);
      return;
    }
    seg.linker.advance(e);
  }

  void end_segment(Segment& seg) {
    if (seg.count == 0) return;
    total_ += seg.count;
    std::optional<PqError> failure;
    if (seg.settles_mode) {
      // The log's own mode is read before anything is verified.
      if (seg.mode_error) {
        log_mode_error_ = std::move(seg.mode_error);
        return;
      }
      failure = seg.start_error ? std::move(seg.start_error) : std::move(seg.entry_error);
    } else if (seg.start_error) {
      failure = std::move(seg.start_error);
    } else if (seg.mode_error) {
      failure = std::move(seg.mode_error);
    } else if (seg.verifier_error) {
      failure = std::move(seg.verifier_error);
    } else {
      failure = std::move(seg.entry_error);
    }
    if (failure && !chain_error_) chain_error_ = std::move(failure);
    anchor_ = seg.last_hash;
    past_last_index_ = seg.last_index == UINT64_MAX;
    next_ = seg.last_index + 1;
  }

  const PublicKeyBundle& keys_;
  const std::optional<bool> hybrid_;
  const bool whole_;

  std::optional<Verifier> verifier_;
  ChainMode verifier_mode_ = ChainMode::Hybrid;
  std::string anchor_{kGenesis};
  std::uint64_t next_ = 0;
  bool past_last_index_ = false;
  std::uint64_t total_ = 0;

  std::optional<PqError> parse_error_;
  std::optional<PqError> log_mode_error_;
  std::optional<std::string> mismatch_;
  std::optional<PqError> chain_error_;
};

}  // namespace

Result<std::uint64_t, LogCheckFailure> check_jsonl(std::string_view data, const PublicKeyBundle& keys,
                                                   std::optional<bool> hybrid) {
  LogChecker checker(keys, hybrid, true);
  checker.segment(data);
  return checker.finish();
}

Result<std::uint64_t, LogCheckFailure> check_jsonl_segments(std::span<const std::string_view> segments,
                                                            const PublicKeyBundle& keys,
                                                            std::optional<bool> hybrid) {
  LogChecker checker(keys, hybrid, false);
  for (std::string_view s : segments) checker.segment(s);
  return checker.finish();
}

}  // namespace ostrel::pq::audit
