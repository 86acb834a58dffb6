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
// Entries of very long lines fill a window sooner: its text stays near this size (one line more
// at most), and so do its parsed entries.
constexpr std::size_t kWindowBytes = std::size_t{16} << 20;
// What a piece read from a source asks for at a time.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

ChainMode mode_of(bool hybrid) { return hybrid ? ChainMode::Hybrid : ChainMode::PqOnly; }

// The lines of one piece, every line feed ending one (the text after the last line feed is a line
// too, empty or not). A piece read from a source keeps what the current window uses and the
// line being read; what earlier windows used is let go when the next window starts.
class PieceReader {
 public:
  explicit PieceReader(std::string_view text) : text_(text), at_end_(true) {}
  explicit PieceReader(const LogCheckSource& source) : source_(&source) {}

  enum class Step { Line, End, TooLong, Stopped };

  // The text the offsets given by next() point into, until the next call to next() or start_window().
  std::string_view text() const {
    return source_ != nullptr ? std::string_view(buffer_.data(), filled_) : text_;
  }

  // Bytes of the piece passed so far.
  std::size_t position() const { return dropped_ + std::min(pos_, text().size()); }

  void start_window() {
    if (source_ == nullptr) return;
    const std::size_t used = std::min(pos_, filled_);
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(used),
              buffer_.begin() + static_cast<std::ptrdiff_t>(filled_), buffer_.begin());
    filled_ -= used;
    dropped_ += used;
    pos_ -= used;
    scanned_ -= used;
  }

  // The next line as the offsets [from, to) into text().
  Step next(std::size_t& from, std::size_t& to) {
    for (;;) {
      const std::string_view t = text();
      if (pos_ > t.size()) return Step::End;
      if (const std::size_t nl = t.find('\n', scanned_); nl != std::string_view::npos) {
        from = pos_;
        to = nl;
        pos_ = scanned_ = nl + 1;
        return Step::Line;
      }
      if (at_end_) {
        from = pos_;
        to = t.size();
        pos_ = scanned_ = t.size() + 1;
        return Step::Line;
      }
      scanned_ = t.size();
      if (t.size() - pos_ > LOG_CHECK_MAX_LINE_BYTES) return Step::TooLong;
      if (!pull()) return Step::Stopped;
    }
  }

 private:
  // Room is made once and kept: a source that gives a few bytes at a time must not cost a
  // fresh mebibyte per call.
  bool pull() {
    if (buffer_.size() < filled_ + kReadBytes) buffer_.resize(filled_ + kReadBytes);
    const std::optional<std::size_t> n = (*source_)(std::span<char>(buffer_.data() + filled_, kReadBytes));
    if (!n) return false;
    filled_ += std::min(*n, kReadBytes);
    if (*n == 0) at_end_ = true;
    return true;
  }

  std::string_view text_;
  const LogCheckSource* source_ = nullptr;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;   // bytes of the buffer that hold text
  std::size_t dropped_ = 0;  // bytes let go before the buffer's start
  std::size_t pos_ = 0;      // where the next line starts; past the end once the last line was given
  std::size_t scanned_ = 0;  // up to where the line being read is known to hold no line feed
  bool at_end_ = false;
};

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

  void segment(PieceReader& reader) {
    const std::size_t number = segments_++;
    if (parse_error_ || stopped_) return;
    Segment seg{anchor_, number};
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::string_view> lines;
    std::vector<std::uint64_t> line_numbers;
    std::vector<Slot> slots;
    std::uint64_t line_number = 0;
    bool too_long = false;
    while (!too_long) {
      if (progress_ && !progress_(number, reader.position())) {
        stopped_ = true;
        return;
      }
      // The first entry of the log settles the verifier's mode, so it is read on its own.
      const std::size_t want = verifier_ ? kWindow : 1;
      reader.start_window();
      spans.clear();
      line_numbers.clear();
      std::size_t window_bytes = 0;
      while (spans.size() < want && window_bytes < kWindowBytes) {
        std::size_t from = 0, to = 0;
        const PieceReader::Step step = reader.next(from, to);
        if (step == PieceReader::Step::End) break;
        if (step == PieceReader::Step::Stopped) {
          stopped_ = true;
          return;
        }
        ++line_number;
        if (step == PieceReader::Step::TooLong) {
          // The lines before it are read first: a failure among them comes first.
          too_long = true;
          break;
        }
        if (!is_blank(reader.text().substr(from, to - from))) {
          spans.emplace_back(from, to);
          line_numbers.push_back(line_number);
          window_bytes += to - from;
        }
      }
      if (spans.empty() && !too_long) break;
      // Views are taken once the window is complete: reading on may move the text.
      lines.clear();
      for (const auto& [from, to] : spans) lines.push_back(reader.text().substr(from, to - from));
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
    if (too_long) {
      parse_error_ = seg.at(PqError::serialization("parse failed at entry #" + std::to_string(seg.count) +
                                                   ": line longer than the limit of " +
                                                   std::to_string(LOG_CHECK_MAX_LINE_BYTES) + " bytes"),
                            line_number);
      return;
    }
    end_segment(seg);
  }

  Result<LogCheckSummary, LogCheckFailure> finish() {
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
    LogCheckSummary summary;
    summary.entries = total_;
    if (total_ > 0) {
      summary.mode = verifier_mode_;
      summary.last_index = next_ - 1;  // wraps back to UINT64_MAX after the largest index
      summary.last_hash = anchor_;
    }
    return summary;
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
  PieceReader reader(data);
  checker.segment(reader);
  auto r = checker.finish();
  if (!r) return fail(std::move(r.error()));
  return r->entries;
}

Result<std::uint64_t, LogCheckFailure> check_jsonl_segments(std::span<const std::string_view> segments,
                                                            const PublicKeyBundle& keys,
                                                            std::optional<bool> hybrid,
                                                            const LogCheckProgress& progress) {
  const std::vector<LogPiece> pieces(segments.begin(), segments.end());
  auto r = check_jsonl_pieces(pieces, keys, hybrid, progress);
  if (!r) return fail(std::move(r.error()));
  return r->entries;
}

Result<LogCheckSummary, LogCheckFailure> check_jsonl_pieces(std::span<const LogPiece> pieces,
                                                            const PublicKeyBundle& keys,
                                                            std::optional<bool> hybrid,
                                                            const LogCheckProgress& progress) {
  LogChecker checker(keys, hybrid, false, progress);
  for (const LogPiece& piece : pieces) {
    PieceReader reader = std::visit([](const auto& p) { return PieceReader(p); }, piece);
    checker.segment(reader);
  }
  return checker.finish();
}

}  // namespace ostrel::pq::audit
