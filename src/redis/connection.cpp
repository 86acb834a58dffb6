#include "redis/connection.hpp"

#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "redis/stream.hpp"
#include "runtime/job.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"

namespace ostrel::redis {

using common::fail;
using common::Result;

namespace detail {

// One caller's commands: the replies it waits for, collected in order. Shared between the
// connection's queue and the waiting caller, so that a caller that goes away (an aborted task)
// leaves a request that the reader still consumes and then drops.
struct Request {
  std::size_t expected = 1;
  // The whole call, connecting included, ends by then.
  std::chrono::steady_clock::time_point deadline;
  std::vector<Reply> replies;
  std::optional<RedisError> error;
  runtime::detail::Resumer resumer;
  // Whoever sets it first (the reader, a failure, or an abort) decides how the wait ends.
  std::atomic<bool> claimed{false};

  // With the connection's lock released: resumes the caller.
  void complete() noexcept {
    if (!claimed.exchange(true, std::memory_order_acq_rel)) resumer();
  }
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(runtime::Runtime& rt, ConnectionInfo info, std::chrono::seconds timeout)
      : rt_(rt), info_(std::move(info)), timeout_(timeout) {}

  // Queues the request. False when it failed at once (its error is set, nothing to wait for).
  bool submit(const std::shared_ptr<Request>& req, std::string bytes);
  // Closes for good; waiting requests fail.
  void shutdown();

 private:
  enum class State { Idle, Connecting, Ready, Closed };
  using Batch = std::vector<std::shared_ptr<Request>>;

  void start_connect_locked();
  void on_connected(std::uint64_t gen, Result<Socket, RedisError> opened);
  void start_write_locked();
  void on_written(std::uint64_t gen, std::error_code ec);
  void start_read_locked();
  void on_read(std::uint64_t gen, std::error_code ec, std::size_t n);
  void arm_watchdog_locked();
  void on_watchdog(std::uint64_t gen, std::error_code ec);
  // Drops the socket and hands back every waiting request, failed with `error`.
  Batch fail_locked(const RedisError& error);
  static void finish(Batch& batch) noexcept {
    for (auto& r : batch) r->complete();
  }

  static runtime::Task<void> connect_task(std::shared_ptr<ConnectionCore> self, std::uint64_t gen);

  runtime::Runtime& rt_;
  const ConnectionInfo info_;
  const std::chrono::seconds timeout_;

  std::mutex mu_;
  State state_ = State::Idle;
  // Counts sockets; completions of an earlier socket's operations see a newer value and stop.
  std::uint64_t gen_ = 0;
  std::optional<Socket> socket_;
  std::string outbuf_;  // queued, not yet handed to a write
  bool writing_ = false;
  std::deque<std::shared_ptr<Request>> pending_;  // in the order their replies will come
  std::optional<ReplyReader> reader_;
  std::shared_ptr<std::array<char, 16384>> readbuf_;
  runtime::JoinHandle connecting_;
  // A server that stops answering (stopped, not gone) would keep every caller waiting, and one
  // that answers slowly would make a call of several replies wait a period per reply: while
  // requests are outstanding, a timer waits for the deadline of the oldest one.
  std::optional<asio::steady_timer> watchdog_;
  bool watching_ = false;
};

bool ConnectionCore::submit(const std::shared_ptr<Request>& req, std::string bytes) {
  std::lock_guard lock(mu_);
  if (state_ == State::Closed) {
    req->error = RedisError::closed("connection dropped");
    return false;
  }
  req->deadline = std::chrono::steady_clock::now() + timeout_;
  pending_.push_back(req);
  outbuf_ += bytes;
  if (state_ == State::Idle) {
    start_connect_locked();
  } else if (state_ == State::Ready) {
    if (!writing_) start_write_locked();
    arm_watchdog_locked();
  }
  return true;
}

runtime::Task<void> ConnectionCore::connect_task(std::shared_ptr<ConnectionCore> self, std::uint64_t gen) {
  auto opened =
      co_await runtime::with_timeout(self->rt_, self->timeout_, open_socket(self->rt_, self->info_));
  if (!opened) {
    self->on_connected(gen, fail(RedisError::timeout(connect_timeout_text(self->timeout_))));
  } else {
    self->on_connected(gen, std::move(*opened));
  }
}

void ConnectionCore::start_connect_locked() {
  state_ = State::Connecting;
  const std::uint64_t gen = ++gen_;
  auto job = runtime::spawn(rt_, connect_task(shared_from_this(), gen));
  if (!job) {
    Batch failed = fail_locked(RedisError::io(job.error().display()));
    // Completing resumes callers; never under the lock. Posted since the lock is held here.
    asio::post(rt_.executor(), [failed = std::move(failed)]() mutable { finish(failed); });
    return;
  }
  connecting_ = std::move(*job);
}

void ConnectionCore::on_connected(std::uint64_t gen, Result<Socket, RedisError> opened) {
  Batch failed;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || state_ != State::Connecting) return;  // shut down meanwhile; the socket closes here
    if (!opened) {
      failed = fail_locked(opened.error());
    } else {
      socket_.emplace(std::move(*opened));
      // Synchronous writes (start_write_locked) must never block the caller's thread.
      std::error_code ignored;
      socket_->non_blocking(true, ignored);
      state_ = State::Ready;
      reader_.emplace();
      readbuf_ = std::make_shared<std::array<char, 16384>>();
      watchdog_.emplace(rt_.executor());
      watching_ = false;
      start_read_locked();
      if (!outbuf_.empty()) start_write_locked();
      arm_watchdog_locked();
    }
  }
  finish(failed);
}

