/*
 * Checks RedisSessionStore against a live redis-server. The tests cover the constructor's argument
 * checks and how a SessionState is stored: as its JSON under "ostrel:session:<id>" with the
 * configured TTL. They also cover how bad records and an unreachable server are classed, and
 * confirm that the async get/put calls and the blocking get_blocking/put_blocking calls reach the
 * same records. Each test starts its own server and keeps a raw Connection beside the store to
 * read and plant keys directly.
 */
#include "redis/session_store.hpp"

#include <gtest/gtest.h>

#include "redis_test_support.hpp"

namespace ostrel::redis {
namespace {

using namespace test_support;

constexpr std::string_view kId = "6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10";

// Throws on failure so tests can use the store directly; ttl defaults to one day.
std::shared_ptr<RedisSessionStore> open_store(const std::string& url, std::uint64_t ttl = 86400) {
  auto s = wait(RedisSessionStore::connect(rt(), url, ttl));
  if (!s) throw std::runtime_error(s.error().display());
  return std::move(*s);
}

TEST(RedisSessionStore, RoundTripsAndWritesTheJsonWithItsTtl) {
  RedisServer server;
  auto store = open_store(server.url(), 60);
  const Connection raw = connect(server.url());
  // A missing record comes back as an empty optional, not as an error.
  EXPECT_FALSE(wait(store->get(kId)).value().has_value());

  core::SessionState state = core::SessionState::new_session().value();
  state.action_count = 3;
  state.action_history = {"read", "write"};
  ASSERT_TRUE(wait(store->put(kId, state)).has_value());
  const std::string key = "ostrel:session:" + std::string(kId);
  // The stored value is exactly to_json() of the state, and the key has the TTL given at connect.
  EXPECT_EQ(call(raw, {"GET", key}).text, state.to_json());
  EXPECT_EQ(call(raw, {"TTL", key}).integer, 60);
  EXPECT_EQ(wait(store->get(kId)).value(), state);
  // The id is a key as given: another spelling is another record.
  EXPECT_FALSE(wait(store->get("6F1C2A4E-0B1D-4C3E-9A55-2F4B8E7D9C10")).value().has_value());
  // Both ways of calling reach the same records.
  EXPECT_EQ(store->get_blocking(kId).value(), state);
  state.invalidated = true;
  // put_blocking also takes ids that are not UUIDs, such as "abc".
  ASSERT_TRUE(store->put_blocking("abc", state).has_value());
  EXPECT_EQ(wait(store->get("abc")).value(), state);
  EXPECT_EQ(call(raw, {"TTL", "ostrel:session:abc"}).integer, 60);
}

TEST(RedisSessionStore, BadRecordsAndBackendFailuresAreTheirOwnKinds) {
  RedisServer server;
  auto store = open_store(server.url());
  const Connection raw = connect(server.url());
  call(raw, {"SET", "ostrel:session:text", "not json"});
  call(raw, {"SET", "ostrel:session:shape", "{\"session_id\":1}"});
  call(raw, {"SET", "ostrel:session:bytes", "\xff\xfe"});
  call(raw, {"HSET", "ostrel:session:hash", "f", "v"});
  // Invalid JSON and JSON of the wrong shape are Corrupt. Bytes that are not valid UTF-8 and a key
  // of the wrong type are BackendUnavailable.
  for (std::string_view id : {"text", "shape"}) {
    auto r = wait(store->get(id));
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind, core::SessionStoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display().rfind("session store corruption: session decode failed: ", 0), 0u)
        << r.error().display();
    // The blocking call gives the same message as the async one.
    EXPECT_EQ(store->get_blocking(id).error().display(), r.error().display());
  }
  for (std::string_view id : {"bytes", "hash"}) {
    auto r = wait(store->get(id));
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind, core::SessionStoreError::Kind::BackendUnavailable) << r.error().display();
    EXPECT_EQ(store->get_blocking(id).error().kind, core::SessionStoreError::Kind::BackendUnavailable);
  }
  server.stop();
  EXPECT_EQ(wait(store->get(kId)).error().kind, core::SessionStoreError::Kind::BackendUnavailable);
  EXPECT_EQ(store->get_blocking(kId).error().kind, core::SessionStoreError::Kind::BackendUnavailable);
  // The restarted server holds no data, so get succeeds and finds no record.
  server.start();
  EXPECT_TRUE(wait(store->get(kId)).has_value());
  EXPECT_TRUE(store->get_blocking(kId).has_value());
}

TEST(RedisSessionStore, ConstructionChecksTheUrlThenTheTtlThenConnects) {
  // When the URL is bad and the ttl is zero, the URL error is reported.
  auto bad_url = wait(RedisSessionStore::connect(rt(), "nope", 0));
  EXPECT_EQ(bad_url.error().display(),
            "session backend unavailable: invalid redis URL: not a URL (expected redis://, unix:// or "
            "redis+unix://)");
  // Nothing listens there: the ttl is refused before any connection is tried.
  const std::string unused = "redis://127.0.0.1:" + std::to_string(free_port());
  auto zero = wait(RedisSessionStore::connect(rt(), unused, 0));
  EXPECT_EQ(zero.error().display(), "session store: ttl_secs must be > 0 (Redis treats 0 as expire-now)");
  // With ttl 1 the connection is tried and refused.
  auto refused = wait(RedisSessionStore::connect(rt(), unused, 1));
  EXPECT_EQ(refused.error().display(), "session backend unavailable: redis I/O error: Connection refused");
}

}  // namespace
}  // namespace ostrel::redis
