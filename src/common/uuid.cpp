/*
 * Parses UUID text into 16 bytes, draws random version 4 values and formats values as lowercase
 * hyphenated text. parse picks the form by prefix and length: `urn:uuid:` plus 36 characters,
 * braced 38, plain 36 or 32. It then hands the digits to read_hex, which fills the bytes two
 * nibbles at a time and stops at the first bad character. Each error carries a kind and a 1-based
 * position, described by describe_char. try_parse drops the error, and to_string fills a
 * 36-character string through write_hyphenated.
 */
#include "common/uuid.hpp"

#include <optional>

#include "common/random.hpp"

namespace ostrel::common {
namespace {

// Returns -1 for anything that is not a hex digit, in either case; read_hex uses the sign alone to
// tell digits from other characters.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_char(std::string_view text, std::size_t index) {
  std::string out;
  // The cast to unsigned char keeps bytes above 0x7f as 128..255 for the range test and the
  // shifts. Printable ASCII is shown quoted; anything else is shown as two hex digits.
  const unsigned char c = static_cast<unsigned char>(text[index]);
  if (c >= 0x20 && c < 0x7f) {
    out += '`';
    out += static_cast<char>(c);
    out += '`';
  } else {
    static constexpr char digits[] = "0123456789abcdef";
    out += "byte 0x";
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  out += " at position ";
  // Positions are 1-based: a newline at index 4 reads "byte 0x0a at position 5".
  out += std::to_string(index + 1);
  return out;
}

UuidError error(UuidError::Kind kind, std::string detail) { return UuidError{kind, std::move(detail)}; }

// Reads 32 hex digits from `digits`, skipping the hyphens at the given offsets. `base` is the
// offset of `digits` inside the caller's original text, for the message.
Result<Uuid, UuidError> read_hex(std::string_view full, std::size_t base, std::size_t len, bool hyphenated) {
  // Offsets inside the 36-character body where 8-4-4-4-12 puts its hyphens: 8, then 8+1+4 = 13, 18
  // and 23.
  static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
  Uuid u;
  std::size_t nibble = 0;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = full[base + i];
    // A hyphen slot is checked before the digit test. A hex digit there means a group has the
    // wrong length (InvalidGroups); any other character is InvalidCharacter.
    if (hyphenated && next_hyphen < 4 && i == kHyphens[next_hyphen]) {
      if (c != '-') {
        if (hex_value(c) >= 0) {
          return fail(error(UuidError::Kind::InvalidGroups,
                            "expected groups of 8-4-4-4-12 hex digits separated by `-`, found " +
                                describe_char(full, base + i)));
        }
        return fail(error(UuidError::Kind::InvalidCharacter,
                          "expected `-`, found " + describe_char(full, base + i)));
      }
      ++next_hyphen;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      // In the 32-digit form there are no hyphen slots, so any `-` lands here and is reported as a
      // layout error.
      if (c == '-') {
        return fail(error(UuidError::Kind::InvalidGroups,
                          "expected groups of 8-4-4-4-12 hex digits separated by `-`, found " +
                              describe_char(full, base + i)));
      }
      return fail(error(UuidError::Kind::InvalidCharacter,
                        "expected a hex digit, found " + describe_char(full, base + i)));
    }
    // An even nibble assigns the high half, clearing the byte; an odd one ORs in the low half.
    // "a3" gives 0xa0 then 0xa3. The 32 digits fill all 16 bytes in order.
    std::uint8_t& b = u.bytes[nibble / 2];
    b = static_cast<std::uint8_t>((nibble % 2 == 0) ? (v << 4) : (b | v));
    ++nibble;
  }
  return u;
}

bool starts_with_urn(std::string_view text) {
  constexpr std::string_view prefix = "urn:uuid:";
  // Only ASCII capitals are lowered before the comparison, so "URN:UUID:" and "urn:uuid:" both
  // match.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Every form, checked character by character so that a malformed text gets a precise message.
Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
  // base is where the digits start in text, so describe_char reports positions counted from the
  // start of the whole input.
  std::size_t base = 0;
  std::string_view body = text;
  if (starts_with_urn(text)) {
    base = 9;
    body = text.substr(9);
    // After the prefix only the hyphenated form is accepted; 32 bare digits there are an
    // InvalidLength error.
    if (body.size() != 36) {
      return fail(error(UuidError::Kind::InvalidLength,
                        "expected 36 characters after `urn:uuid:`, found " + std::to_string(body.size())));
    }
    return read_hex(text, base, 36, true);
  }
  if (!text.empty() && text.front() == '{') {
    // A 38-character text with the wrong last character gets a character error naming it; any
    // other length gets a length error.
    if (text.size() != 38 || text.back() != '}') {
      if (text.size() == 38) {
        return fail(error(UuidError::Kind::InvalidCharacter,
                          "expected `}`, found " + describe_char(text, text.size() - 1)));
      }
      return fail(error(UuidError::Kind::InvalidLength,
                        "expected 38 characters for the braced form, found " + std::to_string(text.size())));
    }
    return read_hex(text, 1, 36, true);
  }
  // Length alone decides the form here. Every other length, including empty input, falls through
  // to InvalidLength.
  if (text.size() == 36) return read_hex(text, 0, 36, true);
  if (text.size() == 32) return read_hex(text, 0, 32, false);
  return fail(error(UuidError::Kind::InvalidLength,
                    "expected 32 hex digits, optionally as 8-4-4-4-12 groups, braced or after `urn:uuid:`, "
                    "found " +
                        std::to_string(text.size()) + " characters"));
}

std::string UuidError::display() const {
  switch (kind) {
    case Kind::InvalidLength:
      return "invalid length: " + detail;
    case Kind::InvalidCharacter:
      return "invalid character: " + detail;
    case Kind::InvalidGroups:
      return "invalid group layout: " + detail;
  }
  // Reached only for a kind value outside the three enumerators.
  return detail;
}

Result<Uuid, RandomError> Uuid::new_v4() {
  auto drawn = identifier_bytes();
  // The random source's error is passed on; no partly random value is returned.
  if (!drawn) return fail(std::move(drawn.error()));
  Uuid u;
  u.bytes = *drawn;
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) {
  auto u = parse(text);
  if (!u) return std::nullopt;
  return *u;
}

void Uuid::write_hyphenated(char* out) const noexcept {
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 hex digits. Exactly
    // 36 characters are written with no terminator, so out needs room for 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = digits[bytes[i] >> 4];
    out[o++] = digits[bytes[i] & 0x0f];
  }
}

std::string Uuid::to_string() const {
  // Every one of the 36 placeholder characters is overwritten.
  std::string out(36, '\0');
  write_hyphenated(out.data());
  return out;
}

}  // namespace ostrel::common
