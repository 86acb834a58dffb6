"""Shared fixtures of the Python tests."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from ostrel import OstrelKeyPair, spawn_invalidation_listener


class RedisServer:
    """A private redis-server on a free loopback port, without persistence, stopped by its pid."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-redis-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.url = f"redis://127.0.0.1:{self.port}"
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.dir, "--loglevel", "warning", "--logfile", os.path.join(self.dir, "log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.01)

    def stop(self):
        if self.process is not None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self):
        import redis

        return redis.Redis(host="127.0.0.1", port=self.port)


@pytest.fixture(scope="module")
def redis_server():
    """One redis-server for a test module; tests clear what they rely on."""
    server = RedisServer()
    yield server
    server.close()


@pytest.fixture
def redis(redis_server):
    """A client of the module's redis-server, emptied for the test."""
    client = redis_server.client()
    client.flushall()
    return client


@pytest.fixture
def own_redis_server():
    """A redis-server of the test's own, for tests that stop and restart it."""
    server = RedisServer()
    yield server
    server.close()


@pytest.fixture(scope="module")
def keypair():
    """One generated keypair for a test module (generation is the slow part of the key tests)."""
    return OstrelKeyPair.generate()


@pytest.fixture(scope="module")
def keys(keypair):
    return keypair.public_keys()


@pytest.fixture
def listening():
    """Spawns invalidation listeners that are aborted after the test."""
    handles = []

    def spawn(broadcaster, callback):
        h = spawn_invalidation_listener(broadcaster, callback)
        handles.append(h)
        return h

    yield spawn
    for h in handles:
        h.abort()


# Helpers shared by the test modules.


def error_of(exc_type, call):
    with pytest.raises(exc_type) as e:
        call()
    assert type(e.value) is exc_type
    return str(e.value)


def wait_until(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def unused_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"redis://127.0.0.1:{s.getsockname()[1]}"
