#include "redis/reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::redis {
namespace {

// Every complete reply in `bytes`, fed in pieces of `step` bytes.
std::vector<Reply> read_all(std::string_view bytes, std::size_t step) {
  ReplyReader reader;
  std::vector<Reply> out;
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    EXPECT_TRUE(reader.feed(bytes.substr(i, step)).has_value());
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
  static const char kStream[] =
      "+OK\r\n-WRONGTYPE bad kind\r\n:-42\r\n$4\r\nh\0\xff"
      "o\r\n$-1\r\n*-1\r\n*0\r\n"
      "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n*2\r\n:1\r\n*1\r\n+deep\r\n";
  const std::string stream(kStream, sizeof kStream - 1);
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
  for (std::string bad : {std::string("?what\r\n"), std::string(":12x\r\n"), std::string("$abc\r\n"),
                          std::string("*5000000000\r\n"), std::string("*2000000\r\n"),
                          std::string("*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n")}) {
    ReplyReader reader;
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

TEST(RedisReply, CommandsAreBinarySafeBulkStrings) {
  std::string out;
  append_command(out, {"SET", "k", std::string_view("a\0\r\nb", 5)});
  static const char kSet[] = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n";
  EXPECT_EQ(out, std::string(kSet, sizeof kSet - 1));
  append_command(out, {"PING"});
  EXPECT_EQ(out.substr(sizeof kSet - 1), "*1\r\n$4\r\nPING\r\n");
}

}  // namespace
}  // namespace ostrel::redis
