/*
 * Turns simdjson error codes and raw text positions into SchemaError values with the standard
 * syntax messages. `at` stamps a line and column onto an error by scanning the text from
 * `Context::base` up to the reported pointer. The other functions each pick a message and the
 * pointer to report it at: `first_pass_error` handles codes from the first pass over the whole
 * document, and `walk_error` handles codes met while walking a value. Both hand unclosed strings
 * and containers to `diagnose_structure`, which rescans quotes and brackets to find the real
 * culprit. Everything reads the shared `Context`: its base and length, its positions flag and its
 * simdjson document.
 */
#include "common/json/reader_diagnostics.hpp"

#include "common/caller_text.hpp"
#include "common/utf8.hpp"

namespace ostrel::common::json::detail::diagnostics {
namespace {

// Leaves the error as it is when positions are off, when there is no pointer, or when a line is
// already set. The first position stamped onto an error therefore wins, and a later `at` cannot
// move it. The offset is clamped to the text, so a pointer past the end reports the end.
void set_position(const Context& c, const char* p, SchemaError& e) {
  if (!c.positions || p == nullptr || e.line != 0) return;
  std::size_t off = p < c.base ? 0 : static_cast<std::size_t>(p - c.base);
  if (off > c.length) off = c.length;
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < off; ++i) {
    const unsigned char b = static_cast<unsigned char>(c.base[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xc0) != 0x80) {  // columns count characters, not bytes
      ++column;
    }
  }
  e.line = line;
  e.column = column;
}

}  // namespace

// Takes the error by value and returns it with its position filled in, so callers can wrap a fresh
// SchemaError in one call.
SchemaError at(const Context& c, const char* p, SchemaError e) {
  set_position(c, p, e);
  return e;
}

const char* end_of(const Context& c) { return c.base + c.length; }

// Uses the location simdjson's document is at. When simdjson reports an error for the location,
// the end of the text is used instead.
const char* current(const Context& c) {
  auto loc = c.doc->current_location();
  if (loc.error()) return end_of(c);
  return loc.value_unsafe();
}

