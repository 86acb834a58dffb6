"""Redis rate limits and invalidation broadcasting from Python, against a real redis-server: what a
fleet of gates sharing one Redis sees, and what it sees when Redis goes away and comes back."""

import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from ostrel import (
    ActionContext,
    Gate,
    InMemoryInvalidationBroadcaster,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
)

from conftest import error_of, unused_url, wait_until

LIMITED = """
[[policy]]
name = "limited"
effect = "permit"
conditions = [{ rate_limit = { max = 3, window = "1h" } }]
"""
PERMIT_ALL = """
[[policy]]
name = "all"
effect = "permit"
conditions = []
"""
SESSION = "6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10"
URL_ERROR = "invalid redis URL: not a URL (expected redis://, unix:// or redis+unix://)"


def ctx(principal="alice", action="transfer", **kwargs):
    return ActionContext(principal, "agent", action, **kwargs)


def moved_ctx():
    """A context whose address changed mid-session: the drift evaluator invalidates its session."""
    return ctx(session_id=SESSION, ip="10.0.0.2", origin_ip="10.0.0.1")


class Recorder:
    def __init__(self):
        self.seen = []

    def __call__(self, scope):
        self.seen.append((scope.target_kind, scope.target_id, scope.evaluator))


def await_bridges(redis, channel, n):
    assert wait_until(lambda: redis.pubsub_numsub(channel)[0][1] == n), redis.pubsub_numsub(channel)


class TestRedisRateLimitStore:
    def test_conventions(self):
        assert RedisRateLimitStore.__module__ == "builtins"
        assert error_of(TypeError, RedisRateLimitStore) == "No constructor defined for RedisRateLimitStore"
        assert RedisRateLimitStore.from_url.__text_signature__ == "($cls, url)"

    @pytest.mark.parametrize("url,error", [
        ("not a url", URL_ERROR),
        ("rediss://localhost:6380", "invalid redis URL: TLS (rediss://) is not supported; use redis://"),
        ("redis://localhost:notaport", "invalid redis URL: invalid port 'notaport'"),
    ])
    def test_malformed_urls_fail_without_connecting(self, url, error):
        assert error_of(ValueError, lambda: RedisRateLimitStore.from_url(url)) == (
            f"RedisRateLimitStore::from_url: rate-limit backend unavailable: {error}"
        )

    def test_refused_connection(self):
        assert error_of(ValueError, lambda: RedisRateLimitStore.from_url(unused_url())) == (
            "RedisRateLimitStore::from_url: rate-limit backend unavailable: redis I/O error: Connection refused"
        )

    def test_gates_sharing_a_store_count_each_others_actions(self, redis_server, redis):
        store = RedisRateLimitStore.from_url(redis_server.url)
        one, two = Gate(LIMITED, rate_store=store), Gate(LIMITED, rate_store=store)
        other = Gate(LIMITED, rate_store=RedisRateLimitStore.from_url(redis_server.url))
        assert [g.evaluate(ctx()).is_permit for g in (one, two, other, one)] == [True, True, True, False]
        assert two.evaluate(ctx()).code == "NO_POLICY_MATCH"
        assert one.evaluate(ctx(principal="bob")).is_permit
        assert redis.zcard("ostrel:rl:alice:transfer") == 5
        assert redis.ttl("ostrel:rl:alice:transfer") == 86400
        # The same policy without the store counts in the gate's own memory.
        assert Gate(LIMITED).evaluate(ctx()).is_permit

    def test_gates_in_two_processes_count_each_others_actions(self, redis_server, redis):
        script = textwrap.dedent(f"""
            from ostrel import ActionContext, Gate, RedisRateLimitStore
            g = Gate({LIMITED!r}, rate_store=RedisRateLimitStore.from_url({redis_server.url!r}))
            print(g.evaluate(ActionContext("alice", "agent", "transfer")).kind)
        """)
        kinds = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                                timeout=60).stdout.strip() for _ in range(2)]
        assert kinds == ["permit", "permit"]
        g = Gate(LIMITED, rate_store=RedisRateLimitStore.from_url(redis_server.url))
        assert [g.evaluate(ctx()).kind for _ in range(2)] == ["permit", "refuse"]

    def test_evaluations_from_many_threads_share_one_connection(self, redis_server, redis):
        g = Gate(LIMITED.replace("max = 3", "max = 1000000"), rate_store=RedisRateLimitStore.from_url(redis_server.url),
                 enable_drift=False)
        verdicts = []

        def work():
            verdicts.extend(g.evaluate(ctx()).is_permit for _ in range(100))

        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert verdicts == [True] * 800
        assert redis.zcard("ostrel:rl:alice:transfer") == 800
        clients = [c for c in redis.client_list() if c["cmd"] != "client|list"]
        assert len(clients) == 1, clients

    def test_a_gate_fails_closed_while_redis_is_down_and_recovers_by_itself(self, own_redis_server):
        g = Gate(LIMITED.replace("max = 3", "max = 1000"), rate_store=RedisRateLimitStore.from_url(own_redis_server.url))
        assert g.evaluate(ctx()).is_permit
        own_redis_server.stop()
        for _ in range(5):
            v = g.evaluate(ctx())
            assert (v.kind, v.evaluator, v.reason) == ("refuse", "policy", "rate-limit backend unavailable")
        own_redis_server.start()
        assert wait_until(lambda: g.evaluate(ctx()).is_permit)
        assert own_redis_server.client().zcard("ostrel:rl:alice:transfer") >= 1


