/*
 * Tests the Redis `Connection` client, and the `BlockingConnection` where noted, against three
 * kinds of peer: a real server the tests can stop, pause and restart (`RedisServer`), a
 * `FakeServer` whose answers the test scripts, and bare listening sockets that never answer. Most
 * cases open a connection, drive commands through `wait` or `call`, and check either the replies
 * or the exact error text and kind. Timing cases measure with `steady_clock` around one call and
 * compare against the timeout given to `Connection::open`. One case runs in a child process, so
 * that its peak memory belongs to that case alone.
 */
#include "redis/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "fake_peers.hpp"
#include "redis/blocking_connection.hpp"
#include "redis_test_support.hpp"
#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace ostrel::redis {
namespace {

using namespace test_support;

// Each of the 8 threads sends 300 ECHO/INCR pairs over the one shared connection. Every ECHO
// carries its own "thread:index" text, so a reply handed to the wrong caller counts as a mismatch.
// The final counter must reach 8 × 300 = 2400, which shows that no INCR was lost or doubled.
TEST(RedisConnection, RepliesReachTheirOwnCallersUnderConcurrentPipelining) {
  RedisServer server;
  const Connection conn = connect(server.url());
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i);
        // A failed call and a wrong reply are counted separately, so the assertions below can tell
        // lost replies from misrouted ones.
        auto r = wait(conn.command({"ECHO", text}));
        if (!r) {
          ++failures;
        } else if (r->text != text) {
          ++mismatches;
        }
        if (!wait(conn.command({"INCR", "n"}))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(call(conn, {"GET", "n"}).text, std::to_string(kThreads * kEach));
}

TEST(RedisConnection, TransactionRunsInOneStepAndReportsAFailedCommand) {
  RedisServer server;
  const Connection conn = connect(server.url());
  // The replies come back in command order: SET gives OK, INCR turns 1 into 2, and GET reads "2".
  const std::vector<std::string_view> ok[] = {{"SET", "a", "1"}, {"INCR", "a"}, {"GET", "a"}};
  auto replies = wait(conn.transaction(ok));
  ASSERT_TRUE(replies.has_value()) << replies.error().display();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_EQ((*replies)[2].text, "2");

  call(conn, {"HSET", "h", "f", "v"});
  // `h` holds a hash, so ZADD on it fails with WRONGTYPE at run time. Both INCRs of `b` still run,
  // taking it from 0 to 1 to 2.
  const std::vector<std::string_view> wrong[] = {{"INCR", "b"}, {"ZADD", "h", "1", "m"}, {"INCR", "b"}};
  auto failed = wait(conn.transaction(wrong));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RedisError::Kind::ErrorReply);
  EXPECT_NE(failed.error().display().find("WRONGTYPE"), std::string::npos) << failed.error().display();
  // Redis does not undo the others; the connection stays usable.
  EXPECT_EQ(call(conn, {"GET", "b"}).text, "2");
  // Redis rejects an unknown command while it is being queued, so the whole transaction is
  // discarded. INCR `c` never runs, which is why `c` must not exist afterwards.
  const std::vector<std::string_view> unknown[] = {{"INCR", "c"}, {"NOSUCHCOMMAND"}};
  auto aborted = wait(conn.transaction(unknown));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, RedisError::Kind::ErrorReply);
  EXPECT_EQ(call(conn, {"EXISTS", "c"}).integer, 0);
}

// The test never reopens the connection. The same handle answering PING after `start()` shows that
// the reconnect happens inside `Connection`.
TEST(RedisConnection, FailsWhileTheServerIsDownAndRecoversByItself) {
  RedisServer server;
  const Connection conn = connect(server.url());
  call(conn, {"SET", "k", "v"});
  server.stop();
  // Three calls in a row must each fail while the server is down. Either an I/O error or a closed
  // connection is accepted.
  for (int i = 0; i < 3; ++i) {
    auto r = wait(conn.command({"GET", "k"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind == RedisError::Kind::Io || r.error().kind == RedisError::Kind::Closed)
        << r.error().display();
  }
  server.start();
  auto back = wait(conn.command({"PING"}));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->text, "PONG");
}

// A paused server keeps the socket open but sends nothing. Only the 1 s timeout given to `open`
// can end the PING. Under 3 s allows for slack, and the same handle must work again once the
// server resumes.
TEST(RedisConnection, AServerThatStopsAnsweringFailsTheWaitingCommandsInBoundedTime) {
  RedisServer server;
  auto conn = wait(Connection::open(rt(), *parse_url(server.url()), std::chrono::seconds(1)));
  ASSERT_TRUE(conn.has_value());
  server.pause();
  const auto started = std::chrono::steady_clock::now();
  auto r = wait(conn->command({"PING"}));
  const auto took = std::chrono::steady_clock::now() - started;
  server.resume();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "redis did not answer within 1s");
  EXPECT_LT(took, std::chrono::seconds(3));
  auto back = wait(conn->command({"PING"}));
  ASSERT_TRUE(back.has_value()) << back.error().display();
}