// A printable ASCII byte is shown in backticks, for example "`x`". Any other byte is shown as two
// lowercase hex digits, so 0x0a gives "byte 0x0a".
std::string printable(unsigned char b) {
  std::string out;
  if (b >= 0x20 && b < 0x7f) {
    out += '`';
    out += static_cast<char>(b);
    out += '`';
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    out += "byte 0x";
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

SchemaError unexpected_at(const Context& c, const char* p) {
  // A pointer at or past the end means the text stopped where a value was still due.
  if (p >= end_of(c)) return at(c, p, SchemaError::syntax("unexpected end of the document"));
  return at(c, p, SchemaError::syntax("unexpected character " + printable(static_cast<unsigned char>(*p))));
}

namespace {

// JSON number grammar, to tell a malformed number from a well-formed one out of range.
bool is_number_token(std::string_view t) {
  // Follows the JSON number grammar: an optional minus, then either a lone 0 or digits without a
  // leading zero, then an optional fraction and an optional exponent, each needing at least one
  // digit. "01" stops after the 0 and fails, so it is reported as "invalid number". "1e999"
  // matches the grammar, so it is reported as "number out of range".
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // Reading t[i] is in bounds here because digit(i) has just succeeded.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == t.size();
}

}  // namespace

// A token runs to the first comma, closing bracket, colon, whitespace or the end of the text. In
// "[12x,3]", a pointer at the 1 gives "12x".
std::string_view token_at(const Context& c, const char* p) {
  const char* e = p;
  const char* end = end_of(c);
  while (e < end && *e != ',' && *e != ']' && *e != '}' && *e != ' ' && *e != '\n' && *e != '\r' &&
         *e != '\t' && *e != ':') {
    ++e;
  }
  return {p, static_cast<std::size_t>(e - p)};
}

namespace {

// The first character after the scalar token at p and the whitespace that follows it.
const char* after_scalar(const Context& c, const char* p) {
  // For a string, the scan looks for the closing quote and steps over backslash escapes. An
  // unterminated string runs to the end of the text. Skipping the whitespace afterwards makes
  // "trailing characters" point at the first extra character: in "\"a\"  x" it points at x.
  const char* end = end_of(c);
  if (p < end && *p == '"') {
    bool escaped = false;
    for (++p; p < end; ++p) {
      if (escaped) {
        escaped = false;
      } else if (*p == '\\') {
        escaped = true;
      } else if (*p == '"') {
        ++p;
        break;
      }
    }
  } else {
    p += token_at(c, p).size();
  }
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

}  // namespace

SchemaError number_error(const Context& c, const char* p) {
  // The whole token is checked, not just its first byte, so "1.5.2" counts as malformed rather
  // than out of range.
  if (is_number_token(token_at(c, p))) return at(c, p, SchemaError::syntax("number out of range"));
  return at(c, p, SchemaError::syntax("invalid number"));
}

namespace {

// simdjson reports the first malformed structure of a document only roughly; on this error path
// a scan of the brackets says what is wrong and where.
SchemaError diagnose_structure(const Context& c) {
  // Keeps a stack of the open brackets and skips everything inside strings, so brackets inside
  // string values do not count.
  std::string stack;
  bool in_string = false;
  bool escaped = false;
  const char* string_start = nullptr;
  for (const char* p = c.base; p < end_of(c); ++p) {
    const char ch = *p;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    switch (ch) {
      case '"':
        in_string = true;
        string_start = p;
        break;
      case '{':
      case '[':
        stack += ch;
        break;
      case '}':
      case ']':
        // A closing bracket with nothing open, or one of the wrong kind, is reported at that
        // bracket. For "[1}", the `}` meets "[" on the stack and gives "unexpected `}`".
        if (stack.empty() || stack.back() != (ch == '}' ? '{' : '[')) {
          return at(c, p, SchemaError::syntax("unexpected " + printable(static_cast<unsigned char>(ch))));
        }
        stack.pop_back();
        // Only closing the outermost container checks what follows. Non-whitespace after it is
        // "trailing characters", reported at its first byte.
        if (stack.empty()) {
          const char* q = p + 1;
          while (q < end_of(c) && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
          if (q < end_of(c)) return at(c, q, SchemaError::syntax("trailing characters"));
        }
        break;
      default:
        break;
    }
  }
  // An open string is reported at its opening quote. If the scan finds nothing wrong, the text
  // simply ended too early.
  if (in_string) return at(c, string_start, SchemaError::syntax("unterminated string"));
  return at(c, end_of(c), SchemaError::syntax("unexpected end of the document"));
}

}  // namespace

// Maps errors from simdjson's first pass. UTF-8 and control-character errors are located by
// scanning the text again.
SchemaError first_pass_error(const Context& c, simdjson::error_code code) {
  const std::string_view text(c.base, c.length);
  switch (code) {
    case simdjson::EMPTY:
      return at(c, end_of(c), SchemaError::syntax("the document is empty"));
    case simdjson::UTF8_ERROR:
      return at(c, c.base + first_invalid_utf8(text), SchemaError::syntax("invalid UTF-8"));
    case simdjson::UNESCAPED_CHARS: {
      bool in_string = false;
      bool escaped = false;
      for (const char* p = c.base; p < end_of(c); ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (!in_string) {
          // The first quote outside a string opens a string, and any other byte outside strings is
          // ignored.
          in_string = b == '"';
        } else if (escaped) {
          escaped = false;
        } else if (b == '\\') {
          escaped = true;
        } else if (b == '"') {
          in_string = false;
        } else if (b < 0x20) {
          return at(c, p, SchemaError::syntax("control character " + printable(b) + " in a string"));
        }
      }
      // Reached only when the scan finds no control byte inside a string, so the message names no
      // byte and points at the end.
      return at(c, end_of(c), SchemaError::syntax("control character in a string"));
    }
    case simdjson::UNCLOSED_STRING:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return diagnose_structure(c);
    case simdjson::CAPACITY:
      // These two errors carry no position because `at` is not called for them.
      return SchemaError::syntax("the document is too large");
    case simdjson::MEMALLOC:
      return SchemaError::syntax("out of memory while reading the document");
    default:
      return at(c, c.base, SchemaError::syntax(std::string("invalid JSON: ") + simdjson::error_message(code)));
  }
}

// Here p is the first byte of the value being read when simdjson failed.
SchemaError walk_error(const Context& c, simdjson::error_code code, const char* p) {
  switch (code) {
    case simdjson::NUMBER_ERROR:
      return number_error(c, p);
    case simdjson::STRING_ERROR:
      return at(c, p, SchemaError::syntax("invalid escape in a string"));
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::INCORRECT_TYPE:
      // A bad literal or a value of the wrong kind is quoted through caller_text, with the token
      // cut at the first delimiter as token_at does.
      return at(c, p,
                SchemaError::syntax("invalid literal " + caller_text(token_at(c, p)) +
                                    ", expected true, false or null"));
    case simdjson::TRAILING_CONTENT:
      // Only a top-level scalar reports this; containers are checked after the walk.
      return at(c, after_scalar(c, p), SchemaError::syntax("trailing characters"));
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::UNCLOSED_STRING:
      return diagnose_structure(c);
    case simdjson::TAPE_ERROR:
      return unexpected_at(c, p);
    default:
      return at(c, p, SchemaError::syntax(std::string("invalid JSON: ") + simdjson::error_message(code)));
  }
}

// With kMaxDepth, the message reads "nesting deeper than 128 levels".
SchemaError too_deep(const Context& c, const char* p, std::uint32_t limit) {
  return at(c, p, SchemaError::syntax("nesting deeper than " + std::to_string(limit) + " levels"));
}

}  // namespace ostrel::common::json::detail::diagnostics