void ConnectionCore::arm_watchdog_locked() {
  if (watching_ || pending_.empty()) return;
  watching_ = true;
  // Requests queue in the order they were made, so the oldest deadline is the first to pass.
  watchdog_->expires_at(pending_.front()->deadline);
  watchdog_->async_wait(
      [self = shared_from_this(), gen = gen_](std::error_code ec) { self->on_watchdog(gen, ec); });
}

void ConnectionCore::on_watchdog(std::uint64_t gen, std::error_code ec) {
  Batch failed;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || ec) return;
    watching_ = false;
    if (pending_.empty()) return;
    // The oldest call is out of time. Its replies are still to come and everything after it waits
    // behind them: the connection is dropped, and the next call opens a fresh one.
    if (pending_.front()->deadline <= std::chrono::steady_clock::now()) {
      failed = fail_locked(
          RedisError::timeout("redis did not answer within " + std::to_string(timeout_.count()) + "s"));
    } else {
      arm_watchdog_locked();
    }
  }
  finish(failed);
}

void ConnectionCore::start_write_locked() {
  // Most writes are a few commands and fit the socket's buffer: written here at once, they need
  // no completion on a worker. Whatever does not go out now (a full buffer, an error) is left to
  // an asynchronous write, which also reports the error, never from inside a caller's submit.
  std::error_code ec;
  const std::size_t sent = socket_->write_some(asio::buffer(outbuf_), ec);
  if (!ec && sent == outbuf_.size()) {
    outbuf_.clear();
    return;
  }
  outbuf_.erase(0, ec ? 0 : sent);
  writing_ = true;
  // The buffer belongs to the write: a failed connection may be replaced before it completes.
  auto data = std::make_shared<std::string>(std::exchange(outbuf_, {}));
  asio::async_write(*socket_, asio::buffer(*data),
                    [self = shared_from_this(), gen = gen_, data](std::error_code ec, std::size_t) {
                      self->on_written(gen, ec);
                    });
}

void ConnectionCore::on_written(std::uint64_t gen, std::error_code ec) {
  Batch failed;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    writing_ = false;
    if (ec) {
      failed = fail_locked(io_error(ec));
    } else if (!outbuf_.empty()) {
      start_write_locked();
    }
  }
  finish(failed);
}

void ConnectionCore::start_read_locked() {
  socket_->async_read_some(asio::buffer(*readbuf_),
                           [self = shared_from_this(), gen = gen_, buf = readbuf_](
                               std::error_code ec, std::size_t n) { self->on_read(gen, ec, n); });
}

void ConnectionCore::on_read(std::uint64_t gen, std::error_code ec, std::size_t n) {
  Batch done;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    if (ec) {
      done = fail_locked(io_error(ec));
    } else if (auto fed = reader_->feed(std::span<const char>(readbuf_->data(), n)); !fed) {
      done = fail_locked(fed.error());
    } else {
      for (;;) {
        auto next = reader_->next();
        if (!next) {
          Batch failed = fail_locked(next.error());
          done.insert(done.end(), failed.begin(), failed.end());
          break;
        }
        if (!*next) {
          start_read_locked();
          break;
        }
        if (pending_.empty()) {
          // Nobody asked for it: the stream no longer matches the requests.
          Batch failed = fail_locked(RedisError::protocol("reply without a request"));
          done.insert(done.end(), failed.begin(), failed.end());
          break;
        }
        Request& front = *pending_.front();
        front.replies.push_back(std::move(**next));
        if (front.replies.size() == front.expected) {
          done.push_back(std::move(pending_.front()));
          pending_.pop_front();
        }
      }
    }
  }
  // The next read is already started, so other workers take further replies while this one
  // resumes the callers of these.
  finish(done);
}

ConnectionCore::Batch ConnectionCore::fail_locked(const RedisError& error) {
  if (state_ != State::Closed) state_ = State::Idle;
  ++gen_;
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  reader_.reset();
  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
  watching_ = false;
  writing_ = false;
  outbuf_.clear();
  Batch out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  for (auto& r : out) r->error = error;
  return out;
}

void ConnectionCore::shutdown() {
  Batch failed;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    connecting_.abort();
    failed = fail_locked(RedisError::closed("connection dropped"));
  }
  finish(failed);
}

