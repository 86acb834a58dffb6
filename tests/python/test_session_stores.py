"""Session stores from Python: the in-memory store and the Redis store, against a real redis-server."""

import json
import threading
import time
import uuid

import pytest

from ostrel import (
    InMemoryInvalidationBroadcaster,
    InMemorySessionStore,
    RedisSessionStore,
    spawn_invalidation_listener,
)

from conftest import error_of, unused_url, wait_until

SESSION = "6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10"


def invalidate_from_a_listener(store, written):
    """Invalidates SESSION from a listener callback, which runs on a runtime worker where waiting on
    the runtime is refused; once written() holds or the callback failed, returns what it raised."""
    broadcaster = InMemoryInvalidationBroadcaster()
    errors = []

    def on_scope(scope):
        try:
            store.invalidate(scope.target_id)
        except BaseException as e:  # noqa: BLE001 - the test reports whatever happened
            errors.append(e)

    handle = spawn_invalidation_listener(broadcaster, on_scope)
    try:
        broadcaster.publish("session", SESSION, "drift")
        assert wait_until(lambda: written() or errors)
        return errors
    finally:
        handle.abort()


class TestInMemorySessionStore:
    def test_conventions(self):
        assert InMemorySessionStore.__module__ == "builtins"
        assert InMemorySessionStore.__text_signature__ == "()"
        assert InMemorySessionStore.invalidate.__text_signature__ == "($self, session_id)"
        assert InMemorySessionStore.is_invalidated.__text_signature__ == "($self, session_id)"
        with pytest.raises(TypeError):
            type("Mine", (InMemorySessionStore,), {})
        with pytest.raises(AttributeError):
            InMemorySessionStore().len = 3

    def test_invalidation_creates_one_record_per_exact_id(self):
        store = InMemorySessionStore()
        assert store.len == 0
        assert store.is_invalidated(SESSION) is False
        assert store.len == 0
        store.invalidate(SESSION)
        assert (store.len, store.is_invalidated(SESSION)) == (1, True)
        store.invalidate(SESSION)
        assert store.len == 1
        assert store.is_invalidated(SESSION.upper()) is False
        store.invalidate("abc")
        assert (store.len, store.is_invalidated("abc"), store.is_invalidated("ABC")) == (2, True, False)

    def test_arguments(self):
        store = InMemorySessionStore()
        assert error_of(TypeError, lambda: store.invalidate(1)).startswith("argument 'session_id': ")
        assert error_of(TypeError, lambda: store.is_invalidated()) == (
            "InMemorySessionStore.is_invalidated() missing 1 required positional argument: 'session_id'"
        )
        assert error_of(TypeError, lambda: InMemorySessionStore(1)).startswith("InMemorySessionStore.__new__() takes")

    def test_usable_from_a_listener_callback(self):
        store = InMemorySessionStore()
        assert invalidate_from_a_listener(store, lambda: store.is_invalidated(SESSION)) == []


@pytest.fixture
def store(redis_server):
    return RedisSessionStore.from_url(redis_server.url)


