#include "core/policy/toml_nesting.hpp"

#include <vector>

namespace ostrel::core {
namespace {

// Where a scan stopped: at the end, or at the byte that went past the limit.
struct Overflow {
  std::size_t offset;
};

class Scanner {
 public:
  Scanner(std::string_view s, std::uint32_t limit) : s_(s), limit_(limit) {}

  std::optional<Overflow> run() {
    while (!at_end()) {
      skip_blanks();
      if (at_end()) break;
      const char c = s_[i_];
      if (c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        skip_line();
      } else if (c == '[') {
        if (auto o = header()) return o;
        skip_line();
      } else {
        if (auto o = key_value()) return o;
        skip_line();
      }
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    bool inline_table;
    std::uint32_t depth;  // of the array or table itself
  };

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool starts(std::string_view w) const { return s_.substr(i_).starts_with(w); }

  void skip_blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Up to and including the next line feed.
  void skip_line() {
    while (!at_end() && s_[i_] != '\n') ++i_;
    if (!at_end()) ++i_;
  }
  // Blanks, line breaks and comments, as arrays (and, leniently, inline tables) allow them.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (at_end()) return;
      if (s_[i_] == '\n' || s_[i_] == '\r') {
        ++i_;
      } else if (s_[i_] == '#') {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // A string of either quote, single- or multi-line; an unterminated one ends at the line feed
  // (single-line) or at the end of the text (multi-line).
  void skip_string() {
    const char q = s_[i_];
    const bool basic = q == '"';
    const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
    if (starts(triple)) {
      i_ += 3;
      while (!at_end()) {
        if (basic && s_[i_] == '\\') {
          i_ += 2;
        } else if (starts(triple)) {
          i_ += 3;
          // Up to two quotes right before the closing three belong to the content.
          for (int extra = 0; extra < 2 && peek() == q; ++extra) ++i_;
          return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (!at_end() && s_[i_] != '\n') {
      if (basic && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_++] == q) return;
    }
  }

  static bool ends_bare(char c) {
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case '.': case '=': case '[': case ']':
      case '#': case ',': case '{': case '}': case '"': case '\'':
        return true;
      default:
        return false;
    }
  }

  // A dotted key below a node of depth `base`; its last component's depth in `depth`. A key
  // that is not one (no component at all) leaves `depth` at `base`.
  std::optional<Overflow> key(std::uint32_t base, std::uint32_t per_component, std::uint32_t& depth) {
    depth = base;
    for (;;) {
      skip_blanks();
      const std::size_t start = i_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else {
        while (!at_end() && !ends_bare(s_[i_])) ++i_;
        if (i_ == start) return std::nullopt;
      }
      depth += per_component;
      if (depth > limit_) return Overflow{start};
      skip_blanks();
      if (peek() != '.') return std::nullopt;
      ++i_;
    }
  }

  std::optional<Overflow> header() {
    ++i_;
    if (peek() == '[') ++i_;
    std::uint32_t depth = 0;
    if (auto o = key(0, 2, depth)) return o;
    table_depth_ = depth;
    return std::nullopt;
  }

  std::optional<Overflow> key_value() {
    std::uint32_t depth = 0;
    if (auto o = key(table_depth_, 1, depth)) return o;
    skip_blanks();
    if (peek() != '=') return std::nullopt;
    ++i_;
    return value(depth);
  }

  // One value whose node sits at `depth`, with every array and inline table inside it, walked
  // with an explicit stack.
  std::optional<Overflow> value(std::uint32_t depth) {
    std::vector<Frame> stack;
    bool want_value = true;
    for (;;) {
      if (want_value) {
        stack.empty() ? skip_blanks() : skip_space();
        if (at_end()) return std::nullopt;
        const char c = s_[i_];
        if (c == '[' || c == '{') {
          const bool table = c == '{';
          if (!stack.empty() && !stack.back().inline_table) {
            // An element of an array: one level below it.
            depth = stack.back().depth + 1;
            if (depth > limit_) return Overflow{i_};
          }
          stack.push_back({table, depth});
          ++i_;
          if (table) {
            if (auto o = inline_key(stack, depth, want_value)) return o;
            if (!want_value && stack.empty()) return std::nullopt;
            continue;
          }
          if (depth + 1 > limit_) return Overflow{i_ - 1};
          skip_space();
          if (peek() == ']') {
            ++i_;
            stack.pop_back();
            want_value = false;
          }
          continue;
        }
        if (c == '"' || c == '\'') {
          skip_string();
        } else {
          while (!at_end() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != '#' &&
                 s_[i_] != '\n' && s_[i_] != '\r') {
            ++i_;
          }
        }
        want_value = false;
      }
      // A value is complete: what follows it in its container.
      if (stack.empty()) return std::nullopt;
      skip_space();
      if (at_end()) return std::nullopt;
      const char c = s_[i_];
      Frame& top = stack.back();
      if (c == ',') {
        ++i_;
        if (top.inline_table) {
          if (auto o = inline_key(stack, depth, want_value)) return o;
          if (!want_value && stack.empty()) return std::nullopt;
        } else {
          skip_space();
          if (peek() == ']') continue;  // a trailing comma
          want_value = true;
        }
      } else if ((c == ']' && !top.inline_table) || (c == '}' && top.inline_table)) {
        ++i_;
        stack.pop_back();
      } else {
        // Malformed: toml++ stops here. Resume at the next line, at the top level.
        return std::nullopt;
      }
    }
  }

  // After "{" or a "," inside an inline table: either its end, or a key and "=". Sets
  // `want_value` when a value follows (at `depth`); an empty stack afterwards means malformed.
  std::optional<Overflow> inline_key(std::vector<Frame>& stack, std::uint32_t& depth, bool& want_value) {
    skip_space();
    if (peek() == '}') {
      ++i_;
      stack.pop_back();
      want_value = false;
      return std::nullopt;
    }
    if (auto o = key(stack.back().depth, 1, depth)) return o;
    skip_blanks();
    if (peek() != '=') {
      stack.clear();
      want_value = false;
      return std::nullopt;
    }
    ++i_;
    want_value = true;
    return std::nullopt;
  }

  std::string_view s_;
  std::uint32_t limit_;
  std::size_t i_ = 0;
  std::uint32_t table_depth_ = 0;
};

}  // namespace

std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, std::uint32_t limit) {
  const auto overflow = Scanner(text, limit).run();
  if (!overflow) return std::nullopt;
  const std::size_t offset = overflow->offset < text.size() ? overflow->offset : text.size();
  TomlNestingExcess at{1, 1};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++at.column;
  }
  return at;
}

}  // namespace ostrel::core
