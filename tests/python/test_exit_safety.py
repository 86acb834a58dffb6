"""The interpreter exits while daemon threads are inside calls that let go of the interpreter lock
(or take it from the engine's own threads): the process exits normally, with status 0, and the
host's exit functions run, those registered before `import ostrel` and those registered after.

Each case is a fresh interpreter whose daemon threads repeat one call until the main thread ends;
whether a thread is outside the lock at the moment finalization begins is a race, so every case
runs several interpreters at once, each with a deadline."""

import subprocess
import sys
import textwrap

import pytest

RUNS = 4
DEADLINE_SECS = 90

CHILD = """
import atexit, random, sys, threading, time


def early_exit_function():
    # Runs after the engine's own exit function, on the exiting thread: calls that let go of the
    # lock still work there.
    from ostrel import AuditEntry, OstrelKeyPair, SignedAuditChain
    k = OstrelKeyPair.generate()
    c = SignedAuditChain(k)
    c.append(AuditEntry("t", "a", "permit", "d"))
    SignedAuditChain.verify_jsonl(c.export_jsonl(), k.public_keys())
    print("exit function registered before the import ran", flush=True)


atexit.register(early_exit_function)
import ostrel
from ostrel import *
from ostrel import _ostrel_engine, install_logging
TMP, REDIS = sys.argv[1], sys.argv[2]
exit_began = False


def mark_exit():
    global exit_began
    exit_began = True
    print("exit function registered after the import ran", flush=True)


atexit.register(mark_exit)
errors = []
{setup}
def call(i):
{call}


def spin(n, ready):
    i = 0
    while True:
        i += 1
        try:
            call(f"{{n}}-{{i}}")
        except Exception as e:
            if not exit_began:
                errors.append(repr(e))
        ready.set()


events = []
for n in range({threads}):
    ready = threading.Event()
    events.append(ready)
    threading.Thread(target=spin, args=(n, ready), daemon=True).start()
for ready in events:
    ready.wait(60)
time.sleep(0.1 + random.random() * 0.2)
if errors:
    print("before exit:", errors[:3], file=sys.stderr, flush=True)
    sys.exit(3)
"""

KEYS = """
kp = OstrelKeyPair.generate()
keys = kp.public_keys()
"""

CHAIN = KEYS + """
chain = SignedAuditChain(kp)
for j in range(20):
    chain.append(AuditEntry("p", "a", "permit", str(j)))
text = chain.export_jsonl()
"""

CHANNELS = KEYS + """
peer = OstrelKeyPair.generate()
a = SecureChannel(kp, peer.public_keys())
b = SecureChannel(peer, keys)
payload = b"x" * 4096
"""

DIRECTORY = KEYS + """
import os
unsigned_path = os.path.join(TMP, "dir.json")
with open(unsigned_path, "wb") as f:
    f.write(PublicKeyDirectory.build_unsigned_manifest([keys]))
signed_path = os.path.join(TMP, "signed.json")
with open(signed_path, "wb") as f:
    f.write(kp.build_signed_manifest([keys]))
directory = PublicKeyDirectory.from_file(unsigned_path)
"""

POLICY_FILE = """
import json, os
path = os.path.join(TMP, "policy.json")
with open(path, "w") as f:
    json.dump({"policy": [{"name": "all", "effect": "permit", "conditions": []}]}, f)
"""

LIMITED = """
LIMITED = '''
[[policy]]
name = "limited"
effect = "permit"
conditions = [{ rate_limit = { max = 1000000000, window = "1h" } }]
'''
PERMIT_ALL = '''
[[policy]]
name = "all"
effect = "permit"
conditions = []
'''
SESSION = "6f1c2a4e-0b1d-4c3e-9a55-2f4b8e7d9c10"
"""

