#pragma once
// Text a caller supplied (an action name, a principal id, a key of a policy document, a path, a
// class name) that is repeated in an error message, a refusal reason or a log field. It is cut
// at kCallerTextLimit characters (code points) with a marker giving its full length, so that a
// message never grows with its input: 10 MB in must not mean 20 MB out. Shorter text is
// repeated exactly as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::common {

inline constexpr std::size_t kCallerTextLimit = 1024;

// Appends `text` to `out`, or its first kCallerTextLimit characters followed by
// "...[{n} characters in all]". A cut never splits a UTF-8 sequence.
void append_caller_text(std::string& out, std::string_view text);
std::string caller_text(std::string_view text);

// Whether append_caller_text would cut `text`.
bool caller_text_is_long(std::string_view text) noexcept;

// Control characters (C0, DEL and C1) written as \n, \r, \t or \x{hh}, so that text a caller
// supplied cannot split a line of output or send a terminal escape sequence. Everything else,
// the backslash included, stays as it is.
std::string escape_control_characters(std::string_view text);

// Appends `text` in double quotes, with quotes, backslashes and control characters (C0 and DEL)
// escaped as \", \\, \n, \r, \t or \u{h}: how messages quote a value, so that an odd value
// cannot blur where the quoted text ends. The text is not cut; callers decide that.
void append_quoted(std::string& out, std::string_view text);

}  // namespace ostrel::common