// Answers every command after `delay`, one command at a time.
FakeServer::Serve slow_answers(std::chrono::milliseconds delay) {
  // `serve_connection` hands the commands to this function one at a time. Five pipelined commands
  // therefore take 5 × 0.3 = 1.5 s, although each single reply arrives in 0.3 s.
  return [delay](int fd, const std::vector<std::string>&) {
    std::this_thread::sleep_for(delay);
    return send_all(fd, "+OK\r\n");
  };
}

TEST(RedisConnection, TheTimeoutBoundsAWholeCallAgainstAServerThatAnswersSlowly) {
  // Every reply comes well within the timeout, the call's five replies do not.
  FakeServer server(slow_answers(std::chrono::milliseconds(300)));
  auto conn = wait(Connection::open(rt(), *parse_url(server.url()), std::chrono::seconds(1)));
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  std::string five;
  // All five ECHOs are encoded into one buffer, and `pipeline(five, 5)` waits for five replies.
  for (int i = 0; i < 5; ++i) append_command(five, {"ECHO", "x"});
  const auto started = std::chrono::steady_clock::now();
  auto r = wait(conn->pipeline(five, 5));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "redis did not answer within 1s");
  // A limit applied to each reply would let the call run the full 1.5 s. Failing in under 1.4 s
  // shows that the 1 s limit covers the whole call.
  EXPECT_LT(took, std::chrono::milliseconds(1400));
  // A call the server can answer in time still succeeds, on a fresh connection.
  auto one = wait(conn->command({"ECHO", "x"}));
  ASSERT_TRUE(one.has_value()) << one.error().display();

  // The blocking connection bounds the call as a whole too: the handshake's three replies and the
  // command's take 1.2 s, each of them 0.3 s.
  BlockingConnection blocking(*parse_url(server.url("/2").insert(8, ":pw@")), std::chrono::seconds(1));
  std::string echo;
  append_command(echo, {"ECHO", "x"});
  const auto blocking_started = std::chrono::steady_clock::now();
  auto b = blocking.call(echo);
  const auto blocking_took = std::chrono::steady_clock::now() - blocking_started;
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "redis I/O error: no answer from the server within 1s");
  // Under 1.15 s means the call stopped near the 1 s mark, not after the fourth reply at 1.2 s.
  EXPECT_LT(blocking_took, std::chrono::milliseconds(1150));
}