class TestRedisBroadcaster:
    def test_conventions(self):
        assert RedisInvalidationBroadcaster.__module__ == "builtins"
        assert error_of(TypeError, RedisInvalidationBroadcaster) == (
            "No constructor defined for RedisInvalidationBroadcaster"
        )
        assert RedisInvalidationBroadcaster.from_url.__text_signature__ == "($cls, url, channel)"

    def test_construction_errors(self):
        prefix = "RedisInvalidationBroadcaster::from_url: "
        assert error_of(ValueError, lambda: RedisInvalidationBroadcaster.from_url("nope", "c")) == (
            prefix + "redis client error: " + URL_ERROR
        )
        assert error_of(ValueError, lambda: RedisInvalidationBroadcaster.from_url(unused_url(), "c")) == (
            prefix + "redis connection manager: redis I/O error: Connection refused"
        )

    def test_an_invalidation_on_one_gate_reaches_the_listeners_of_every_replica(self, redis_server, redis, listening):
        a = RedisInvalidationBroadcaster.from_url(redis_server.url, "inv")
        b = RedisInvalidationBroadcaster.from_url(redis_server.url, "inv")
        await_bridges(redis, "inv", 2)
        heard_a, heard_b = Recorder(), Recorder()
        listening(a, heard_a)
        listening(b, heard_b)
        v = Gate(PERMIT_ALL, broadcaster=a).evaluate(moved_ctx())
        assert v.is_invalidate
        expected = [("session", SESSION, "drift")]
        assert wait_until(lambda: heard_a.seen == expected and heard_b.seen == expected), (heard_a.seen, heard_b.seen)
        time.sleep(0.1)
        assert heard_a.seen == heard_b.seen == expected

    def test_garbage_on_the_channel_is_skipped(self, redis_server, redis, listening):
        b = RedisInvalidationBroadcaster.from_url(redis_server.url, "inv")
        await_bridges(redis, "inv", 1)
        heard = Recorder()
        listening(b, heard)
        for garbage in (b"\xff\xfe", b"not json", json.dumps({"target": {"team": "x"}, "reason": "r",
                                                               "evaluator": "e"}).encode()):
            redis.publish("inv", garbage)
        redis.publish("inv", json.dumps({"target": {"role": "admin"}, "reason": "r", "evaluator": "manual"}))
        assert wait_until(lambda: heard.seen)
        time.sleep(0.1)
        assert heard.seen == [("role", "admin", "manual")]

    def test_the_bridge_survives_a_redis_restart(self, own_redis_server, listening):
        b = RedisInvalidationBroadcaster.from_url(own_redis_server.url, "inv")
        await_bridges(own_redis_server.client(), "inv", 1)
        heard = Recorder()
        listening(b, heard)
        gate = Gate(PERMIT_ALL, broadcaster=b)
        own_redis_server.stop()
        # The publication fails; the verdict stands.
        assert gate.evaluate(moved_ctx()).is_invalidate
        time.sleep(2.5)
        own_redis_server.start()
        await_bridges(own_redis_server.client(), "inv", 1)
        assert heard.seen == []
        # Published by another node, heard here.
        other = RedisInvalidationBroadcaster.from_url(own_redis_server.url, "inv")
        assert Gate(PERMIT_ALL, broadcaster=other).evaluate(moved_ctx()).is_invalidate
        assert wait_until(lambda: heard.seen == [("session", SESSION, "drift")]), heard.seen

    def test_dropping_the_broadcaster_stops_its_bridge(self, redis_server, redis, listening):
        b = RedisInvalidationBroadcaster.from_url(redis_server.url, "gone")
        await_bridges(redis, "gone", 1)
        handle = listening(b, Recorder())
        del b
        await_bridges(redis, "gone", 0)
        assert wait_until(lambda: handle.is_finished)

    def test_invalidations_cross_processes_and_land_in_a_session_store(self, redis_server, redis, listening):
        b = RedisInvalidationBroadcaster.from_url(redis_server.url, "fleet")
        store = RedisSessionStore.from_url(redis_server.url)
        await_bridges(redis, "fleet", 1)
        errors = []

        def mark(scope):
            try:
                if scope.target_kind == "session":
                    store.invalidate(scope.target_id)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        listening(b, mark)
        script = textwrap.dedent(f"""
            from ostrel import ActionContext, Gate, RedisInvalidationBroadcaster
            g = Gate({PERMIT_ALL!r}, broadcaster=RedisInvalidationBroadcaster.from_url({redis_server.url!r}, "fleet"))
            v = g.evaluate(ActionContext("alice", "agent", "transfer", session_id={SESSION!r}, ip="10.0.0.2",
                                         origin_ip="10.0.0.1"))
            print(v.kind)
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=60)
        assert out.stdout.strip() == "invalidate"
        assert wait_until(lambda: store.is_invalidated(SESSION) or errors)
        assert errors == []

    def test_the_gate_refuses_any_other_broadcaster(self, redis_server):
        store = RedisRateLimitStore.from_url(redis_server.url)
        assert error_of(ValueError, lambda: Gate(PERMIT_ALL, broadcaster=store)) == (
            "broadcaster must be RedisInvalidationBroadcaster or InMemoryInvalidationBroadcaster"
        )
        assert error_of(TypeError, lambda: Gate(PERMIT_ALL, rate_store=InMemoryInvalidationBroadcaster())) == (
            "argument 'rate_store': 'InMemoryInvalidationBroadcaster' object cannot be converted to "
            "'RedisRateLimitStore'"
        )


def test_a_url_that_never_answers_times_out_after_five_seconds():
    # The kernel completes the connection into the backlog; nobody ever answers.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        url = f"redis://127.0.0.1:{listener.getsockname()[1]}"
        builds = {
            "RedisRateLimitStore::from_url: rate-limit backend unavailable: ": lambda: RedisRateLimitStore.from_url(url),
            "RedisSessionStore::from_url: session backend unavailable: ": lambda: RedisSessionStore.from_url(url),
            "RedisInvalidationBroadcaster::from_url: redis connection manager: ":
                lambda: RedisInvalidationBroadcaster.from_url(url, "c"),
        }
        messages = {}

        def attempt(prefix, build):
            try:
                build()
            except ValueError as e:
                messages[prefix] = str(e)

        # The three wait side by side: each lets go of the interpreter lock while it waits.
        threads = [threading.Thread(target=attempt, args=item) for item in builds.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    # Each gave up on its own connect bound, not on an error of the listener.
    for prefix in builds:
        assert messages[prefix] == prefix + "redis connect timed out after 5s"


class SlowRedis:
    """A server of the test's own that answers PING at once and every other command after `delay`,
    one command at a time, each answer well within the 5-second bound."""

    def __init__(self, delay):
        self.delay = delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"redis://127.0.0.1:{self.listener.getsockname()[1]}"
        self.closing = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        buf = b""
        with conn:
            while True:
                command, buf = self.take_command(buf)
                if command is None:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                    continue
                if command[0].upper() != b"PING":
                    time.sleep(self.delay)
                try:
                    conn.sendall(b"+PONG\r\n" if command[0].upper() == b"PING" else b"+OK\r\n")
                except OSError:
                    return

    @staticmethod
    def take_command(buf):
        """The first whole command in `buf` (a RESP array of bulk strings) and what follows it."""
        if b"\r\n" not in buf:
            return None, buf
        head, rest = buf.split(b"\r\n", 1)
        args = []
        for _ in range(int(head[1:])):
            if b"\r\n" not in rest:
                return None, buf
            length, rest = rest.split(b"\r\n", 1)
            size = int(length[1:])
            if len(rest) < size + 2:
                return None, buf
            args.append(rest[:size])
            rest = rest[size + 2:]
        return args, rest

    def close(self):
        self.closing = True
        self.listener.close()


def test_a_server_answering_slowly_makes_the_gate_refuse_within_the_five_second_bound():
    # Recording an action is one call of five replies: 1.5 s each, within the bound one by one, so
    # a bound per reply would let the call succeed and permit; a bound on the call refuses.
    server = SlowRedis(1.5)
    try:
        gate = Gate(LIMITED, rate_store=RedisRateLimitStore.from_url(server.url), enable_drift=False)
        verdict = gate.evaluate(ctx())
    finally:
        server.close()
    assert (verdict.kind, verdict.evaluator, verdict.reason) == ("refuse", "policy", "rate-limit backend unavailable")
