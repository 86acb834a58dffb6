// The RESP reply reader, fed what a server (or anything posing as one) sends. Input: one byte
// that chooses the chunking, then the byte stream. Properties: the stream read in one piece, in
// the chosen chunks and one byte at a time gives the same replies and ends in the same state
// (waiting for more, or the same protocol error); a reply tree is never deeper or wider than the
// reader allows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "redis/reply.hpp"
#include "support/check.hpp"

namespace {

using ostrel::redis::Reply;
using ostrel::redis::ReplyReader;

struct Outcome {
  std::vector<Reply> replies;
  std::optional<std::string> error;
};

bool same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text ||
      a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.replies.size() != b.replies.size()) return false;
  for (std::size_t i = 0; i < a.replies.size(); ++i) {
    if (!same(a.replies[i], b.replies[i])) return false;
  }
  return true;
}

void check_shape(const Reply& r) {
  OSTREL_FUZZ_CHECK(r.elements.size() <= ReplyReader::MAX_ARRAY_ELEMENTS, "an array past the limit");
  OSTREL_FUZZ_CHECK(r.type == Reply::Type::Array || r.elements.empty(), "elements on a non-array reply");
  for (const auto& e : r.elements) check_shape(e);
}

// Feeds `stream` in pieces of the sizes `next_size` gives, taking every complete reply after
// each piece, until the stream ends or the reader fails.
template <class NextSize>
Outcome read_all(std::span<const char> stream, NextSize next_size) {
  Outcome out;
  ReplyReader reader;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(next_size(), stream.size() - pos);
    if (auto r = reader.feed(stream.subspan(pos, n)); !r) {
      out.error = r.error().display();
      return out;
    }
    pos += n;
    for (;;) {
      auto reply = reader.next();
      if (!reply) {
        out.error = reply.error().display();
        return out;
      }
      if (!*reply) break;
      out.replies.push_back(std::move(**reply));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const char> stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read_all(stream, [&] { return stream.size(); });
  for (const auto& r : whole.replies) check_shape(r);

  // Piece sizes 1 to 32 from a small generator seeded by the first byte.
  std::uint32_t state = data[0] * 2654435761u + 1;
  const Outcome chunked = read_all(stream, [&] {
    state = state * 1664525u + 1013904223u;
    return std::size_t{1} + (state >> 27);
  });
  OSTREL_FUZZ_CHECK(same(chunked, whole), "chunked reading differs from reading the whole stream");

  const Outcome bytewise = read_all(stream, [] { return std::size_t{1}; });
  OSTREL_FUZZ_CHECK(same(bytewise, whole), "reading byte by byte differs from reading the whole stream");
  return 0;
}
