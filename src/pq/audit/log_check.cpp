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

// A failure and where it was found.
struct Found {
  PqError error;
  std::size_t segment = 0;
  std::uint64_t line = 0;
};

struct Slot {
  Result<SignedAuditEntry, common::json::SchemaError> entry{std::unexpected(common::json::SchemaError{})};
  bool checked = false;
  std::optional<PqError> check;  // when checked: the signature or entry hash failure
};

// What one segment has shown so far. Which of its failures counts depends on its place (the
// first non-empty segment settles the log's mode) and is decided when the segment ends.
struct Segment {
  Segment(std::string anchor, std::size_t number) : linker(std::move(anchor)), number(number) {}

  detail::ChainLinker linker;
  std::size_t number;
  std::uint64_t count = 0;
  std::uint64_t last_index = 0;
  std::string last_hash;
  ChainMode previous_mode = ChainMode::Hybrid;
  bool settles_mode = false;
  std::optional<Found> start_error;     // boundary, or a whole log not starting at 0
  std::optional<Found> mode_error;      // the first entry whose mode differs from its predecessor's
  std::optional<Found> verifier_error;  // the segment's mode is not the verifier's
  std::optional<Found> entry_error;     // the first index, link, signature or hash failure

  Found at(PqError error, std::uint64_t line) const { return Found{std::move(error), number, line}; }

  bool still_checking() const { return !start_error && !mode_error && !verifier_error && !entry_error; }
};

class LogChecker {
 public:
  LogChecker(const PublicKeyBundle& keys, std::optional<bool> hybrid, bool whole,
             const LogCheckProgress& progress)
      : keys_(keys), hybrid_(hybrid), whole_(whole), progress_(progress) {}

  void segment(std::string_view bytes) {
    const std::size_t number = segments_++;
    if (parse_error_ || stopped_) return;
    Segment seg{anchor_, number};
    std::vector<std::string_view> lines;
    std::vector<std::uint64_t> line_numbers;
    std::vector<Slot> slots;
    std::size_t pos = 0;
    std::uint64_t line_number = 0;
    for (;;) {
      if (progress_ && !progress_(number, std::min(pos, bytes.size()))) {
        stopped_ = true;
        return;
      }
      // The first entry of the log settles the verifier's mode, so it is read on its own.
      const std::size_t want = verifier_ ? kWindow : 1;
      lines.clear();
      line_numbers.clear();
      while (lines.size() < want && pos <= bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = bytes.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        if (!is_blank(line)) {
          lines.push_back(line);
          line_numbers.push_back(line_number);
        }
      }
      if (lines.empty()) break;
      read_window(lines, slots, verifier_ && checking() && seg.still_checking());
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (!slot.entry) {
          parse_error_ = seg.at(PqError::serialization("parse failed at entry #" + std::to_string(seg.count) +
                                                       ": " + slot.entry.error().display()),
                                line_numbers[i]);
          return;
        }
        take(seg, *slot.entry, slot, line_numbers[i]);
      }
    }
    end_segment(seg);
  }

  Result<std::uint64_t, LogCheckFailure> finish() {
    using Stage = LogCheckFailure::Stage;
    auto failure = [](Stage stage, Found& f, std::string message = {}) {
      return fail(LogCheckFailure{stage, std::move(f.error), std::move(message), f.segment, f.line});
    };
    if (stopped_) {
      Found none{PqError::chain_broken(0, {}), segments_ - 1, 0};
      return failure(Stage::Stopped, none);
    }
    if (parse_error_) return failure(Stage::Parse, *parse_error_);
    if (log_mode_error_) return failure(Stage::Parse, *log_mode_error_);
    if (mismatch_) return failure(Stage::ModeMismatch, mismatch_->second, mismatch_->first);
    if (chain_error_) return failure(Stage::Verification, *chain_error_);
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

  void take(Segment& seg, const SignedAuditEntry& e, Slot& slot, std::uint64_t line) {
    const ChainMode mode = e.mode();
    if (seg.count == 0) {
      if (!verifier_) {
        seg.settles_mode = true;
        if (hybrid_ && mode_of(*hybrid_) != mode) {
          mismatch_.emplace(std::string("audit chain mode mismatch: caller expected hybrid=") +
                                (*hybrid_ ? "true" : "false") + " but chain is " +
                                std::string(mode_text(mode)),
                            seg.at(PqError::chain_broken(e.index, {}), line));
        }
        verifier_mode_ = hybrid_ ? mode_of(*hybrid_) : mode;
        verifier_.emplace(Verifier::from_bundle(keys_, verifier_mode_ == ChainMode::Hybrid));
      }
      if (whole_) {
        if (e.index != 0) seg.start_error = seg.at(detail::not_from_index_zero(e.index), line);
      } else if (past_last_index_ || e.index != next_) {
        seg.start_error = seg.at(detail::segment_boundary(next_, e.index), line);
      }
      if (!seg.settles_mode && mode != verifier_mode_) {
        seg.verifier_error = seg.at(detail::verifier_mode_mismatch(e.index, mode, verifier_mode_), line);
      }
    } else if (!seg.mode_error && mode != seg.previous_mode) {
      seg.mode_error = seg.at(detail::mode_inconsistent(e.index, seg.previous_mode, mode), line);
    }
    seg.previous_mode = mode;
    ++seg.count;
    seg.last_index = e.index;
    seg.last_hash = e.entry_hash;

    if (!checking() || !seg.still_checking()) return;
    if (auto link = seg.linker.link_error(e)) {
      seg.entry_error = seg.at(std::move(*link), line);
      return;
    }
    std::optional<PqError> check = slot.checked ? std::move(slot.check) : detail::check_entry(e, *verifier_);
    if (check) {
      seg.entry_error = seg.at(std::move(*check), line);
      return;
    }
    seg.linker.advance(e);
  }

  void end_segment(Segment& seg) {
    if (seg.count == 0) return;
    total_ += seg.count;
    std::optional<Found> failure;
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
  const LogCheckProgress& progress_;

  std::optional<Verifier> verifier_;
  ChainMode verifier_mode_ = ChainMode::Hybrid;
  std::string anchor_{kGenesis};
  std::uint64_t next_ = 0;
  bool past_last_index_ = false;
  std::uint64_t total_ = 0;
  std::size_t segments_ = 0;
  bool stopped_ = false;

  std::optional<Found> parse_error_;
  std::optional<Found> log_mode_error_;
  std::optional<std::pair<std::string, Found>> mismatch_;
  std::optional<Found> chain_error_;
};

}  // namespace

Result<std::uint64_t, LogCheckFailure> check_jsonl(std::string_view data, const PublicKeyBundle& keys,
                                                   std::optional<bool> hybrid) {
  const LogCheckProgress no_progress;
  LogChecker checker(keys, hybrid, true, no_progress);
  checker.segment(data);
  return checker.finish();
}

Result<std::uint64_t, LogCheckFailure> check_jsonl_segments(std::span<const std::string_view> segments,
                                                            const PublicKeyBundle& keys,
                                                            std::optional<bool> hybrid,
                                                            const LogCheckProgress& progress) {
  LogChecker checker(keys, hybrid, false, progress);
  for (std::string_view s : segments) checker.segment(s);
  return checker.finish();
}

}  // namespace ostrel::pq::audit
