#include "redis/reply.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <cstdlib>
#include <new>

namespace ostrel::redis {
namespace {

// hiredis builds each reply through these callbacks. The root is allocated here and owned by the
// reader until handed out; every nested value is an element of its parent's vector. Children
// arrive in index order, and a sibling is only appended once the previous one (and everything in
// it) is complete, so the address returned for an array stays valid while its children are read.
Reply* place(const redisReadTask* task) noexcept {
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

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&reply_functions)) {
  if (!reader_) throw std::bad_alloc();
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

common::Result<std::optional<Reply>, RedisError> ReplyReader::next() {
  void* out = nullptr;
  if (redisReaderGetReply(reader_.get(), &out) != REDIS_OK)
    return common::fail(RedisError::protocol(reader_->errstr));
  if (out == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(out));
  return std::optional<Reply>(std::move(*root));
}

}  // namespace ostrel::redis
