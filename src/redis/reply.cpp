#include "redis/reply.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrel::redis {

struct ReplyReader::Budget {
  std::size_t values = 0;
  bool over_values = false;
};

namespace {

// hiredis builds each reply through these callbacks. The root is allocated here and owned by the
// reader until handed out; every nested value is an element of its parent's vector. Children
// arrive in index order, and a sibling is only appended once the previous one (and everything in
// it) is complete, so the address returned for an array stays valid while its children are read.
Reply* place(const redisReadTask* task) noexcept {
  auto* budget = static_cast<ReplyReader::Budget*>(task->privdata);
  if (++budget->values > ReplyReader::MAX_REPLY_VALUES) {
    budget->over_values = true;
    return nullptr;
  }
  try {
    if (task->parent == nullptr) return new Reply();
    auto* parent = static_cast<Reply*>(task->parent->obj);
    if (task->idx < 0 || static_cast<std::size_t>(task->idx) != parent->elements.size()) return nullptr;
    return &parent->elements.emplace_back();
  } catch (...) {
    return nullptr;  // hiredis reports it as out of memory
  }
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      r->type = Reply::Type::Status;
      break;
    case REDIS_REPLY_ERROR:
      r->type = Reply::Type::Error;
      break;
    default:
      r->type = Reply::Type::String;
      break;
  }
  try {
    r->text.assign(str, len);
  } catch (...) {
    return nullptr;
  }
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  if (elements < 0 || static_cast<std::size_t>(elements) > ReplyReader::MAX_ARRAY_ELEMENTS) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Array;
  try {
    // Capped: the declared length alone is not a reason to allocate.
    r->elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(elements), 64));
  } catch (...) {
    return nullptr;
  }
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Integer;
  r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::Nil;
  return r;
}

// Only ever called on a root (a reply handed out unclaimed, or one abandoned on an error).
void free_object(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer, create_nil,
                                             free_object};

}  // namespace

std::string Reply::describe() const {
  switch (type) {
    case Type::Status:
      return "status";
    case Type::Error:
      return "error " + text;
    case Type::Integer:
      return "integer";
    case Type::String:
      return "bulk string";
    case Type::Nil:
      return "nil";
    case Type::Array:
      return "array";
  }
  return "?";
}

void append_command(std::string& out, std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  const int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) throw std::bad_alloc();
  try {
    out.append(cmd, static_cast<std::size_t>(n));
  } catch (...) {
    redisFreeCommand(cmd);
    throw;
  }
  redisFreeCommand(cmd);
}

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_command(out, std::span<const std::string_view>(args.begin(), args.size()));
}

void ReplyReader::Free::operator()(redisReader* r) const noexcept { redisReaderFree(r); }

ReplyReader::ReplyReader()
    : reader_(redisReaderCreateWithFunctions(&reply_functions)), budget_(std::make_unique<Budget>()) {
  if (!reader_) throw std::bad_alloc();
  // hiredis hands the reader's privdata to every value it builds; the budget stays where it is
  // when the reader is moved.
  reader_->privdata = budget_.get();
}
ReplyReader::~ReplyReader() = default;
ReplyReader::ReplyReader(ReplyReader&&) noexcept = default;
ReplyReader& ReplyReader::operator=(ReplyReader&&) noexcept = default;

common::Result<void, RedisError> ReplyReader::feed(std::span<const char> bytes) {
  if (bytes.empty()) return {};
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    return common::fail(RedisError::protocol(reader_->errstr));
  }
  return {};
}

namespace {

RedisError too_large() {
  return RedisError::protocol("reply larger than " + std::to_string(ReplyReader::MAX_REPLY_BYTES) + " bytes");
}

}  // namespace

common::Result<void, RedisError> ReplyReader::check_in_progress() const {
  const std::size_t buffered = reader_->len - reader_->pos;
  if (consumed_ > MAX_REPLY_BYTES || buffered > MAX_REPLY_BYTES - consumed_) return common::fail(too_large());
  if (reader_->ridx < 0 || reader_->rstack[reader_->ridx].type != REDIS_REPLY_STRING) return {};
  // A bulk string waits whole in the buffer before hiredis takes it: hiredis has taken its '$',
  // and its length line starts at the cursor. Judged on the announced length, a string that could
  // never be accepted is refused now rather than after the server sent it.
  const char* line = reader_->buf + reader_->pos;
  const void* cr = std::memchr(line, '\r', buffered);
  if (cr == nullptr) return {};
  const auto line_len = static_cast<std::size_t>(static_cast<const char*>(cr) - line);
  long long announced = 0;
  const auto [end, ec] = std::from_chars(line, line + line_len, announced);
  // A malformed length is hiredis's to report, once the line is complete.
  if (ec != std::errc() || end != line + line_len || announced < 0) return {};
  // The line and its CRLF, the string and its CRLF ('$' is counted in consumed_).
  const std::size_t room = MAX_REPLY_BYTES - consumed_;
  if (static_cast<unsigned long long>(announced) > room ||
      line_len + 4 + static_cast<std::size_t>(announced) > room) {
    return common::fail(too_large());
  }
  return {};
}

common::Result<std::optional<Reply>, RedisError> ReplyReader::next() {
  const std::size_t before = reader_->len - reader_->pos;
  void* out = nullptr;
  if (redisReaderGetReply(reader_.get(), &out) != REDIS_OK) {
    if (budget_->over_values) {
      return common::fail(
          RedisError::protocol("reply of more than " + std::to_string(MAX_REPLY_VALUES) + " values"));
    }
    return common::fail(RedisError::protocol(reader_->errstr));
  }
  consumed_ += before - (reader_->len - reader_->pos);
  if (out == nullptr) {
    if (auto bounded = check_in_progress(); !bounded) return common::fail(std::move(bounded).error());
    return std::optional<Reply>();
  }
  std::unique_ptr<Reply> root(static_cast<Reply*>(out));
  // Fed whole at once, a reply is complete without ever having waited for bytes: the same bound.
  if (consumed_ > MAX_REPLY_BYTES) return common::fail(too_large());
  consumed_ = 0;
  budget_->values = 0;
  return std::optional<Reply>(std::move(*root));
}

}  // namespace ostrel::redis