# name: (setup, body of call(i), threads). Every method that lets go of the interpreter lock, and
# the engine's threads that take it (listener callbacks, the logging bridge's delivery).
CASES = {
    "SignedAuditChain.append": (KEYS + "chain = SignedAuditChain(kp)",
                                'chain.append(AuditEntry("t", "a", "permit", i))', 2),
    "SignedAuditChain.export_jsonl": (CHAIN, "chain.export_jsonl()", 2),
    "SignedAuditChain.entries_since_jsonl": (CHAIN, "chain.entries_since_jsonl(0)", 2),
    "SignedAuditChain.verify": (CHAIN, "chain.verify(keys)", 2),
    "SignedAuditChain.verify_jsonl": (CHAIN, "SignedAuditChain.verify_jsonl(text, keys)", 2),
    "SignedAuditChain.verify_jsonl_segments": (CHAIN, "SignedAuditChain.verify_jsonl_segments([text], keys)", 2),
    "audit check with progress": (CHAIN, "_ostrel_engine._check_audit_segments([text], keys, None, "
                                         "lambda segment, read: None)", 2),
    "ManagedAuditChain.append with a worker": (
        KEYS + "import os\nm = ManagedAuditChain(kp, os.path.join(TMP, 'm.jsonl'), max_entries=50, min_retained=0)",
        'm.append(AuditEntry("t", "a", "permit", i))', 2),
    "ManagedAuditChain.flush and drain": (
        KEYS + "import os\nm = ManagedAuditChain(kp, os.path.join(TMP, 'm.jsonl'), min_retained=0)",
        'm.append(AuditEntry("t", "a", "permit", i)); m.flush(); m.append(AuditEntry("t", "a", "permit", i)); '
        "m.drain(); m.export_tail_jsonl()", 2),
    "ManagedAuditChain released": (
        KEYS + "import os",
        "m = ManagedAuditChain(kp, os.path.join(TMP, i + '.jsonl'), flush_interval_secs=0.01)\n"
        'm.append(AuditEntry("t", "a", "permit", i))\ndel m', 2),
    "SecureChannel construction": (CHANNELS, "SecureChannel(kp, peer.public_keys())", 2),
    "SecureChannel.send_data and receive_data": (CHANNELS, "b.receive_data(a.send_data(payload))", 2),
    "SecureChannel.send_signed and receive_signed": (
        CHANNELS, 'b.receive_signed(a.send_signed(payload, "ctx", "c"), "ctx")', 2),
    "OstrelKeyPair.save_to_file and load_from_file": (
        KEYS + "import os",
        "p = os.path.join(TMP, i + '.key')\nkp.save_to_file(p)\nOstrelKeyPair.load_from_file(p)\nos.unlink(p)", 2),
    "PublicKeyDirectory files": (
        DIRECTORY,
        "PublicKeyDirectory.from_file(unsigned_path); "
        "PublicKeyDirectory.from_signed_file(signed_path, keys.ml_dsa_verifying_key); "
        "directory.reload(); directory.fetch(kp.id)", 2),
    "Gate.from_json_file": (POLICY_FILE, "Gate.from_json_file(path)", 2),
    "Gate.evaluate with a Redis rate store": (
        LIMITED + "g = Gate(LIMITED, rate_store=RedisRateLimitStore.from_url(REDIS))",
        'g.evaluate(ActionContext("alice", "agent", "transfer"))', 2),
    "Gate.evaluate with a Redis broadcaster": (
        LIMITED + "g = Gate(PERMIT_ALL, broadcaster=RedisInvalidationBroadcaster.from_url(REDIS, 'exit'))",
        'g.evaluate(ActionContext("alice", "agent", "transfer", session_id=SESSION, ip="10.0.0.2", '
        'origin_ip="10.0.0.1"))', 2),
    "RedisSessionStore calls": (
        LIMITED + "store = RedisSessionStore.from_url(REDIS)",
        "store.invalidate(SESSION); store.is_invalidated(SESSION)", 2),
    "Redis connections": (
        "",
        "RedisRateLimitStore.from_url(REDIS); RedisSessionStore.from_url(REDIS); "
        "RedisInvalidationBroadcaster.from_url(REDIS, 'c')", 2),
    "listener callbacks using a RedisSessionStore": (
        LIMITED + "store = RedisSessionStore.from_url(REDIS)\n"
        "b = InMemoryInvalidationBroadcaster()\n"
        "handles = [spawn_invalidation_listener(b, lambda scope: store.invalidate(scope.target_id)) "
        "for _ in range(2)]",
        'b.publish("session", SESSION, "r")', 2),
    # The gate's events, raised on the listeners' worker threads, reach logging through the
    # bridge's delivery thread.
    "logging bridge delivery": (
        LIMITED + "import logging, os\n"
        "logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, 'w'))\n"
        "install_logging(level=logging.DEBUG)\ng = Gate(PERMIT_ALL)\nb = InMemoryInvalidationBroadcaster()\n"
        "handles = [spawn_invalidation_listener(b, lambda scope: g.evaluate(ActionContext('a', 'agent', 'x'))) "
        "for _ in range(2)]",
        'b.publish("principal", "p" + i, "r")', 2),
}


