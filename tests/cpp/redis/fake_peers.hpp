#pragma once
// Peers of the tests' own on loopback: a server that answers as the test says (slowly, hugely), and
// a TCP proxy to a real server that can stop forwarding the connections it carries, as a peer that
// vanished without a reset does.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis/reply.hpp"

namespace ostrel::redis::test_support {

inline int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts connections on a loopback port and serves each on a thread of its own: `serve` is given
// every command received (its arguments) and the socket to answer on; returning false closes the
// connection.
class FakeServer {
 public:
  using Serve = std::function<bool(int fd, const std::vector<std::string>& command)>;

  explicit FakeServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FakeServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url(std::string_view suffix = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      servers_.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  void serve_connection(int fd) {
    ReplyReader reader;  // commands are arrays of bulk strings, read like replies
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!reader.feed(std::span<const char>(buf, static_cast<std::size_t>(n)))) return;
      for (;;) {
        auto next = reader.next();
        if (!next || !*next) break;
        std::vector<std::string> args;
        for (Reply& a : (*next)->elements) args.push_back(std::move(a.text));
        if (!serve_(fd, args)) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
    }
  }

  Serve serve_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
};

// Forwards every connection made to it to `target_port`. freeze() stops forwarding on the
// connections open at that moment, in both directions, without closing them: whoever is at either
// end sees silence, as behind a peer that vanished. Connections made later are forwarded.
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port) : target_(target_port) {
    listener_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& p : pairs_) {
        ::shutdown(p->a, SHUT_RDWR);
        ::shutdown(p->b, SHUT_RDWR);
      }
    }
    for (auto& t : forwarders_) t.join();
    for (auto& p : pairs_) {
      ::close(p->a);
      ::close(p->b);
    }
    ::close(listener_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  void freeze() {
    std::lock_guard lock(mu_);
    for (auto& p : pairs_) p->frozen = true;
  }
  std::size_t connections() {
    std::lock_guard lock(mu_);
    return pairs_.size();
  }

 private:
  struct Pair {
    int a = -1, b = -1;
    std::atomic<bool> frozen{false};
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int up = connect_loopback(target_);
      if (up < 0) {
        ::close(fd);
        continue;
      }
      auto pair = std::make_shared<Pair>();
      pair->a = fd;
      pair->b = up;
      std::lock_guard lock(mu_);
      pairs_.push_back(pair);
      forwarders_.emplace_back([this, pair] { forward(*pair); });
    }
  }

  void forward(Pair& p) {
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{p.a, POLLIN, 0}, {p.b, POLLIN, 0}};
      const int n = ::poll(fds, 2, 50);
      if (stopping_) return;
      if (p.frozen) {
        // Hold what arrives, forward nothing, answer nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (n <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (got <= 0 || !send_all(i == 0 ? p.b : p.a, std::string_view(buf, static_cast<std::size_t>(got)))) {
          ::shutdown(p.a, SHUT_RDWR);
          ::shutdown(p.b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> forwarders_;
};

}  // namespace ostrel::redis::test_support
