#pragma once
// The RESP protocol: commands formatted and replies read with hiredis' formatter and reader, the
// replies built straight into our own tree.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "redis/redis_error.hpp"

struct redisReader;

namespace ostrel::redis {

struct Reply {
  enum class Type { Status, Error, Integer, String, Nil, Array };
  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string text;  // Status, Error and String: the bytes as sent (a String need not be UTF-8)
  std::vector<Reply> elements;

  // A short description for messages: the type, and an error's text.
  std::string describe() const;
};

// Appends one command, each argument a binary-safe bulk string.
void append_command(std::string& out, std::initializer_list<std::string_view> args);
void append_command(std::string& out, std::span<const std::string_view> args);

// Incremental reader of a reply stream: feed bytes as they arrive, take complete replies. After
// an error the stream cannot be resynchronised and the reader must be dropped.
class ReplyReader {
 public:
  // Arrays longer than this are refused: the replies this client asks for are small, and a
  // declared length must not make it allocate memory the server never sends.
  static constexpr std::size_t MAX_ARRAY_ELEMENTS = 1 << 20;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(ReplyReader&&) noexcept;
  ReplyReader& operator=(ReplyReader&&) noexcept;

  common::Result<void, RedisError> feed(std::span<const char> bytes);
  // The next complete reply, nothing when more bytes are needed, or the protocol error.
  common::Result<std::optional<Reply>, RedisError> next();

 private:
  struct Free {
    void operator()(redisReader* r) const noexcept;
  };
  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace ostrel::redis
