/*
 * Runs a Redis connection from the calling thread alone, with non-blocking sockets and poll. Every
 * wait inside one call is bounded by a single deadline. call takes the mutex and connects on first
 * use or after a failure. Connecting resolves a TCP host and tries each address, or opens the unix
 * path, then sends the handshake and checks its replies. call then writes the command and reads
 * until the reader yields one whole reply. Any failure in connecting, sending or receiving closes
 * the socket and drops the reader, so the next call starts on a fresh stream.
 */
#include "redis/blocking_connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "redis/stream.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;

RedisError errno_error(int err) { return RedisError::io(std::system_category().message(err)); }

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void, RedisError> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::seconds timeout, bool connecting) {
  for (;;) {
    // Recomputed on each pass, so a poll cut short by EINTR never extends the total wait beyond
    // the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // duration_cast truncates, so 0.9 ms remaining becomes 0 and ends the wait here rather than
    // calling poll with a zero timeout.
    if (left.count() <= 0) {
      return fail(connecting ? RedisError::timeout(connect_timeout_text(timeout))
                             : RedisError::io("no answer from the server within " +
                                              std::to_string(timeout.count()) + "s"));
    }
    pollfd p{fd, events, 0};
    // POLLERR or POLLHUP also make n positive, so a broken socket returns as ready and the next
    // send, recv or SO_ERROR reports the actual error.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    // n == 0 (poll timed out) and EINTR both loop, and the recomputed remainder then reports the
    // timeout.
    if (n < 0 && errno != EINTR) return fail(errno_error(errno));
  }
}

// A non-blocking socket connected to `addr` before the deadline, or the error.
Result<int, RedisError> connect_addr(const sockaddr* addr, socklen_t len, int family,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::seconds timeout) {
  // Non-blocking, so connect returns EINPROGRESS instead of blocking past the deadline.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error(errno));
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return fail(errno_error(err));
    }
    // Writability only means the connect finished; SO_ERROR below tells whether it succeeded.
    if (auto ready = wait_ready(fd, POLLOUT, deadline, timeout, true); !ready) {
      ::close(fd);
      return fail(std::move(ready).error());
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return fail(errno_error(err));
    }
  }
  // Disables Nagle's delay so short commands go out at once; unix sockets have no such option.
  if (family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

BlockingConnection::~BlockingConnection() { close_locked(); }

// Dropping the reader discards any partly parsed reply, which would otherwise be mixed with bytes
// from the next socket.
void BlockingConnection::close_locked() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reader_.reset();
}

Result<void, RedisError> BlockingConnection::connect_locked(Deadline deadline) {
  if (const auto* tcp = std::get_if<TcpAddress>(&info_.address)) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    // AF_UNSPEC can return both IPv4 and IPv6 addresses, tried in the order the resolver gives
    // them.
    const int rc = ::getaddrinfo(tcp->host.c_str(), std::to_string(tcp->port).c_str(), &hints, &found);
    if (rc != 0) return fail(RedisError::io("cannot resolve '" + tcp->host + "': " + ::gai_strerror(rc)));
    // Ends up holding the error of the last address tried; "no address" remains only if the list
    // was empty.
    RedisError last = RedisError::io("no address");
    // Every attempt shares one deadline, so a slow first address leaves less time for the rest.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      auto fd = connect_addr(a->ai_addr, a->ai_addrlen, a->ai_family, deadline, timeout_);
      if (fd) {
        fd_ = *fd;
        break;
      }
      last = std::move(fd).error();
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return fail(std::move(last));
  } else {
    const std::string& path = std::get<UnixAddress>(info_.address).path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct needs one byte left for the terminating NUL: with a 108-byte sun_path, at
    // most 107 characters fit.
    if (path.size() >= sizeof addr.sun_path) return fail(RedisError::io("unix socket path too long"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto fd =
        connect_addr(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, AF_UNIX, deadline, timeout_);
    if (!fd) return fail(std::move(fd).error());
    fd_ = *fd;
  }
  // A fresh reader, so the handshake replies are parsed from the start of the new stream.
  reader_.emplace();
  const Handshake hs = handshake_for(info_);
  // A failed handshake leaves fd_ set, but call closes it before returning the error.
  if (auto sent = send_locked(hs.bytes, deadline); !sent) return sent;
  for (std::size_t i = 0; i < hs.replies; ++i) {
    auto reply = receive_locked(deadline);
    if (!reply) return fail(std::move(reply).error());
    if (reply->type == Reply::Type::Error) return fail(RedisError::error_reply(reply->text));
  }
  return {};
}

Result<void, RedisError> BlockingConnection::send_locked(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd_, POLLOUT, deadline, timeout_, false); !ready) return ready;
    } else if (n < 0 && errno != EINTR) {
      return fail(errno_error(errno));
    }
  }
  return {};
}

Result<Reply, RedisError> BlockingConnection::receive_locked(Deadline deadline) {
  char buf[4096];
  for (;;) {
    // Replies already buffered from an earlier recv are returned before any new read; an empty
    // optional means more bytes are needed.
    auto next = reader_->next();
    if (!next) return fail(std::move(next).error());
    if (*next) return std::move(**next);
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      if (auto fed = reader_->feed(std::span<const char>(buf, static_cast<std::size_t>(n))); !fed) {
        return fail(std::move(fed).error());
      }
    } else if (n == 0) {
      // A read of zero bytes is the server's orderly close.
      return fail(RedisError::closed("connection closed by the server"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd_, POLLIN, deadline, timeout_, false); !ready)
        return fail(std::move(ready).error());
    } else if (errno != EINTR) {
      return fail(errno_error(errno));
    }
  }
}

Result<Reply, RedisError> BlockingConnection::call(std::string_view command) {
  // One bound for the whole call, not one per step, and counted from before the wait for another
  // caller's call: a server that answers slowly, a little at a time, must not hold the thread
  // several times the timeout.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
  std::lock_guard lock(mu_);
  // If waiting for mu_ used up the whole timeout, fail without touching the socket, which stays
  // open for later calls.
  if (std::chrono::steady_clock::now() >= deadline) {
    return fail(RedisError::io("no answer from the server within " + std::to_string(timeout_.count()) + "s"));
  }
  if (fd_ < 0) {
    // The half-opened socket is closed so the next call reconnects rather than reusing it.
    if (auto connected = connect_locked(deadline); !connected) {
      close_locked();
      return fail(std::move(connected).error());
    }
  }
  auto sent = send_locked(command, deadline);
  if (!sent) {
    close_locked();
    return fail(std::move(sent).error());
  }
  auto reply = receive_locked(deadline);
  // A reply that did not arrive leaves the stream out of step with the next command.
  if (!reply) close_locked();
  return reply;
}

}  // namespace ostrel::redis
