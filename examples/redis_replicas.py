"""Two replicas of one gated service sharing one Redis.

    python3 examples/redis_replicas.py

starts a private redis-server (no persistence) on a free loopback port, then two replica
processes, each with its own Gate wired to that Redis:

- a RedisRateLimitStore, so a principal's rate limit is counted across the fleet, not per replica;
- a RedisInvalidationBroadcaster, so a session withdrawn on one replica is announced to all;
- a RedisSessionStore, which every replica's invalidation listener marks, so any replica can
  refuse a withdrawn session before it even reaches a gate.

The parent drives both replicas over their standard input, prints what each answers, and stops
everything (replicas, then redis-server) at the end, also on failure.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

POLICY = """
[[policy]]
name = "search-budget"
effect = "permit"
conditions = [{ action = "search" }, { rate_limit = { max = 3, window = "1m" } }]

[[policy]]
name = "reading"
effect = "permit"
conditions = [{ action = "read" }]
"""
CHANNEL = "ostrel:invalidations"
SESSION = "5a0c3f1e-8d2b-4a6f-9c71-0e4d2b8a9f35"


def replica(name: str, url: str) -> None:
    """One replica: answers the parent's commands, one line each."""
    from ostrel import (
        ActionContext,
        Gate,
        RedisInvalidationBroadcaster,
        RedisRateLimitStore,
        RedisSessionStore,
        spawn_invalidation_listener,
    )

    broadcaster = RedisInvalidationBroadcaster.from_url(url, CHANNEL)
    sessions = RedisSessionStore.from_url(url)
    gate = Gate(POLICY, rate_store=RedisRateLimitStore.from_url(url), broadcaster=broadcaster)
    heard = []

    def on_invalidation(scope):
        # Runs on a runtime worker: the session store's calls are fine here.
        if scope.target_kind == "session":
            sessions.invalidate(scope.target_id)
        heard.append(f"{scope.target_kind} {scope.target_id} by {scope.evaluator}")

    listener = spawn_invalidation_listener(broadcaster, on_invalidation)

    def describe(v) -> str:
        return v.kind.upper() if v.is_permit else f"{v.kind.upper()} ({v.evaluator}: {v.reason})"

    def answer(text: str) -> None:
        print(text, flush=True)

    answer("ready")
    for line in sys.stdin:
        command = line.strip()
        if command == "search":
            v = gate.evaluate(ActionContext("agent-7", "agent", "search", session_id=SESSION))
            answer(describe(v))
        elif command == "hop":
            # The session suddenly comes from another address: drift withdraws it.
            v = gate.evaluate(ActionContext("agent-7", "agent", "read", session_id=SESSION,
                                            ip="198.51.100.23", origin_ip="203.0.113.7"))
            answer(describe(v))
        elif command == "heard":
            deadline = time.monotonic() + 10
            while not heard and time.monotonic() < deadline:
                time.sleep(0.01)
            answer("; ".join(heard) or "nothing")
        elif command == "session":
            answer("withdrawn" if sessions.is_invalidated(SESSION) else "valid")
        elif command == "quit":
            break
    listener.abort()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_redis(directory: str) -> tuple[subprocess.Popen, str]:
    port = free_port()
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", directory, "--logfile", os.path.join(directory, "redis.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, f"redis://127.0.0.1:{port}"
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("redis-server did not start")
            time.sleep(0.01)


def bridges_listening(url: str) -> int:
    """How many replicas' bridges are subscribed to the channel (PUBSUB NUMSUB over a raw socket)."""
    host, port = url.removeprefix("redis://").split(":")
    command = ["PUBSUB", "NUMSUB", CHANNEL]
    wire = f"*{len(command)}\r\n" + "".join(f"${len(c)}\r\n{c}\r\n" for c in command)
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(wire.encode())
        reply = b""
        while reply.count(b"\r\n") < 4:  # *2, $len, the channel, :count
            reply += s.recv(4096)
    return int(reply.split(b"\r\n")[3].lstrip(b":"))


class Replica:
    def __init__(self, name: str, url: str):
        self.name = name
        self.process = subprocess.Popen([sys.executable, __file__, "--replica", name, url],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.ask(None) == "ready"

    def ask(self, command: str | None) -> str:
        if command is not None:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
        reply = self.process.stdout.readline().strip()
        if not reply:
            raise SystemExit(f"replica {self.name} stopped")
        return reply

    def show(self, command: str) -> str:
        reply = self.ask(command)
        print(f"  {self.name}: {command:<8} -> {reply}")
        return reply

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.close()
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def main() -> None:
    directory = tempfile.mkdtemp(prefix="ostrel-replicas-")
    server, url = start_redis(directory)
    replicas = []
    try:
        print(f"redis-server on {url}")
        a, b = Replica("replica-a", url), Replica("replica-b", url)
        replicas += [a, b]
        # Each bridge subscribes in the background; what is published before it listens is lost.
        deadline = time.monotonic() + 10
        while bridges_listening(url) < 2:
            if time.monotonic() > deadline:
                raise SystemExit("the replicas' bridges did not subscribe")
            time.sleep(0.01)

        print("Rate limit of 3 searches a minute, counted fleet-wide:")
        for r in (a, b, a, b):
            r.show("search")

        print("An address change on replica-a withdraws the session everywhere:")
        a.show("hop")
        b.show("heard")
        b.show("session")
        a.show("session")
    finally:
        for r in replicas:
            r.stop()
        os.kill(server.pid, signal.SIGTERM)
        server.wait()
        shutil.rmtree(directory, ignore_errors=True)
    print("redis-server stopped")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--replica":
        replica(sys.argv[2], sys.argv[3])
    else:
        main()
