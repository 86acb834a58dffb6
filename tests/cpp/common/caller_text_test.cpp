/*
 * Checks how caller-supplied text is made fit for messages and logs. Long text is cut to 1024
 * characters with its total length appended, and counting is in UTF-8 characters, never splitting
 * one. Control characters are escaped, quoting escapes quotes and backslashes, and log::emit
 * applies the same cut to string fields.
 */
#include "common/caller_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "log_capture.hpp"

namespace ostrel::common {
namespace {

// Builds texts with a known character count out of multi-byte pieces.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CallerText, ShortTextIsKeptAndLongTextIsCutWithItsLength) {
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"payments.refund", "payments.refund"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "...[1025 characters in all]"},
      {std::string(10'000'000, 'a'), std::string(1024, 'a') + "...[10000000 characters in all]"},
      // Counted in characters, and never cut inside one.
      {repeat(e_acute, 1024), repeat(e_acute, 1024)},
      {repeat(e_acute, 1025), repeat(e_acute, 1024) + "...[1025 characters in all]"},
      {std::string(1023, 'a') + repeat("\xf0\x9f\x94\x91", 2),
       std::string(1023, 'a') + "\xf0\x9f\x94\x91...[1025 characters in all]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caller_text(c.text), c.expected) << c.text.size();
    // The "long" check must agree exactly with whether caller_text changed the text.
    EXPECT_EQ(caller_text_is_long(c.text), c.text != c.expected) << c.text.size();
    std::string appended = "x=";
    append_caller_text(appended, c.text);
    EXPECT_EQ(appended, "x=" + c.expected);
  }
}

TEST(CallerText, ControlCharactersAreEscaped) {
  EXPECT_EQ(escape_control_characters("plain text, with \\ and \"quotes\""),
            "plain text, with \\ and \"quotes\"");
  EXPECT_EQ(escape_control_characters("a\nb\rc\td"), "a\\nb\\rc\\td");
  // The length is given explicitly so the leading NUL byte is kept; construction from a plain C
  // string would stop there.
  EXPECT_EQ(escape_control_characters(std::string("\x00\x1b[31m\x7f", 7)), "\\x{00}\\x{1b}[31m\\x{7f}");
  // C1 controls (U+0085 NEL, U+009B CSI) are escaped; other non-ASCII text is not.
  EXPECT_EQ(escape_control_characters("\xc2\x85|\xc2\x9b|\xc2\xa0|\xc3\xa9"),
            "\\x{85}|\\x{9b}|\xc2\xa0|\xc3\xa9");
}

TEST(CallerText, QuotedTextEndsAtItsOwnClosingQuote) {
  const struct {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x00\x1b[0m\x7f", 6), "\"\\u{0}\\u{1b}[0m\\u{7f}\""},
      // Not cut, and text beyond ASCII kept as it is.
      {std::string(2000, 'x') + "\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    std::string out = "path ";
    append_quoted(out, c.text);
    if (c.quoted) {
      EXPECT_EQ(out, std::string("path ") + c.quoted) << c.text;
    } else {
      EXPECT_EQ(out, "path \"" + c.text + "\"");
    }
  }
}

TEST(CallerText, LogFieldsAreCutOnceForEveryEvent) {
  log::ScopedCapture capture;
  const std::string big(5000, 'k');
  // Only the 5000-character string field is cut; the short one and the integer field come through
  // unchanged, the integer as its decimal text.
  log::emit(log::Level::Warn, "ostrel_core::policy", "core/src/policy", "event",
            {{"short", std::string_view("abc")}, {"long", std::string_view(big)}, {"n", std::int64_t{7}}});
  const auto events = capture.collector().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("short")->text(), "abc");
  EXPECT_EQ(events[0].field("long")->text(), std::string(1024, 'k') + "...[5000 characters in all]");
  EXPECT_EQ(events[0].field("n")->text(), "7");
}

}  // namespace
}  // namespace ostrel::common
