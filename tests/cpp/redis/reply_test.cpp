/*
 * Exercises ReplyReader, an incremental RESP parser, and append_command, the request encoder.
 * Bytes go into the reader with feed, and complete replies come out of next. next yields an error,
 * an empty optional when more bytes are needed, or a Reply. read_all and first_failure drive that
 * loop over a stream cut into fixed-size pieces. The tests cover every reply type under any split,
 * malformed input, and the bounds on a reply's total bytes and on its count of values.
 */
#include "redis/reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::redis {
namespace {

// Every complete reply in `bytes`, fed in pieces of `step` bytes.
std::vector<Reply> read_all(std::string_view bytes, std::size_t step) {
  // A fresh reader per call keeps state from leaking between step sizes.
  ReplyReader reader;
  std::vector<Reply> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    EXPECT_TRUE(reader.feed(bytes.substr(i, step)).has_value());
    // Drains every reply that the bytes so far complete before the next piece is fed, since one
    // piece may finish several replies.
    for (;;) {
      auto next = reader.next();
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(RedisReply, ReadsEveryTypeWhateverThePiecesTheyArriveIn) {
  // Eight replies: a status, an error, an integer, a four-byte string holding a NUL and 0xff, a
  // nil string, a nil array, an empty array and a nested array.
  static const char kStream[] =
      "+OK\r\n-WRONGTYPE bad kind\r\n:-42\r\n$4\r\nh\0\xff"
      "o\r\n$-1\r\n*-1\r\n*0\r\n"
      "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n*2\r\n:1\r\n*1\r\n+deep\r\n";
  // sizeof - 1 drops only the literal's terminating NUL and keeps the embedded one.
  const std::string stream(kStream, sizeof kStream - 1);
  // Step 1 splits even the CRLFs, and the last step feeds the whole stream at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    auto replies = read_all(std::string_view(stream.data(), stream.size()), step);
    ASSERT_EQ(replies.size(), 8u) << step;
    EXPECT_EQ(replies[0].type, Reply::Type::Status);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(replies[1].type, Reply::Type::Error);
    EXPECT_EQ(replies[1].text, "WRONGTYPE bad kind");
    EXPECT_EQ(replies[2].type, Reply::Type::Integer);
    EXPECT_EQ(replies[2].integer, -42);
    EXPECT_EQ(replies[3].type, Reply::Type::String);
    EXPECT_EQ(replies[3].text, std::string("h\0\xff"
                                           "o",
                                           4));
    EXPECT_EQ(replies[4].type, Reply::Type::Nil);
    // *-1 reads as Nil, the same as $-1.
    EXPECT_EQ(replies[5].type, Reply::Type::Nil);
    EXPECT_EQ(replies[6].type, Reply::Type::Array);
    EXPECT_TRUE(replies[6].elements.empty());
    const Reply& msg = replies[7];
    ASSERT_EQ(msg.type, Reply::Type::Array);
    ASSERT_EQ(msg.elements.size(), 3u);
    EXPECT_EQ(msg.elements[0].text, "message");
    EXPECT_EQ(msg.elements[1].text, "ch");
    ASSERT_EQ(msg.elements[2].elements.size(), 2u);
    EXPECT_EQ(msg.elements[2].elements[0].integer, 1);
    EXPECT_EQ(msg.elements[2].elements[1].elements.at(0).text, "deep");
  }
}

TEST(RedisReply, BadStreamsAreProtocolErrors) {
  // Each entry is refused: an unknown type byte, a non-digit in an integer or a length, array
  // counts beyond the value bound, and arrays nested nine deep.
  for (std::string bad : {std::string("?what\r\n"), std::string(":12x\r\n"), std::string("$abc\r\n"),
                          std::string("*5000000000\r\n"), std::string("*2000000\r\n"),
                          std::string("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n")}) {
    ReplyReader reader;
    // A failing feed counts as the failure. Otherwise next is drained until it fails or needs more
    // input, and its error must be of kind Protocol.
    bool failed = !reader.feed(bad).has_value();
    while (!failed) {
      auto next = reader.next();
      if (!next) {
        EXPECT_EQ(next.error().kind, RedisError::Kind::Protocol);
        failed = true;
      } else if (!*next) {
        break;
      }
    }
    EXPECT_TRUE(failed) << bad;
  }
}

// The first failure of reading `stream` in pieces of `step` bytes, or nothing when every reply in it
// was read; `read` counts the replies read before.
std::optional<RedisError> first_failure(std::string_view stream, std::size_t step,
                                        std::size_t* read = nullptr) {
  ReplyReader reader;
  std::size_t replies = 0;
  std::optional<RedisError> failure;
  // Feeding stops after the first failure, so later pieces never reach a failed reader.
  for (std::size_t i = 0; i < stream.size() && !failure; i += step) {
    if (auto fed = reader.feed(stream.substr(i, step)); !fed) failure = fed.error();
    while (!failure) {
      auto next = reader.next();
      if (!next) {
        failure = next.error();
      } else if (!*next) {
        break;
      } else {
        ++replies;
      }
    }
  }
  if (read != nullptr) *read = replies;
  return failure;
}

std::string bulk(std::size_t len) {
  // bulk(n) is 1 + digits(n) + 2 + n + 2 bytes long; for example, bulk(3) is "$3\r\nxxx\r\n",
  // which is 9 bytes.
  return "$" + std::to_string(len) + "\r\n" + std::string(len, 'x') + "\r\n";
}

TEST(RedisReply, AReplyOverTheSizeBoundIsRefusedBeforeItIsBuffered) {
  constexpr std::size_t kMax = ReplyReader::MAX_REPLY_BYTES;
  const std::string too_large = "redis protocol error: reply larger than 4194304 bytes";
  // Refused on the announcement alone, with nothing of the string sent.
  for (std::string announce : {std::string("$1000000000\r\n"), std::string("*2\r\n:1\r\n$4194304\r\n"),
                               std::string("$9223372036854775807\r\n")}) {
    // In the second entry the string alone is 4194304 bytes, but it follows an array and an
    // integer, so the whole reply is over the bound. The last entry's length is the largest int64.
    auto failed = first_failure(announce, announce.size());
    ASSERT_TRUE(failed.has_value()) << announce;
    EXPECT_EQ(failed->display(), too_large) << announce;
  }
  // The bound is on the whole reply as sent: a string exactly filling it is read, one byte more is
  // not, whatever the pieces it arrives in; the reply after an accepted one starts a new count.
  const std::size_t fits = kMax - (1 + std::to_string(kMax).size() + 2 + 2);
  ASSERT_EQ(bulk(fits).size(), kMax);
  // 1021 splits the strings at uneven points, and kMax * 2 feeds the whole stream in one piece.
  for (std::size_t step : {std::size_t{1021}, std::size_t{16384}, kMax * 2}) {
    std::size_t read = 0;
    EXPECT_FALSE(first_failure(bulk(fits) + bulk(fits), step, &read).has_value()) << step;
    // Both strings are read, so the count started over after the first one.
    EXPECT_EQ(read, 2u);
    auto over = first_failure(bulk(fits + 1), step);
    ASSERT_TRUE(over.has_value()) << step;
    EXPECT_EQ(over->display(), too_large);
  }
  // Strings within an array count together; a line that never ends counts as it arrives.
  const std::string halves = "*2\r\n" + bulk(kMax / 2) + bulk(kMax / 2);
  ASSERT_TRUE(first_failure(halves, 16384).has_value());
  EXPECT_EQ(first_failure(halves, 16384)->display(), too_large);
  // With no CRLF, the status line is refused once kMax + 1 bytes have arrived.
  const std::string endless_status = "+" + std::string(kMax + 1, 'a');
  auto status = first_failure(endless_status, 16384);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->display(), too_large);
}

TEST(RedisReply, AReplyOfTooManyValuesIsRefused) {
  constexpr std::size_t kMax = ReplyReader::MAX_REPLY_VALUES;
  // nils(n) is an array of n integer zeros, which makes n + 1 values counting the array.
  auto nils = [](std::size_t n) {
    std::string s = "*" + std::to_string(n) + "\r\n";
    for (std::size_t i = 0; i < n; ++i) s += ":0\r\n";
    return s;
  };
  // The array itself is one value.
  std::size_t read = 0;
  // nils(kMax - 1) is exactly 65536 values and is accepted, and the next reply is counted afresh.
  EXPECT_FALSE(first_failure(nils(kMax - 1) + nils(kMax - 1), 4096, &read).has_value());
  EXPECT_EQ(read, 2u);
  auto over = first_failure(nils(kMax), 4096);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->display(), "redis protocol error: reply of more than 65536 values");
  // Nested arrays count in the same reply.
  std::string nested = "*2\r\n" + nils(kMax / 2) + nils(kMax / 2);
  ASSERT_TRUE(first_failure(nested, 4096).has_value());
}

TEST(RedisReply, CommandsAreBinarySafeBulkStrings) {
  std::string out;
  // Each argument goes out as a length-prefixed bulk string, so the NUL and CRLF inside "a\0\r\nb"
  // pass through with length 5.
  append_command(out, {"SET", "k", std::string_view("a\0\r\nb", 5)});
  static const char kSet[] = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n";
  EXPECT_EQ(out, std::string(kSet, sizeof kSet - 1));
  // append_command appends rather than replaces, so the PING frame follows the SET frame in out.
  append_command(out, {"PING"});
  EXPECT_EQ(out.substr(sizeof kSet - 1), "*1\r\n$4\r\nPING\r\n");
}

}  // namespace
}  // namespace ostrel::redis
