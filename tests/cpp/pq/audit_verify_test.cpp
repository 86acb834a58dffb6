/*
 * Checks exported JSON-lines audit logs, whole, split into segments and read from byte sources,
 * and compares each outcome with the in-memory parse_jsonl, verify_chain and verify_segments
 * procedures. The logs are built once from signed chains, then edited as text with split_lines,
 * replace_once and join_lines, the way someone altering a file would. check_text and summary_text
 * turn each Result into one string, so a single comparison covers the stage, the message and the
 * location. Taken together, the tests fix a precedence: parse failures and the log's own mode come
 * before the caller's expected mode, that comes before chain verification, and among verification
 * failures the first in chain order is the one reported.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pq/audit/log_check.hpp"
#include "pq/audit/verify.hpp"
#include "pq/audit_support.hpp"
#include "support/audit_reference.hpp"

namespace ostrel::pq::audit {
namespace {

using testing::audit_verifier;
using testing::error_text;
using testing::exported;
using testing::filled_chain;
using testing::join_lines;
using testing::replace_once;
using testing::shared_keypair;
using testing::split_lines;

// Ten entries each of a hybrid chain, a second hybrid chain and a PQ-only chain, all signed with
// the shared keypair.
const std::string& hybrid_log() {
  // The static is built on the first call and shared by every later test, so the ten entries are
  // signed once per run, not once per test.
  static const std::string s = exported(*filled_chain(10, true));
  return s;
}
// Same key and same mode as hybrid_log, but each entry gets fresh UUIDs and timestamps. Its lines
// therefore carry different hashes, which lets a line from another chain signed by the same key be
// spliced in.
const std::string& other_hybrid_log() {
  static const std::string s = exported(*filled_chain(10, true));
  return s;
}
// Signed with hybrid=false, so its lines carry no Ed25519 signature; it supplies the mode-mismatch
// and splice cases.
const std::string& pq_log() {
  static const std::string s = exported(*filled_chain(10, false));
  return s;
}

// Success renders as "ok" plus the number of entries checked, for example "ok 10". Parse and
// Verification failures get a stage prefix, ModeMismatch keeps its own message, and Stopped
// carries no error text. The trailing "?" is reached only for a stage value outside the four
// cases.
std::string check_text(const common::Result<std::uint64_t, LogCheckFailure>& r) {
  if (r) return "ok " + std::to_string(*r);
  switch (r.error().stage) {
    case LogCheckFailure::Stage::Parse:
      return "audit chain parse failed: " + r.error().error.display();
    case LogCheckFailure::Stage::ModeMismatch:
      return r.error().message;
    case LogCheckFailure::Stage::Verification:
      return "audit chain verification failed: " + r.error().error.display();
    case LogCheckFailure::Stage::Stopped:
      return "stopped";
  }
  return "?";
}

// A hybrid of nullopt lets the log's own entries settle the mode; true or false makes the caller
// insist on that mode.
std::string check(const std::string& log, std::optional<bool> hybrid = std::nullopt) {
  return check_text(check_jsonl(log, shared_keypair().public_keys(), hybrid));
}

std::string check_segments(const std::vector<std::string>& segments,
                           std::optional<bool> hybrid = std::nullopt) {
  // The views point into `segments`, which stays alive for the whole call.
  std::vector<std::string_view> views(segments.begin(), segments.end());
  return check_text(check_jsonl_segments(views, shared_keypair().public_keys(), hybrid));
}

// The 14 skipped characters are the quoted key, its colon and the opening quote; the next 64
// characters are the value the tests treat as the entry hash.
std::string hash_of(const std::string& line) {
  const auto pos = line.find("\"entry_hash\":\"") + 14;
  return line.substr(pos, 64);
}

// Takes the half-open range [from, to) of lines, each rejoined with a trailing line feed so pieces
// can be concatenated. For example, lines_of(log, 3, 7) holds entries 3 to 6.
std::string lines_of(const std::string& log, std::size_t from, std::size_t to) {
  const auto lines = split_lines(log);
  return join_lines(
      {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(to)});
}

TEST(AuditLogCheck, ExportedLogsVerifyWhateverTheLineEndings) {
  EXPECT_EQ(check(hybrid_log()), "ok 10");
  EXPECT_EQ(check(pq_log()), "ok 10");
  EXPECT_EQ(check(""), "ok 0");
  EXPECT_EQ(check("", true), "ok 0");
  EXPECT_EQ(check(" \n\r\n\t\f\n"), "ok 0");
  std::string crlf;
  // Before each entry goes a blank line and a whitespace-only line, and each entry ends in CRLF,
  // so every kind of line ending and filler line is exercised together.
  for (const auto& l : split_lines(hybrid_log())) crlf += "\n \t\n" + l + "\r\n";
  EXPECT_EQ(check(crlf), "ok 10");
  // Dropping the last two characters removes the final "\r\n", so the last entry ends at the end
  // of the text.
  EXPECT_EQ(check(crlf.substr(0, crlf.size() - 2)), "ok 10");  // no final line end
  auto parsed = parse_jsonl(crlf);
  ASSERT_TRUE(parsed);
  // The CRLF version parses to entries equal to those of the plain log, so neither carriage
  // returns nor filler lines leak into the entries.
  EXPECT_EQ(*parsed, *parse_jsonl(hybrid_log()));
  EXPECT_TRUE(verify_chain(*parsed, audit_verifier(true)));
}

TEST(AuditLogCheck, LinesThatDoNotParseNameTheirEntry) {
  const auto lines = split_lines(hybrid_log());
  struct Case {
    const char* name;
    std::string log;
    std::string prefix;
  };
  // The garbage line is the third non-blank line, so failures are numbered by entry position
  // counted from 0, not by raw line.
  const std::string entry2 = "audit chain parse failed: serialization error: parse failed at entry #2: ";
  const Case cases[] = {
      {"torn last line", hybrid_log().substr(0, hybrid_log().size() - 100),
       "audit chain parse failed: serialization error: parse failed at entry #9: "},
      {"garbage", join_lines({lines[0], lines[1], "not json", lines[2]}), entry2},
      {"text after the object", join_lines({lines[0], lines[1], lines[2] + " x"}), entry2},
      {"text before the object", join_lines({lines[0], lines[1], "x " + lines[2]}), entry2},
      {"missing key",
       join_lines({lines[0], lines[1], replace_once(lines[2], "\"previous_hash\"", "\"previous\"")}),
       entry2 + "missing field `previous_hash`"},
      {"duplicate key",
       join_lines({lines[0], lines[1], replace_once(lines[2], "{\"index\":2,", "{\"index\":2,\"index\":2,")}),
       entry2 + "duplicate field `index`"},
      {"negative index",
       join_lines({lines[0], lines[1], replace_once(lines[2], "{\"index\":2,", "{\"index\":-2,")}), entry2},
  };
  for (const Case& c : cases) {
    const std::string got = check(c.log);
    // rfind(prefix, 0) == 0 is a starts-with test, so the part of the message after the prefix may
    // vary.
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << c.name << ": " << got;
    // substr(26) strips "audit chain parse failed: ", which is exactly 26 characters, leaving what
    // parse_jsonl itself reports.
    EXPECT_EQ(error_text(parse_jsonl(c.log)).rfind(c.prefix.substr(26), 0), 0u) << c.name;
  }
  // Keys the format does not know are read over.
  EXPECT_EQ(
      check(join_lines({replace_once(lines[0], "{\"index\":0,", "{\"note\":[1,{}],\"index\":0,"), lines[1]})),
      "ok 2");
}

TEST(AuditLogCheck, EveryKindOfTamperingIsCaughtAtItsEntry) {
  const auto lines = split_lines(hybrid_log());
  // The replacement may contain a line feed, which is how the inserted-line case adds an extra
  // entry.
  auto with = [&](std::size_t i, const std::string& line) {
    auto copy = lines;
    copy[i] = line;
    return join_lines(copy);
  };
  auto without = [&](std::size_t i) {
    auto copy = lines;
    copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
    return join_lines(copy);
  };
  auto swapped = lines;
  std::swap(swapped[3], swapped[4]);
  const std::string broken = "audit chain verification failed: audit chain broken at entry ";
  const std::string h2 = hash_of(lines[2]);
  // Its previous_hash is unknown in advance, so that case's expected text ends at the opening
  // quote and is matched as a prefix.
  const std::string other3 = split_lines(other_hybrid_log())[3];
  struct Case {
    const char* name;
    std::string log;
    std::string expected;  // the message, or its beginning when it ends with ": "
  };
  // Data edits rely on the line's data array beginning with 123, as written in the text. The
  // key_id case is expected to pass with "ok 10". The PQ-only splice is reported at the parse
  // stage, not during verification.
  const Case cases[] = {
      {"swapped lines", join_lines(swapped), broken + "3: expected index 3, got 4"},
      {"deleted line", without(3), broken + "3: expected index 3, got 4"},
      {"inserted line", with(3, lines[3] + "\n" + lines[3]), broken + "4: expected index 4, got 3"},
      {"edited previous_hash", with(3, replace_once(lines[3], h2, std::string(64, 'a'))),
       broken + "3: hash chain broken: expected '" + h2 + "', got '" + std::string(64, 'a') + "'"},
      {"edited audit data", with(3, replace_once(lines[3], "{\"data\":[123,", "{\"data\":[124,")),
       broken + "3: signature verification failed: signature verification failed: ML-DSA: "},
      {"edited nonce", with(3, replace_once(lines[3], "\"nonce\":\"", "\"nonce\":\"0")),
       broken + "3: signature verification failed: "},
      {"edited entry_hash", with(3, replace_once(lines[3], hash_of(lines[3]), std::string(64, 'b'))),
       broken + "3: entry hash mismatch"},
      {"edited key_id", with(3, replace_once(lines[3], "\"key_id\":\"", "\"key_id\":\"x")), "ok 10"},
      {"first index not 0", without(0),
       broken + "0: full-chain verification expects the chain to start at index 0, got 1"},
      {"line from another chain with the same key", with(3, other3),
       broken + "3: hash chain broken: expected '" + h2 + "', got '"},
      {"PQ-only line spliced in", with(3, split_lines(pq_log())[3]),
       "audit chain parse failed: audit chain broken at entry 3: chain mode inconsistent: started as hybrid, "
       "entry "
       "is pq-only (possible splice)"},
  };
  for (const Case& c : cases) {
    const std::string got = check(c.log);
    // An expected text ending in ": " or a quote is only the beginning of the message; any other
    // expected text must match in full.
    if (c.expected.ends_with(": ") || c.expected.ends_with("'")) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // The in-memory procedure agrees on everything past parsing.
    if (got.starts_with("audit chain verification failed: ")) {
      auto parsed = parse_jsonl(c.log);
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ("audit chain verification failed: " + error_text(verify_chain(*parsed, audit_verifier(true))),
                got)
          << c.name;
    }
  }
}

TEST(AuditLogCheck, ModeIsTheLogsOwnUnlessTheCallerInsists) {
  EXPECT_EQ(check(hybrid_log(), false),
            "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid");
  EXPECT_EQ(check(pq_log(), true),
            "audit chain mode mismatch: caller expected hybrid=true but chain is pq-only");
  EXPECT_EQ(check(hybrid_log(), true), "ok 10");
  EXPECT_EQ(check(pq_log(), false), "ok 10");
  // A hybrid log stripped of its Ed25519 signatures: a caller expecting hybrid refuses it before
  // any signature work; one that takes the log's word still fails, on the chain hash.
  std::string stripped;
  // Each Ed25519 array is replaced with null, found from its key to the first ']' after it, so the
  // log then reads as PQ-only throughout.
  for (const auto& l : split_lines(hybrid_log())) {
    const auto from = l.find("\"ed25519_signature\":[");
    const auto to = l.find(']', from);
    stripped += l.substr(0, from) + "\"ed25519_signature\":null" + l.substr(to + 1) + "\n";
  }
  EXPECT_EQ(check(stripped, true),
            "audit chain mode mismatch: caller expected hybrid=true but chain is pq-only");
  // Taking the stripped log's own mode gets past the mode checks, yet it is refused at entry 0 on
  // the entry hash.
  EXPECT_EQ(check(stripped),
            "audit chain verification failed: audit chain broken at entry 0: entry hash mismatch");
  // Another key's public half.
  EXPECT_EQ(check_text(check_jsonl(hybrid_log(), testing::other_keypair().public_keys(), std::nullopt))
                .rfind("audit chain verification failed: audit chain broken at entry 0: signature "
                       "verification failed: ",
                       0),
            0u);
}

TEST(AuditLogCheck, ParseFailuresAndTheLogsModeComeBeforeChainFailures) {
  const auto lines = split_lines(hybrid_log());
  auto tampered = lines;
  // Entry 1's hash is corrupted in every variant, so each of the following cases shows an earlier
  // stage outranking a verification failure that sits earlier in the chain.
  tampered[1] = replace_once(tampered[1], hash_of(tampered[1]), std::string(64, 'c'));
  auto torn = tampered;
  torn[9] = torn[9].substr(0, 50);
  EXPECT_EQ(check(join_lines(torn))
                .rfind("audit chain parse failed: serialization error: parse failed at entry #9: ", 0),
            0u);
  auto spliced = tampered;
  spliced[9] = split_lines(pq_log())[9];
  EXPECT_EQ(
      check(join_lines(spliced)),
      "audit chain parse failed: audit chain broken at entry 9: chain mode inconsistent: started as hybrid, "
      "entry is pq-only (possible splice)");
  EXPECT_EQ(check(join_lines(tampered), false),
            "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid");
}

TEST(AuditLogCheck, ChecksAcrossWindowsReportTheFirstFailureInChainOrder) {
  // Three hundred PQ-only entries, so the check runs over more than one window.
  auto chain = filled_chain(300, false);
  const std::string log = exported(*chain);
  EXPECT_EQ(check(log), "ok 300");
  auto lines = split_lines(log);
  // The failure at entry 280 is reported first; once entry 100 is also altered, entry 100 wins,
  // because the earliest failure in chain order is reported.
  lines[280] = replace_once(lines[280], hash_of(lines[280]), std::string(64, 'd'));
  EXPECT_EQ(check(join_lines(lines)),
            "audit chain verification failed: audit chain broken at entry 280: entry hash mismatch");
  lines[100] = replace_once(lines[100], "{\"data\":[123,", "{\"data\":[124,");
  EXPECT_EQ(check(join_lines(lines))
                .rfind("audit chain verification failed: audit chain broken at entry 100: signature", 0),
            0u);
  auto parsed = parse_jsonl(join_lines(lines));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(error_text(verify_chain(*parsed, audit_verifier(false)))
                .rfind("audit chain broken at entry 100: signature", 0),
            0u);
  // A torn last line, at the parse stage, outranks both verification failures above.
  lines[299] = "{";
  EXPECT_EQ(check(join_lines(lines))
                .rfind("audit chain parse failed: serialization error: parse failed at entry #299: ", 0),
            0u);
}

TEST(AuditLogCheck, SegmentsStitchIntoOneChain) {
  // a holds entries 0 to 2, b entries 3 to 6 and c entries 7 to 9.
  const std::string a = lines_of(hybrid_log(), 0, 3), b = lines_of(hybrid_log(), 3, 7),
                    c = lines_of(hybrid_log(), 7, 10);
  const std::string broken = "audit chain verification failed: audit chain broken at entry ";
  EXPECT_EQ(check_segments({a, b, c}), "ok 10");
  // Empty segments and a segment holding only a line feed contribute no entries and break no
  // boundary.
  EXPECT_EQ(check_segments({"", a, "\n", b, "", c, ""}), "ok 10");
  EXPECT_EQ(check_segments({}), "ok 0");
  EXPECT_EQ(check_segments({"", ""}), "ok 0");
  EXPECT_EQ(check_segments({"", ""}, true), "ok 0");
  // A boundary mismatch is reported at the index the previous segments lead to expect, not where
  // the new segment starts; with no earlier entries, that expected index is 0.
  EXPECT_EQ(check_segments({a, c}),
            broken + "3: segment boundary mismatch: expected next index 3, segment starts at 7");
  EXPECT_EQ(check_segments({b, a, c}),
            broken + "0: segment boundary mismatch: expected next index 0, segment starts at 3");
  EXPECT_EQ(check_segments({a, lines_of(hybrid_log(), 2, 10)}),
            broken + "3: segment boundary mismatch: expected next index 3, segment starts at 2");
  EXPECT_EQ(
      check_segments({a, lines_of(other_hybrid_log(), 3, 7), c}).rfind(broken + "3: hash chain broken: ", 0),
      0u);
  // The first segment already fixed the mode as hybrid, so a PQ-only later segment is a verifier
  // mode mismatch, not a parse failure.
  EXPECT_EQ(check_segments({a, lines_of(pq_log(), 3, 7), c}),
            broken + "3: verifier/chain mode mismatch: chain is pq-only, verifier is hybrid");
  EXPECT_EQ(check_segments({a, b, c}, false),
            "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid");
  // The mode of the first non-empty segment is settled before anything is verified.
  EXPECT_EQ(check_segments({"", lines_of(hybrid_log(), 0, 2) + lines_of(pq_log(), 2, 3), b}),
            "audit chain parse failed: audit chain broken at entry 2: chain mode inconsistent: started as "
            "hybrid, entry "
            "is pq-only (possible splice)");
  // In a later segment a splice is a verification failure, and outranks that segment's other failures.
  EXPECT_EQ(check_segments({a, lines_of(hybrid_log(), 3, 6) + lines_of(pq_log(), 6, 7), c}),
            broken + "6: chain mode inconsistent: started as hybrid, entry is pq-only (possible splice)");
  // A parse failure anywhere outranks everything.
  EXPECT_EQ(check_segments({a, c, "{"})
                .rfind("audit chain parse failed: serialization error: parse failed at entry #0: ", 0),
            0u);

  // The in-memory procedure.
  std::vector<std::vector<SignedAuditEntry>> parsed{*parse_jsonl(a), {}, *parse_jsonl(b), *parse_jsonl(c)};
  // verify_segments accepts an empty segment between non-empty ones.
  EXPECT_TRUE(verify_segments(parsed, audit_verifier(true)));
  std::swap(parsed[2], parsed[3]);
  EXPECT_EQ(
      error_text(verify_segments(parsed, audit_verifier(true))),
      "audit chain broken at entry 3: segment boundary mismatch: expected next index 3, segment starts at 7");
}

// Where a failure is: its piece and its line there, blank lines counted.
std::string located(const std::vector<std::string>& segments, std::optional<bool> hybrid = std::nullopt) {
  std::vector<std::string_view> views(segments.begin(), segments.end());
  auto r = check_jsonl_segments(views, shared_keypair().public_keys(), hybrid);
  if (r) return "ok";
  // Segment indexes count from 0; line numbers count from 1 and include blank lines.
  return std::to_string(r.error().segment) + ":" + std::to_string(r.error().line);
}

TEST(AuditLogCheck, FailuresNameTheirPieceAndLine) {
  const auto lines = split_lines(hybrid_log());
  const std::string a = lines_of(hybrid_log(), 0, 3), c = lines_of(hybrid_log(), 7, 10);
  // Lines 3..6 of the second piece hold entries 3..6, after a blank line and a CR-only one.
  auto b_with = [&](std::size_t i, const std::string& line) {
    std::vector<std::string> b(lines.begin() + 3, lines.begin() + 7);
    b[i - 3] = line;
    return "\n\r\n" + join_lines(b);
  };
  EXPECT_EQ(located({a, b_with(3, lines[3]), c}), "ok");
  EXPECT_EQ(located({a, b_with(5, "{"), c}), "1:5");       // parse
  EXPECT_EQ(located({a, b_with(5, lines[6]), c}), "1:5");  // index
  EXPECT_EQ(located({a, b_with(6, replace_once(lines[6], hash_of(lines[6]), std::string(64, 'e'))), c}),
            "1:6");                                                        // entry hash
  // The boundary failure is placed at the first line of c, which is segment 1 when c follows a
  // directly.
  EXPECT_EQ(located({a, c}), "1:1");                                       // boundary
  // The caller's mode is refused at the first line of the first non-empty segment; here that is
  // segment 1, because segment 0 holds only a blank line.
  EXPECT_EQ(located({"\n", a, c}, false), "1:1");                          // caller's mode
  EXPECT_EQ(located({a, b_with(4, split_lines(pq_log())[4]), c}), "1:4");  // splice
}

TEST(AuditLogCheck, ProgressIsToldBetweenWindowsAndCanStopTheCheck) {
  auto chain = filled_chain(600, false);
  const std::string log = exported(*chain);
  // The first piece is an empty view, so it produces the (0, 0) report before any bytes of the log
  // are read.
  const std::vector<std::string_view> pieces{std::string_view(log).substr(0, 0), log};
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  // The callback gets a segment index and a byte count; returning true lets the check go on.
  LogCheckProgress record = [&](std::size_t segment, std::size_t bytes) {
    seen.emplace_back(segment, bytes);
    return true;
  };
  auto r = check_jsonl_segments(pieces, shared_keypair().public_keys(), std::nullopt, record);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 600u);
  ASSERT_GE(seen.size(), 4u);  // the empty piece, then the first line and windows of the second
  EXPECT_EQ(seen.front(), std::make_pair(std::size_t{0}, std::size_t{0}));
  // The last report for segment 1 reaches the full size of the log.
  EXPECT_EQ(seen.back(), std::make_pair(std::size_t{1}, log.size()));
  // Reports after the empty piece never move back in segment or in byte count.
  EXPECT_TRUE(std::is_sorted(seen.begin() + 1, seen.end()));

  std::size_t calls = 0;
  // The callback returns true on its first call and false on its second; the check stops there and
  // never calls it a third time.
  LogCheckProgress stop_second = [&](std::size_t, std::size_t) { return ++calls < 2; };
  auto stopped = check_jsonl_segments(pieces, shared_keypair().public_keys(), std::nullopt, stop_second);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().stage, LogCheckFailure::Stage::Stopped);
  EXPECT_EQ(calls, 2u);
}

// A source that hands out `text` a few bytes at a time, as a pipe might, counting what it gave.
struct Dribble {
  // The whole input this source hands out.
  std::string text;
  // The most bytes handed out per call.
  std::size_t step;
  // How many bytes of text have been handed out so far.
  std::size_t given = 0;

  LogCheckSource source() {
    // The lambda captures this, so the Dribble must not move while the source is in use.
    return [this](std::span<char> into) -> std::optional<std::size_t> {
      // Each call copies the smallest of step, the room in the buffer and what is left of text;
      // once text is used up it returns 0.
      const std::size_t n = std::min({step, into.size(), text.size() - given});
      std::copy_n(text.data() + given, n, into.data());
      given += n;
      return n;
    };
  }
};

// Where a check failed, or what the log ends with.
std::string summary_text(const common::Result<LogCheckSummary, LogCheckFailure>& r) {
  // A failure renders as segment:line, followed by the message for verification failures only, so
  // parse failures are compared by location alone.
  if (!r) {
    return std::to_string(r.error().segment) + ":" + std::to_string(r.error().line) + " " +
           (r.error().stage == LogCheckFailure::Stage::Verification ? r.error().error.display() : "");
  }
  // No mode means no entries were found, for example in the pieces {"", "\n"}.
  if (!r->mode) return "ok " + std::to_string(r->entries);
  return "ok " + std::to_string(r->entries) + " " + std::string(mode_text(*r->mode)) + " last " +
         std::to_string(r->last_index) + " " + r->last_hash;
}

// The check over pieces read from sources: its answer, where it failed, and what the log ends with.
std::string read_through(const std::vector<std::string>& segments, std::size_t step) {
  std::vector<Dribble> sources;
  // Every Dribble is added before any source() is taken: each source captures the address of its
  // Dribble, and adding to the vector afterward could move the elements.
  for (const auto& s : segments) sources.push_back({s, step});
  std::vector<LogPiece> pieces;
  for (auto& d : sources) pieces.emplace_back(d.source());
  return summary_text(check_jsonl_pieces(pieces, shared_keypair().public_keys(), std::nullopt));
}

std::string in_memory(const std::vector<std::string>& segments) {
  // The same texts checked as in-memory pieces, which serves as the expected answer.
  std::vector<LogPiece> pieces(segments.begin(), segments.end());
  return summary_text(check_jsonl_pieces(pieces, shared_keypair().public_keys(), std::nullopt));
}

TEST(AuditLogCheck, PiecesReadFromASourceCheckAsTheirTextDoes) {
  const auto lines = split_lines(hybrid_log());
  const std::string a = lines_of(hybrid_log(), 0, 4), b = lines_of(hybrid_log(), 4, 10);
  const std::string tampered = lines_of(hybrid_log(), 4, 6) +
                               replace_once(lines[6], hash_of(lines[6]), std::string(64, 'e')) + "\n" +
                               lines_of(hybrid_log(), 7, 10);
  // The cases cover blank filler, a missing final line feed, a tampered entry hash, a parse
  // failure, swapped segments, a PQ-only log and input with no entries.
  const std::vector<std::vector<std::string>> logs = {
      {a, b},
      {"\r\n" + a, "", b + "\n\n"},
      {a + "\n \n", b.substr(0, b.size() - 1)},  // the last line without its line feed
      {a, tampered},
      {a, "{\n" + b},
      {b, a},
      {lines_of(pq_log(), 0, 10)},
      {"", "\n"},
  };
  for (const auto& log : logs) {
    const std::string expected = in_memory(log);
    // Steps that cut lines anywhere, and one that reads several lines at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      EXPECT_EQ(read_through(log, step), expected) << "step " << step;
    }
  }
  EXPECT_EQ(in_memory({a, b}), "ok 10 hybrid last 9 " + hash_of(lines[9]));
}

TEST(AuditLogCheck, AReadPieceWithoutLineFeedsEndsAtTheLineBound) {
  // /dev/zero given as standard input: the check stops once one line passes the bound, having
  // read little more than that, instead of reading until memory runs out.
  std::size_t given = 0;
  // This source never ends and fills every buffer it is given, so only the line-length limit can
  // end the check.
  const LogCheckSource zeros = [&](std::span<char> into) -> std::optional<std::size_t> {
    std::fill(into.begin(), into.end(), '\0');
    given += into.size();
    return into.size();
  };
  const std::string first = lines_of(hybrid_log(), 0, 2);
  std::vector<LogPiece> pieces{std::string_view(first), zeros};
  auto r = check_jsonl_pieces(pieces, shared_keypair().public_keys(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, LogCheckFailure::Stage::Parse);
  EXPECT_EQ(r.error().error.display(),
            "serialization error: parse failed at entry #0: line longer than the limit of 67108864 bytes");
  // The zeros are the first line of segment 1, following the two lines held in segment 0.
  EXPECT_EQ(r.error().segment, 1u);
  EXPECT_EQ(r.error().line, 1u);
  EXPECT_GT(given, LOG_CHECK_MAX_LINE_BYTES);
  // Over-reading is capped at 2 << 20 bytes past the limit, so the checker keeps only a bounded
  // amount of input.
  EXPECT_LE(given, LOG_CHECK_MAX_LINE_BYTES + (std::size_t{2} << 20));

  // A line that fails to parse before the long one is the failure reported.
  Dribble bad{"{\n" + std::string(LOG_CHECK_MAX_LINE_BYTES + 1, 'x'), std::size_t{1} << 20};
  std::vector<LogPiece> bad_first{bad.source()};
  auto parse = check_jsonl_pieces(bad_first, shared_keypair().public_keys(), std::nullopt);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().line, 1u);
  EXPECT_TRUE(parse.error().error.display().starts_with("serialization error: parse failed at entry #0: "))
      << parse.error().error.display();
  EXPECT_EQ(parse.error().error.display().find("longer than"), std::string::npos);
}

TEST(AuditLogCheck, ASourceThatFailsStopsTheCheck) {
  const std::string log = hybrid_log();
  std::size_t calls = 0;
  const LogCheckSource failing = [&](std::span<char> into) -> std::optional<std::size_t> {
    // The second call fails; the check must stop with Stopped and call the source no more.
    if (++calls == 2) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(100, into.size());
    std::copy_n(log.data(), n, into.data());
    return n;
  };
  std::vector<LogPiece> pieces{failing};
  auto r = check_jsonl_pieces(pieces, shared_keypair().public_keys(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, LogCheckFailure::Stage::Stopped);
  EXPECT_EQ(calls, 2u);
}

TEST(AuditVerify, ModeDetectionAndTheVerifiersMode) {
  auto hybrid = *parse_jsonl(hybrid_log());
  // An empty list has no mode, which detect_mode reports as a successful empty optional, not as an
  // error.
  EXPECT_EQ(detect_mode({}).value(), std::nullopt);
  EXPECT_EQ(detect_mode(hybrid).value(), ChainMode::Hybrid);
  EXPECT_EQ(detect_mode(*parse_jsonl(pq_log())).value(), ChainMode::PqOnly);
  EXPECT_EQ(
      error_text(verify_chain(hybrid, audit_verifier(false))),
      "audit chain broken at entry 0: verifier/chain mode mismatch: chain is hybrid, verifier is pq-only");
  // Entry 5 is swapped for the PQ-only log's entry 5, making the chain mixed.
  hybrid[5] = (*parse_jsonl(pq_log()))[5];
  EXPECT_EQ(error_text(detect_mode(hybrid)),
            "audit chain broken at entry 5: chain mode inconsistent: started as hybrid, entry is pq-only "
            "(possible splice)");
  // Checking from entry 6 against a given previous hash of "x" fails on entry 6 itself, named by
  // its own index, not by its position in the span.
  EXPECT_EQ(error_text(verify_chain_from(std::span(hybrid).subspan(6), audit_verifier(true), "x")),
            "audit chain broken at entry 6: hash chain broken: expected 'x', got '" +
                hybrid[6].previous_hash + "'");
  // An empty span passes, whatever previous hash is supplied.
  EXPECT_TRUE(verify_chain_from({}, audit_verifier(true), "x"));
}

}  // namespace
}  // namespace ostrel::pq::audit
