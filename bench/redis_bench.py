"""The Redis backends from Python, against a private local redis-server, beside the same work done
with the `redis` Python package in the same run.

    python3 bench/redis_bench.py [--seconds S] [--publishes N] [--lookups N]

1. Gate.evaluate with one rule whose rate limit lives in Redis, from 1 and from 8 Python threads:
   evaluations per second and median latency. Peer: the same sliding window written with redis-py
   (ZADD, ZREMRANGEBYSCORE, EXPIRE in a MULTI pipeline, then ZCOUNT) before a trivial decision,
   from 1 and 8 threads sharing one client (its connection pool). Every caller counts under one
   hot key whose history grows for the whole run, the worst case a real limiter meets.
2. An invalidation published through one RedisInvalidationBroadcaster (by a gate's Invalidate
   verdict) until a listener on a second broadcaster has it: median and 99th percentile.
3. RedisSessionStore.is_invalidated against redis-py GET plus json.loads: median per call.

The redis-server is started here (no persistence) on a free loopback port and stopped at the end.
Figures drift on a shared machine; the ratios compare runs made side by side.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import uuid

import redis as redis_py

from ostrel import (
    ActionContext,
    Gate,
    RedisInvalidationBroadcaster,
    RedisRateLimitStore,
    RedisSessionStore,
    spawn_invalidation_listener,
)

LIMIT = """
[[policy]]
name = "limited"
effect = "permit"
conditions = [{ rate_limit = { max = 1000000000, window = "1m" } }]
"""
PERMIT_ALL = """
[[policy]]
name = "all"
effect = "permit"
conditions = []
"""


def start_redis(directory: str) -> tuple[subprocess.Popen, int]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", directory, "--logfile", os.path.join(directory, "redis.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("redis-server did not start")
            time.sleep(0.01)


def run_threads(threads: int, seconds: float, call) -> tuple[float, float]:
    """Calls per second over all threads, and the median latency in µs."""
    latencies: list[list[float]] = [[] for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    stop_at = [0.0]

    def work(mine: list[float]) -> None:
        start.wait()
        clock = time.perf_counter
        while True:
            t0 = clock()
            call()
            t1 = clock()
            mine.append(t1 - t0)
            if t1 >= stop_at[0]:
                return

    pool = [threading.Thread(target=work, args=(latencies[i],)) for i in range(threads)]
    for t in pool:
        t.start()
    stop_at[0] = time.perf_counter() + seconds
    began = time.perf_counter()
    start.wait()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - began
    every = [x for lat in latencies for x in lat]
    return len(every) / elapsed, statistics.median(every) * 1e6


def rate_limit_section(url: str, port: int, seconds: float, rounds: int) -> None:
    store = RedisRateLimitStore.from_url(url)
    gate = Gate(LIMIT, rate_store=store, enable_drift=False)
    ctx = ActionContext("bench-ostrel", "agent", "search")
    assert gate.evaluate(ctx).is_permit

    client = redis_py.Redis(host="127.0.0.1", port=port, max_connections=64)

    def peer() -> bool:
        now = int(time.time())
        key = "peer:rl:bench:search"
        with client.pipeline(transaction=True) as p:
            p.zadd(key, {f"{now}:{uuid.uuid4()}": now})
            p.zremrangebyscore(key, "-inf", now - 86400)
            p.expire(key, 86400)
            p.execute()
        return client.zcount(key, f"({now - 60}", now) <= 1_000_000_000

    def ours() -> bool:
        return gate.evaluate(ctx).is_permit

    assert peer()
    print("1. Gate.evaluate with a Redis rate limit (one hot key), against redis-py's sliding window")
    print(f"   {rounds} alternating rounds of {seconds / rounds:.2f} s each; medians over the rounds")
    print(f"   {'':<28}{'calls/s':>12}{'median µs':>12}")
    results = {}
    for threads in (1, 8):
        runs: dict[str, list[tuple[float, float]]] = {"ostrel Gate.evaluate": [], "redis-py ZADD.. + ZCOUNT": []}
        for _ in range(rounds):
            for name, fn in (("ostrel Gate.evaluate", ours), ("redis-py ZADD.. + ZCOUNT", peer)):
                runs[name].append(run_threads(threads, seconds / rounds, fn))
        for name, measured in runs.items():
            rate = statistics.median(r for r, _ in measured)
            median = statistics.median(m for _, m in measured)
            results[(name, threads)] = rate
            print(f"   {name + f' x{threads}':<28}{rate:>12.0f}{median:>12.1f}")
    one = results[("ostrel Gate.evaluate", 1)]
    print(f"   ostrel / redis-py, 1 thread:    {one / results[('redis-py ZADD.. + ZCOUNT', 1)]:.2f}x  (goal >= 3x)")
    print(f"   ostrel / redis-py, 8 threads:   "
          f"{results[('ostrel Gate.evaluate', 8)] / results[('redis-py ZADD.. + ZCOUNT', 8)]:.2f}x")
    print(f"   ostrel 8 threads / 1 thread:    {results[('ostrel Gate.evaluate', 8)] / one:.2f}x  (goal >= 3x)")
    print(f"   members under the hot keys:     ostrel {client.zcard('ostrel:rl:bench-ostrel:search')}, "
          f"redis-py {client.zcard('peer:rl:bench:search')}")
    client.close()


def broadcast_section(url: str, publishes: int) -> None:
    sender = RedisInvalidationBroadcaster.from_url(url, "bench")
    receiver = RedisInvalidationBroadcaster.from_url(url, "bench")
    client = redis_py.Redis.from_url(url)
    deadline = time.monotonic() + 10
    while client.pubsub_numsub("bench")[0][1] < 2:
        if time.monotonic() > deadline:
            raise SystemExit("bridges did not subscribe")
        time.sleep(0.01)
    client.close()
    arrived = threading.Event()
    heard_at = [0.0]

    def on_scope(scope) -> None:
        heard_at[0] = time.perf_counter()
        arrived.set()

    handle = spawn_invalidation_listener(receiver, on_scope)
    gate = Gate(PERMIT_ALL, broadcaster=sender)
    moved = ActionContext("bench", "agent", "read", session_id=str(uuid.uuid4()), ip="10.0.0.2", origin_ip="10.0.0.1")
    latencies = []
    for i in range(publishes + 50):
        arrived.clear()
        t0 = time.perf_counter()
        assert gate.evaluate(moved).is_invalidate
        if not arrived.wait(5):
            raise SystemExit("a publication was not delivered")
        if i >= 50:  # warm-up
            latencies.append(heard_at[0] - t0)
    handle.abort()
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1]
    print(f"2. Invalidation from a gate on one broadcaster to a listener on another, {publishes} publishes")
    print(f"   median {statistics.median(latencies) * 1e6:.0f} µs, p99 {p99 * 1e6:.0f} µs")


def session_section(url: str, port: int, lookups: int) -> None:
    store = RedisSessionStore.from_url(url)
    sid = str(uuid.uuid4())
    store.invalidate(sid)
    client = redis_py.Redis(host="127.0.0.1", port=port)
    key = f"ostrel:session:{sid}"

    def peer() -> bool:
        raw = client.get(key)
        return raw is not None and json.loads(raw)["invalidated"]

    def ours() -> bool:
        return store.is_invalidated(sid)

    assert ours() and peer()
    medians = {}
    for name, fn in (("ostrel", ours), ("redis-py", peer)) * 2:  # twice, keeping the second
        times = []
        clock = time.perf_counter
        for _ in range(lookups):
            t0 = clock()
            fn()
            times.append(clock() - t0)
        medians[name] = statistics.median(times) * 1e6
    print(f"3. is_invalidated of a stored session, median of {lookups}")
    print(f"   ostrel RedisSessionStore {medians['ostrel']:.1f} µs, redis-py GET + json.loads "
          f"{medians['redis-py']:.1f} µs: ratio {medians['redis-py'] / medians['ostrel']:.2f}x")
    client.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="time per engine and thread count")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds the time is split into")
    parser.add_argument("--publishes", type=int, default=1000)
    parser.add_argument("--lookups", type=int, default=20000)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="ostrel-bench-redis-")
    server, port = start_redis(directory)
    url = f"redis://127.0.0.1:{port}"
    try:
        rate_limit_section(url, port, args.seconds, args.rounds)
        broadcast_section(url, args.publishes)
        session_section(url, port, args.lookups)
    finally:
        os.kill(server.pid, signal.SIGTERM)
        server.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
