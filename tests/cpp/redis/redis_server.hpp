/*
 * Runs a throwaway redis-server child process for tests and gives helpers to pick and probe
 * loopback ports. The constructor picks a free port, makes a directory named by pid and port, and
 * starts the server. start spawns the server and polls the port until it accepts; stop kills and
 * reaps it; the destructor stops it and deletes the directory. start and stop can be called again
 * on the same object, and they reuse the same port and directory.
 */
#pragma once
// A private redis-server for one test: a free loopback port, no persistence, stopped by its pid.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace ostrel::redis::test_support {

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
  // addr is value-initialized, so its port is 0 and bind lets the kernel pick an unused one, which
  // getsockname then reads back before the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // connect succeeds only when something listens on the port.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}) : port_(free_port()), extra_(std::move(extra)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  // Copies are refused because each object owns one child process and one directory.
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view suffix = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
  }
  std::string socket_path() const { return (dir_ / "redis.sock").string(); }

  void start() {
    // "--save" with an empty value turns off snapshots and "--appendonly no" turns off the log, so
    // a restarted server starts empty.
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.string(),
                                     "--unixsocket",
                                     socket_path(),
                                     "--unixsocketperm",
                                     "700",
                                     "--loglevel",
                                     "warning",
                                     "--logfile",
                                     (dir_ / "log").string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    // argv points into the strings of args and ends with nullptr, as posix_spawnp requires, so
    // args must outlive the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start redis-server");
    }
    // Polls every 10 ms for up to 10 s until the port accepts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("redis-server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The process stays, its sockets stay open, nothing is answered.
  void pause() { ::kill(pid_, SIGSTOP); }
  // Undoes pause, so the process answers again.
  void resume() { ::kill(pid_, SIGCONT); }

  void stop() {
    // pid_ is -1 when no server runs, so a second stop, or the destructor after an explicit stop,
    // does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // waitpid reaps the killed child so that it has really exited before a restart reuses its
    // port.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::uint16_t port_;
  std::vector<std::string> extra_;
  std::filesystem::path dir_;
  // -1 until start spawns the server, and again after stop.
  pid_t pid_ = -1;
};

}  // namespace ostrel::redis::test_support
