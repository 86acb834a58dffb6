#include "common/caller_text.hpp"

namespace ostrel::common {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset where the character after the first `limit` characters begins, or npos when
// the text has no more than `limit` characters. Counts every character of the text, so that
// the marker can give the whole length.
struct Measure {
  std::size_t cut = std::string_view::npos;
  std::size_t characters = 0;
};

Measure measure(std::string_view text, std::size_t limit) {
  Measure m;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (m.characters == limit) m.cut = i;
    ++m.characters;
  }
  return m;
}

}  // namespace

bool caller_text_is_long(std::string_view text) noexcept {
  // Every character takes at least one byte: most texts are settled by their size alone.
  if (text.size() <= kCallerTextLimit) return false;
  return measure(text, kCallerTextLimit).cut != std::string_view::npos;
}

void append_caller_text(std::string& out, std::string_view text) {
  if (text.size() <= kCallerTextLimit) {
    out += text;
    return;
  }
  const Measure m = measure(text, kCallerTextLimit);
  if (m.cut == std::string_view::npos) {
    out += text;
    return;
  }
  out += text.substr(0, m.cut);
  out += "...[";
  out += std::to_string(m.characters);
  out += " characters in all]";
}

std::string caller_text(std::string_view text) {
  std::string out;
  append_caller_text(out, text);
  return out;
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](std::string& out, unsigned c) {
    out += "\\x{";
    out += kHex[(c >> 4) & 0xf];
    out += kHex[c & 0xf];
    out += '}';
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls, in their two-byte UTF-8 form.
      hex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace ostrel::common