def run_children(tmp_path, redis_url, setup, call, threads):
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(setup=textwrap.dedent(setup), call=textwrap.indent(call, "    "),
                                   threads=threads))
    children = []
    for n in range(RUNS):
        work = tmp_path / str(n)
        work.mkdir()
        children.append(subprocess.Popen([sys.executable, str(script), str(work), redis_url],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    results = []
    for child in children:
        try:
            out, err = child.communicate(timeout=DEADLINE_SECS)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            results.append(("hung", out, err))
            continue
        results.append((child.returncode, out, err))
    return results


@pytest.mark.parametrize("name", list(CASES))
def test_exit_while_threads_are_inside_a_call(tmp_path, redis_server, name):
    setup, call, threads = CASES[name]
    for status, out, err in run_children(tmp_path, redis_server.url, setup, call, threads):
        assert status == 0, f"exit status {status}\n{err[-3000:]}"
        assert "exit function registered after the import ran" in out, err[-3000:]
        assert "exit function registered before the import ran" in out, err[-3000:]


FORKING_CHILD = """
import os, sys, threading, time
import ostrel
from ostrel import *
kp = OstrelKeyPair.generate()
chain = SignedAuditChain(kp)
b = InMemoryInvalidationBroadcaster()
handles = [spawn_invalidation_listener(b, lambda scope: sum(range(2000))) for _ in range(2)]


def publish():
    while True:
        b.publish("principal", "p", "r")


def append():
    while True:
        chain.append(AuditEntry("t", "a", "permit", "d"))


for target in (publish, append):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
hung = 0
for _ in range(FORKS):
    pid = os.fork()
    if pid == 0:
        import atexit
        atexit.register(lambda: os.write(1, b"child exit function ran\\n"))
        sys.exit(0)
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            if os.waitstatus_to_exitcode(status) != 0:
                print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
            break
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)
print("hung", hung, flush=True)
"""


def test_a_forked_child_exits_while_the_parent_has_threads_inside_calls(tmp_path):
    # Threads that were taking the lock or calling into Python (listener callbacks) when the parent
    # forked do not exist in the child: its exit must not wait for them.
    forks = 8
    script = tmp_path / "forking.py"
    script.write_text(FORKING_CHILD.replace("FORKS", str(forks)))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=forks * 10 + 60)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "hung 0" in out.stdout, out.stdout
    assert "child exit status" not in out.stdout, out.stdout
    assert out.stdout.count("child exit function ran") == forks, out.stdout


JOINING_CHILD = """
import atexit, threading, time
import ostrel
from ostrel import AuditEntry, OstrelKeyPair, SignedAuditChain
stop = threading.Event()


def stop_and_join():
    stop.set()
    for t in threads:
        t.join(20)
    print("joined", not any(t.is_alive() for t in threads), flush=True)


atexit.register(stop_and_join)
kp = OstrelKeyPair.generate()
chain = SignedAuditChain(kp)


def append():
    while not stop.is_set():
        chain.append(AuditEntry("t", "a", "permit", "d"))


threads = [threading.Thread(target=append, daemon=True) for _ in range(2)]
for t in threads:
    t.start()
time.sleep(0.2)
"""


def test_an_exit_function_registered_after_the_import_can_join_threads_inside_calls(tmp_path):
    # It runs before the engine's, while every call still returns: the engine's exit function is
    # registered at import, not at the first use of a class (here, after the host's).
    script = tmp_path / "joining.py"
    script.write_text(JOINING_CHILD)
    children = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(RUNS)]
    for child in children:
        out, err = child.communicate(timeout=DEADLINE_SECS)
        assert child.returncode == 0, err[-3000:]
        assert out.strip() == "joined True", (out, err[-3000:])
