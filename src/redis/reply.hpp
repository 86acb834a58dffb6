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
  // What one reply may make this client hold. The largest value ostrel reads back is a session
  // record (a few hundred bytes, a few kilobytes with a long action history); everything else is a
  // count, a status or a message of a few hundred bytes. 4 MiB leaves a thousandfold margin over
  // any record ostrel writes, while a server that announces a gigabyte (a hostile or broken peer,
  // or the wrong service on the port) is refused at the announcement, before anything is
  // buffered: no reply can cost more than a few times this bound, however many calls wait.
  static constexpr std::size_t MAX_REPLY_BYTES = std::size_t{4} << 20;
  // Values (nested ones included) in one reply: each costs a node far larger than its few bytes
  // on the wire, so the byte bound alone would still let one reply cost a hundred megabytes.
  static constexpr std::size_t MAX_REPLY_VALUES = std::size_t{1} << 16;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(ReplyReader&&) noexcept;
  ReplyReader& operator=(ReplyReader&&) noexcept;

  common::Result<void, RedisError> feed(std::span<const char> bytes);
  // The next complete reply, nothing when more bytes are needed, or the protocol error (also for
  // a reply over the bounds above: "reply larger than 4194304 bytes", "reply of more than 65536
  // values").
  common::Result<std::optional<Reply>, RedisError> next();

  // What the reply being read has cost so far; the value callbacks keep count.
  struct Budget;

 private:
  struct Free {
    void operator()(redisReader* r) const noexcept;
  };
  // Refuses the reply in progress once its bytes (read, and buffered but not yet read) or the
  // length it announces for the bulk string being read would pass MAX_REPLY_BYTES.
  common::Result<void, RedisError> check_in_progress() const;

  std::unique_ptr<redisReader, Free> reader_;
  std::unique_ptr<Budget> budget_;
  std::size_t consumed_ = 0;  // bytes of the reply in progress already parsed
};

}  // namespace ostrel::redis