// What the handles share: dropping the last one closes the connection, although the socket's
// pending operations keep the core itself alive until they have completed.
struct ConnectionOwner {
  std::shared_ptr<ConnectionCore> core;
  ~ConnectionOwner() { core->shutdown(); }
};

namespace {

// Suspends the caller until its request is answered or failed.
class RequestAwaiter final : private runtime::detail::Canceller {
 public:
  RequestAwaiter(std::shared_ptr<ConnectionCore> core, std::string bytes, std::size_t expected)
      : core_(std::move(core)), bytes_(std::move(bytes)), req_(std::make_shared<Request>()) {
    req_->expected = expected;
  }
  RequestAwaiter(const RequestAwaiter&) = delete;
  RequestAwaiter& operator=(const RequestAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }

  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    req_->resumer = runtime::detail::Resumer{h, runtime::detail::job_of(h)};
    return runtime::detail::suspend_on_job(h, this,
                                           [this] { return core_->submit(req_, std::move(bytes_)); });
  }

  Connection::Replies await_resume() {
    if (req_->error) return fail(std::move(*req_->error));
    return std::move(req_->replies);
  }

 private:
  // The task is being aborted: the reply will still come and be dropped by the reader.
  void cancel() noexcept override {
    if (req_->claimed.exchange(true, std::memory_order_acq_rel)) return;
    const runtime::detail::Resumer r = req_->resumer;
    r.job->post_resume(r.handle);
  }

  std::shared_ptr<ConnectionCore> core_;
  std::string bytes_;
  std::shared_ptr<Request> req_;
};

runtime::Task<Connection::Replies> run_request(std::shared_ptr<ConnectionCore> core, std::string bytes,
                                               std::size_t expected) {
  co_return co_await RequestAwaiter(std::move(core), std::move(bytes), expected);
}

runtime::Task<Result<Reply, RedisError>> single(runtime::Task<Connection::Replies> request) {
  auto replies = co_await std::move(request);
  if (!replies) co_return fail(std::move(replies).error());
  co_return std::move(replies->front());
}

runtime::Task<Connection::Replies> exec_of(runtime::Task<Connection::Replies> request, std::size_t commands) {
  auto replies = co_await std::move(request);
  if (!replies) co_return replies;
  // MULTI's +OK, a +QUEUED per command (or the error that queueing it met), then EXEC's answer.
  for (const Reply& r : *replies) {
    if (r.type == Reply::Type::Error) co_return fail(RedisError::error_reply(r.text));
  }
  Reply& exec = replies->back();
  if (exec.type != Reply::Type::Array || exec.elements.size() != commands) {
    co_return fail(RedisError::unexpected_reply("EXEC answered " + exec.describe()));
  }
  for (const Reply& r : exec.elements) {
    if (r.type == Reply::Type::Error) co_return fail(RedisError::error_reply(r.text));
  }
  co_return std::move(exec.elements);
}

runtime::Task<Result<Connection, RedisError>> first_ping(Connection conn,
                                                         runtime::Task<Result<Reply, RedisError>> ping) {
  auto pong = co_await std::move(ping);
  if (!pong) co_return fail(std::move(pong).error());
  if (pong->type == Reply::Type::Error) co_return fail(RedisError::error_reply(pong->text));
  co_return std::move(conn);
}

}  // namespace
}  // namespace detail

std::string connect_timeout_text(std::chrono::seconds timeout) {
  return "redis connect timed out after " + std::to_string(timeout.count()) + "s";
}

runtime::Task<Result<Connection, RedisError>> Connection::open(runtime::Runtime& rt, ConnectionInfo info,
                                                               std::chrono::seconds timeout) {
  auto owner = std::make_shared<detail::ConnectionOwner>();
  owner->core = std::make_shared<detail::ConnectionCore>(rt, std::move(info), timeout);
  Connection conn(std::move(owner));
  auto ping = conn.command({"PING"});
  return detail::first_ping(std::move(conn), std::move(ping));
}

runtime::Task<Result<Reply, RedisError>> Connection::command(
    std::initializer_list<std::string_view> args) const {
  std::string bytes;
  append_command(bytes, args);
  return detail::single(detail::run_request(owner_->core, std::move(bytes), 1));
}

runtime::Task<Connection::Replies> Connection::pipeline(std::string bytes, std::size_t count) const {
  return detail::run_request(owner_->core, std::move(bytes), count);
}

runtime::Task<Connection::Replies> Connection::transaction(
    std::span<const std::vector<std::string_view>> commands) const {
  std::string bytes;
  append_command(bytes, {"MULTI"});
  for (const auto& c : commands) append_command(bytes, std::span<const std::string_view>(c));
  append_command(bytes, {"EXEC"});
  return detail::exec_of(detail::run_request(owner_->core, std::move(bytes), commands.size() + 2),
                         commands.size());
}

}  // namespace ostrel::redis