class TestRedisSessionStore:
    def test_conventions(self):
        assert RedisSessionStore.__module__ == "builtins"
        assert error_of(TypeError, RedisSessionStore) == "No constructor defined for RedisSessionStore"
        assert RedisSessionStore.from_url.__text_signature__ == "($cls, url)"
        assert RedisSessionStore.from_url_with_ttl.__text_signature__ == "($cls, url, ttl_secs)"
        assert RedisSessionStore.invalidate.__text_signature__ == "($self, session_id)"

    def test_unknown_sessions_are_not_invalidated_and_nothing_is_written(self, store, redis):
        assert store.is_invalidated(SESSION) is False
        assert redis.dbsize() == 0

    def test_invalidating_an_unknown_session_writes_a_poison_pill(self, store, redis, redis_server):
        store.invalidate(SESSION)
        record = json.loads(redis.get(f"ostrel:session:{SESSION}"))
        assert (record["invalidated"], record["action_count"], record["session_id"]) == (True, 0, SESSION)
        assert redis.ttl(f"ostrel:session:{SESSION}") == 86400
        # Another node, another connection: the same answer.
        assert RedisSessionStore.from_url(redis_server.url).is_invalidated(SESSION) is True
        assert store.is_invalidated(SESSION.upper()) is False

    def test_any_text_is_a_key(self, store, redis):
        store.invalidate("abc")
        record = json.loads(redis.get("ostrel:session:abc"))
        assert record["invalidated"] is True
        assert str(uuid.UUID(record["session_id"])) == record["session_id"]
        assert store.is_invalidated("abc") and not store.is_invalidated("ABC")

    def test_invalidating_an_existing_session_keeps_its_fields_and_renews_its_ttl(self, store, redis):
        key = f"ostrel:session:{SESSION}"
        stored = {
            "session_id": SESSION, "started_at": "2026-01-02T03:04:05Z", "action_count": 7,
            "action_history": ["read", "write"], "invalidated": False, "origin_ip": "10.0.0.1",
            "origin_device": None, "origin_geo": {"country_code": "FR", "region": None, "city": "Paris",
                                                  "latitude": 48.85, "longitude": 2.35},
        }
        redis.set(key, json.dumps(stored), ex=100)
        assert store.is_invalidated(SESSION) is False
        store.invalidate(SESSION)
        assert json.loads(redis.get(key)) == dict(stored, invalidated=True)
        assert redis.ttl(key) == 86400

    def test_the_ttl_of_every_write(self, redis_server, redis):
        RedisSessionStore.from_url_with_ttl(redis_server.url, 60).invalidate("s")
        assert redis.ttl("ostrel:session:s") == 60

    def test_bad_records(self, store, redis):
        redis.set("ostrel:session:text", "not json")
        message = error_of(RuntimeError, lambda: store.is_invalidated("text"))
        assert message.startswith(
            "RedisSessionStore::is_invalidated: session store corruption: session decode failed: "
        ), message
        redis.hset("ostrel:session:hash", "f", "v")
        message = error_of(RuntimeError, lambda: store.invalidate("hash"))
        assert message.startswith("RedisSessionStore::invalidate: session backend unavailable: "), message
        assert "WRONGTYPE" in message
        assert redis.type("ostrel:session:hash") == b"hash"

    def test_construction_errors(self):
        prefix = "RedisSessionStore::from_url_with_ttl: "
        assert error_of(ValueError, lambda: RedisSessionStore.from_url_with_ttl(unused_url(), 0)) == (
            prefix + "session store: ttl_secs must be > 0 (Redis treats 0 as expire-now)"
        )
        assert error_of(ValueError, lambda: RedisSessionStore.from_url_with_ttl("nope", 0)) == (
            prefix + "session backend unavailable: invalid redis URL: not a URL (expected redis://, unix:// or "
            "redis+unix://)"
        )
        assert error_of(ValueError, lambda: RedisSessionStore.from_url(unused_url())) == (
            "RedisSessionStore::from_url: session backend unavailable: redis I/O error: Connection refused"
        )
        assert error_of(OverflowError, lambda: RedisSessionStore.from_url_with_ttl(unused_url(), -1))
        assert error_of(TypeError, lambda: RedisSessionStore.from_url(b"redis://")).startswith("argument 'url': ")

    def test_usable_from_a_listener_callback(self, store, redis):
        assert invalidate_from_a_listener(store, lambda: redis.exists(f"ostrel:session:{SESSION}")) == []
        assert store.is_invalidated(SESSION) is True

    def test_many_threads_share_the_store(self, store):
        ids = [str(uuid.uuid4()) for _ in range(64)]
        failures = []

        def work(chunk):
            try:
                for i in chunk:
                    store.invalidate(i)
                    assert store.is_invalidated(i)
            except BaseException as e:  # noqa: BLE001
                failures.append(e)

        threads = [threading.Thread(target=work, args=(ids[k::8],)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert all(store.is_invalidated(i) for i in ids)