TEST(RedisConnection, AnAnnouncedHugeReplyFailsTheCallWithoutBeingBuffered) {
  // In a fresh copy of the test program, so that its peak resident size is this case's alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports which check failed through exit codes 2 to 5. Only exit code 0 passes the
  // case.
  EXPECT_EXIT(
      {
        ::alarm(20);  // a hang ends the child, and fails the case
        // Announces a gigabyte, sends 64 MiB of it and then waits: a client that buffers what is
        // announced grows by that much before it gives up.
        FakeServer server([](int fd, const std::vector<std::string>& cmd) {
          // Only PING gets a normal answer. Every other command gets the oversized reply.
          if (cmd.at(0) == "PING") return send_all(fd, "+PONG\r\n");
          // The bulk header announces 10^9 bytes, far above the 4194304-byte limit named in the
          // expected error.
          if (!send_all(fd, "$1000000000\r\n")) return false;
          const std::string chunk(1 << 20, 'x');
          for (int i = 0; i < 64; ++i) {
            if (!send_all(fd, chunk)) return false;
          }
          return true;
        });
        const std::string expected = "redis protocol error: reply larger than 4194304 bytes";
        auto peak_kb = [] {
          // On Linux, `ru_maxrss` is the peak resident size in KiB. The difference across the two
          // calls is their growth in memory, checked against 32 MiB, half of the 64 MiB sent.
          rusage u{};
          ::getrusage(RUSAGE_SELF, &u);
          return u.ru_maxrss;
        };
        auto conn = wait(Connection::open(rt(), *parse_url(server.url()), std::chrono::seconds(5)));
        if (!conn) std::_Exit(2);
        BlockingConnection blocking(*parse_url(server.url()), std::chrono::seconds(5));
        std::string get;
        append_command(get, {"GET", "k"});
        const long before = peak_kb();
        const auto started = std::chrono::steady_clock::now();
        auto r = wait(conn->command({"GET", "k"}));
        auto b = blocking.call(get);
        const auto took = std::chrono::steady_clock::now() - started;
        const long grown_kb = peak_kb() - before;
        std::fprintf(
            stderr, "async: %s\nblocking: %s\npeak grew by %ld KiB in %lld ms\n",
            r ? "answered" : r.error().display().c_str(), b ? "answered" : b.error().display().c_str(),
            grown_kb,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (r || r.error().display() != expected) std::_Exit(3);
        if (b || b.error().display() != expected) std::_Exit(4);
        if (grown_kb > 32 * 1024) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The test reads `dropped` to learn that aborting the spawned job ended this coroutine while it
// was still waiting on the ECHO.
runtime::Task<void> echo_then_drop(Connection conn, std::atomic<bool>* dropped) {
  runtime::test_support::DropFlag flag{dropped};
  auto echo = conn.command({"ECHO", "lost"});  // GCC 12: no initializer list inside co_await
  (void)co_await std::move(echo);
}

// With the server paused, the ECHO "lost" goes out but gets no answer. The 50 ms sleep gives the
// task time to send it before the abort. After the resume, the reply "lost" arrives ahead of
// "next" on the same connection.
TEST(RedisConnection, AnAbortedCallerLeavesTheRepliesInStep) {
  RedisServer server;
  const Connection conn = connect(server.url());
  server.pause();
  std::atomic<bool> dropped{false};
  auto job = runtime::spawn(rt(), echo_then_drop(conn, &dropped));
  ASSERT_TRUE(job.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  job->abort();
  EXPECT_TRUE(job->wait_finished(std::chrono::seconds(2)));
  EXPECT_TRUE(dropped.load());
  server.resume();
  // The abandoned request's reply comes first and is dropped, not handed to the next caller.
  EXPECT_EQ(call(conn, {"ECHO", "next"}).text, "next");
}

TEST(RedisConnection, ConnectFailuresAreReportedWithTheClientsText) {
  // `free_port()` gives a port with no listener, so the connect is refused and the system's error
  // text is expected verbatim.
  auto refused = wait(Connection::open(rt(), *parse_url("redis://127.0.0.1:" + std::to_string(free_port()))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "redis I/O error: Connection refused");

  // The `.invalid` top-level domain never resolves. For this case, only the error kind is checked.
  auto unresolvable = wait(Connection::open(rt(), *parse_url("redis://no-such-host.invalid")));
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().kind, RedisError::Kind::Io);
}

// The kernel completes the TCP handshake from the listen backlog, so the connect succeeds but the
// client's handshake never gets a reply. At least 900 ms shows that the 1 s timeout, not an early
// error, ended the wait.
TEST(RedisConnection, APeerThatNeverAnswersTimesOut) {
  // Accepted by the kernel's backlog, never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `sin_port` is left at 0, so the kernel picks a free port. `getsockname` then reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto started = std::chrono::steady_clock::now();
  auto r = wait(Connection::open(rt(), *parse_url(url), std::chrono::seconds(1)));
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "redis connect timed out after 1s");
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(RedisConnection, AuthenticatesAndSelectsTheDatabaseOfTheUrl) {
  // Three URL forms are covered: the password as userinfo with an empty user, the database as the
  // path, and a unix socket with `db` and `pass` in the query. Database 0 must not see the key
  // written in database 2.
  RedisServer server({"--requirepass", "s3cret"});
  const Connection db2 = connect(server.url("/2").insert(8, ":s3cret@"));
  call(db2, {"SET", "where", "two"});
  const Connection db0 = connect("redis://:s3cret@127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(call(db0, {"EXISTS", "where"}).integer, 0);
  const Connection over_unix = connect("unix://" + server.socket_path() + "?db=2&pass=s3cret");
  EXPECT_EQ(call(over_unix, {"GET", "where"}).text, "two");

  // A wrong password fails the open with an error reply. With no password, the server's NOAUTH
  // error surfaces from the open.
  auto wrong =
      wait(Connection::open(rt(), *parse_url("redis://:nope@127.0.0.1:" + std::to_string(server.port()))));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, RedisError::Kind::ErrorReply);
  auto none = wait(Connection::open(rt(), *parse_url(server.url())));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().display().find("NOAUTH"), std::string::npos) << none.error().display();
}

// The watcher lists clients by name. The named connection's socket may close only after its handle
// is gone, so the test polls up to 200 × 10 ms = 2 s before the final check.
TEST(RedisConnection, DroppingTheLastHandleClosesTheSocket) {
  RedisServer server;
  const Connection watcher = connect(server.url());
  {
    const Connection conn = connect(server.url());
    EXPECT_EQ(call(conn, {"CLIENT", "SETNAME", "doomed"}).text, "OK");
    EXPECT_NE(call(watcher, {"CLIENT", "LIST"}).text.find("name=doomed"), std::string::npos);
  }
  for (int i = 0; i < 200 && call(watcher, {"CLIENT", "LIST"}).text.find("name=doomed") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(call(watcher, {"CLIENT", "LIST"}).text.find("name=doomed"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::redis
