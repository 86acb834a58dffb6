"""Signed audit log: append, verification and managed-chain throughput, with a hand-made peer.

    python3 bench/audit_bench.py [--seconds S] [--log-entries N] [--managed-entries N] [--gate-rounds N]
                                 [--only append|verify|managed|gate]

append: entries per second of SignedAuditChain.append (hybrid and PQ-only) from 1 and 4 Python
threads, beside the same chain written by hand in Python (compact JSON lines, hashlib SHA-256
links, pyca/cryptography ML-DSA-65 + Ed25519), measured in the same run.
verify: verify_jsonl of an N-entry hybrid log on every core and pinned to one core; the parsing
share is the time of a check refused for its mode (every line read, no signature checked); the
same check as `ostrel audit verify` runs it on a terminal, drawing its progress line.
managed: ManagedAuditChain.append from 4 threads with a worker flushing to a file every 100 ms;
entries per second and resident memory sampled over the run.
gate: a Gate built with audit= (a hybrid SignedAuditChain) against one hybrid append of the entry
it records, both from one thread (the cost of the evaluation and its record over the append
alone), and the audited evaluate from 2 threads against 1 (the evaluation runs without the
interpreter lock), beside a control that needs no lock at all (hashlib over 1 MiB) measured the
same way, which shows how much a second thread can get from the machine at that moment. Rounds
alternate the measurements; the median round is shown.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import io
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from ostrel import ActionContext, AuditEntry, Gate, ManagedAuditChain, OstrelKeyPair, SignedAuditChain, _ostrel_engine
from ostrel.cli.audit import Progress


def entry(i: int) -> AuditEntry:
    return AuditEntry(f"agent-{i % 97}", "tickets.read", "permit", "rule read-tickets", resource=f"tickets/{i}")


def rate(fn, threads: int, seconds: float) -> tuple[float, float, float]:
    """Calls fn() from `threads` threads for about `seconds`; returns calls per wall-clock second,
    calls per second of the process's CPU time, and CPU time over wall time (how many cores were
    busy: on a shared machine the wall-clock figures depend on what else runs)."""
    stop = time.monotonic() + seconds
    counts = [0] * threads

    def loop(k):
        n = 0
        while time.monotonic() < stop:
            fn()
            n += 1
        counts[k] = n

    start, cpu_start = time.perf_counter(), time.process_time()
    ts = [threading.Thread(target=loop, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    return sum(counts) / wall, sum(counts) / cpu, cpu / wall


class HandMadeChain:
    """The same chain written by hand: what a host would do without the module."""

    def __init__(self, hybrid: bool):
        from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

        self.mldsa = mldsa.MLDSA65PrivateKey.from_seed_bytes(os.urandom(32))
        self.ed = ed25519.Ed25519PrivateKey.generate() if hybrid else None
        self.lock = threading.Lock()
        self.head = "genesis"
        self.lines: list[str] = []

    def append(self, i: int) -> None:
        record = {"id": str(uuid.uuid4()), "evaluation_id": str(uuid.uuid4()),
                  "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                  "principal_id": f"agent-{i % 97}", "action_name": "tickets.read", "resource": f"tickets/{i}",
                  "verdict": "permit", "verdict_detail": "rule read-tickets", "decided_by": None,
                  "session_id": str(uuid.uuid4()), "ip": None, "context_snapshot": None}
        data = json.dumps(record, separators=(",", ":")).encode()
        nonce = str(uuid.uuid4())
        signed_at = datetime.datetime.now(datetime.timezone.utc).isoformat()
        message = data + nonce.encode() + signed_at.encode()
        sig = self.mldsa.sign(message)
        ed_sig = self.ed.sign(message) if self.ed else None
        with self.lock:
            index = len(self.lines)
            h = hashlib.sha256(struct.pack("<Q", index) + self.head.encode() + data + sig + (ed_sig or b"")
                               + nonce.encode() + signed_at.encode()).hexdigest()
            payload = {"data": list(data), "ml_dsa_signature": list(sig),
                       "ed25519_signature": list(ed_sig) if ed_sig else None, "key_id": "k",
                       "signed_at": signed_at, "nonce": nonce}
            self.lines.append(json.dumps({"index": index, "previous_hash": self.head, "signed_payload": payload,
                                          "entry_hash": h}, separators=(",", ":")))
            self.head = h


def bench_append(kp, seconds: float) -> None:
    print(f"append (entries per second of wall-clock time / of CPU time, and cores kept busy; "
          f"{len(os.sched_getaffinity(0))} usable cores)")
    print(f"  {'mode':<8} {'threads':>7} {'ostrel wall/cpu/busy':>24} {'by hand wall/cpu/busy':>24} "
          f"{'ratio wall':>10} {'ratio cpu':>9}")
    counter = iter(range(10**12))
    for hybrid in (True, False):
        for threads in (1, 4):
            chain = SignedAuditChain(kp, hybrid)
            e = entry(0)
            ours = rate(lambda: chain.append(e), threads, seconds)
            peer_chain = HandMadeChain(hybrid)
            peer = rate(lambda: peer_chain.append(next(counter)), threads, seconds)
            mode = "hybrid" if hybrid else "pq-only"
            o = f"{ours[0]:.0f} / {ours[1]:.0f} / {ours[2]:.2f}"
            h = f"{peer[0]:.0f} / {peer[1]:.0f} / {peer[2]:.2f}"
            print(f"  {mode:<8} {threads:>7} {o:>24} {h:>24} {ours[0] / peer[0]:>9.2f}x {ours[1] / peer[1]:>8.2f}x")


def build_log(kp, n: int) -> bytes:
    chain = SignedAuditChain(kp, True)
    per = (n + 3) // 4

    def fill(k):
        for i in range(min(per, n - k * per)):
            chain.append(entry(i))

    ts = [threading.Thread(target=fill, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return chain.export_jsonl()


VERIFY_CHILD = """
import os, sys, time
from ostrel import PublicKeyBundle, SignedAuditChain
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
log = open(sys.argv[1], "rb").read()
keys = PublicKeyBundle.from_bytes(open(sys.argv[2], "rb").read())
t, c = time.perf_counter(), time.process_time()
n = SignedAuditChain.verify_jsonl(log, keys)
print(n / (time.perf_counter() - t), n / (time.process_time() - c))
"""


def bench_verify(kp, n: int) -> None:
    keys = kp.public_keys()
    t = time.perf_counter()
    log = build_log(kp, n)
    print(f"verify_jsonl ({n} hybrid entries, {len(log) / 1e6:.0f} MB; log built in {time.perf_counter() - t:.1f} s)")
    t, c = time.perf_counter(), time.process_time()
    assert SignedAuditChain.verify_jsonl(log, keys) == n
    wall = time.perf_counter() - t
    verify_cpu = time.process_time() - c
    all_cores, busy = n / wall, verify_cpu / wall
    c = time.process_time()
    try:
        SignedAuditChain.verify_jsonl(log, keys, hybrid=False)
    except ValueError:
        pass
    parse_cpu = time.process_time() - c
    with tempfile.TemporaryDirectory() as tmp:
        log_path, key_path = os.path.join(tmp, "log"), os.path.join(tmp, "key")
        with open(log_path, "wb") as f:
            f.write(log)
        with open(key_path, "wb") as f:
            f.write(keys.to_bytes())
        one_core, one_core_cpu = map(float, subprocess.run(
            [sys.executable, "-c", VERIFY_CHILD, log_path, key_path], check=True, capture_output=True,
            text=True).stdout.split())
    cores = len(os.sched_getaffinity(0))
    print(f"  all {cores} cores: {all_cores:,.0f} entries/s ({busy:.2f} cores busy, {n / verify_cpu:,.0f} per CPU "
          f"second); one core: {one_core:,.0f} entries/s ({one_core_cpu:,.0f} per CPU second); wall-clock speed-up "
          f"{all_cores / one_core:.2f}x")
    print(f"  parsing share: {parse_cpu / verify_cpu:.0%} of the CPU time of the verification")

    # `ostrel audit verify` on a terminal: the same check, calling back between windows of lines
    # to draw its progress line. Alternated with verify_jsonl so that both see the same machine.
    progress = Progress(Terminal(), ["log"], [len(log)])
    plain, drawn = [], []
    for _ in range(3):
        t = time.perf_counter()
        SignedAuditChain.verify_jsonl(log, keys)
        plain.append(time.perf_counter() - t)
        t = time.perf_counter()
        assert _ostrel_engine._check_audit_segments([log], keys, None, progress)[:2] == (n, None)
        drawn.append(time.perf_counter() - t)
    print(f"  with the command line's progress line: {min(drawn) / min(plain):.3f}x the time of verify_jsonl "
          f"(best of 3 each: {min(drawn):.2f} s, {min(plain):.2f} s)")


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def bench_managed(kp, n: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        chain = ManagedAuditChain(kp, os.path.join(tmp, "audit.jsonl"), max_entries=5000, flush_interval_secs=0.1,
                                  min_retained=256)
        e = entry(0)
        samples = []
        done = threading.Event()

        def sample():
            while not done.wait(0.1):
                samples.append((rss_kib(), chain.resident_entries))

        sampler = threading.Thread(target=sample)
        sampler.start()
        per = n // 4

        def fill():
            for _ in range(per):
                chain.append(e)

        rss_before = rss_kib()
        t = time.perf_counter()
        ts = [threading.Thread(target=fill) for _ in range(4)]
        for th in ts:
            th.start()
        for th in ts:
            th.join()
        elapsed = time.perf_counter() - t
        done.set()
        sampler.join()
        stats = chain.stats()
        del chain
        print(f"managed append ({4 * per} hybrid entries, 4 threads, worker every 100 ms, max_entries=5000)")
        print(f"  {4 * per / elapsed:,.0f} entries/s; evicted {stats['entries_evicted']}; "
              f"resident entries max {max(s[1] for s in samples)}")
        print(f"  RSS before {rss_before / 1024:.0f} MiB, max during run {max(s[0] for s in samples) / 1024:.0f} MiB, "
              f"at the end {samples[-1][0] / 1024:.0f} MiB")


GATE_POLICY = """
[[policy]]
name = "read-tickets"
effect = "permit"
conditions = [{ action = "tickets.read" }]
"""


def bench_gate(kp, seconds: float, rounds: int) -> None:
    ctx = ActionContext("agent-7", "agent", "tickets.read", roles=["support"], resource="tickets/9", ip="10.0.0.7")
    # The entry the gate writes for this permit, appended by hand.
    e = AuditEntry("agent-7", "tickets.read", "permit", f"token {uuid.uuid4()}", resource="tickets/9",
                   decided_by="gate", ip="10.0.0.7", evaluation_id=ctx.evaluation_id)
    block = os.urandom(1 << 20)
    results = []
    for _ in range(rounds):
        chain = SignedAuditChain(kp, True)
        append = rate(lambda: chain.append(e), 1, seconds)
        gate = Gate(GATE_POLICY, audit=SignedAuditChain(kp, True))
        one = rate(lambda: gate.evaluate(ctx), 1, seconds)
        gate = Gate(GATE_POLICY, audit=SignedAuditChain(kp, True))
        two = rate(lambda: gate.evaluate(ctx), 2, seconds)
        # Control: hashlib lets go of the interpreter lock while it hashes a large buffer, so its
        # 2-thread over 1-thread ratio is the most any lock-free work gets from this machine now.
        control_one = rate(lambda: hashlib.sha256(block).digest(), 1, seconds)
        control_two = rate(lambda: hashlib.sha256(block).digest(), 2, seconds)
        results.append((append, one, two, control_one, control_two))
    def median(pick):
        return statistics.median(pick(r) for r in results)
    append_wall, one_wall, two_wall = median(lambda r: r[0][0]), median(lambda r: r[1][0]), median(lambda r: r[2][0])
    append_cpu, one_cpu = median(lambda r: r[0][1]), median(lambda r: r[1][1])
    print(f"audited gate (hybrid chain; median of {rounds} rounds of {seconds:g} s; "
          f"{len(os.sched_getaffinity(0))} usable cores, load average {os.getloadavg()[0]:.1f})")
    busy = [median(lambda r, k=k: r[k][2]) for k in range(3)]
    print(f"  hybrid append, 1 thread      {append_wall:8.0f} /s  ({1e6 / append_wall:7.1f} us; cpu {1e6 / append_cpu:7.1f} us;"
          f" cores busy {busy[0]:.2f})")
    print(f"  audited evaluate, 1 thread   {one_wall:8.0f} /s  ({1e6 / one_wall:7.1f} us; cpu {1e6 / one_cpu:7.1f} us;"
          f" cores busy {busy[1]:.2f})")
    print(f"  audited evaluate, 2 threads  {two_wall:8.0f} /s  (cores busy {busy[2]:.2f}: about 2 when the threads sign "
          f"in parallel on an otherwise idle machine)")
    print(f"  evaluate / append cost: {append_wall / one_wall:.2f}x wall, {append_cpu / one_cpu:.2f}x cpu (target <= 1.2x)")
    control = median(lambda r: r[4][0]) / median(lambda r: r[3][0])
    print(f"  2 threads / 1 thread throughput: {two_wall / one_wall:.2f}x (target >= 1.6x); control, SHA-256 of "
          f"1 MiB without the lock: {control:.2f}x (what the machine gives 2 threads right now)")


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--log-entries", type=int, default=20_000)
    p.add_argument("--managed-entries", type=int, default=100_000)
    p.add_argument("--gate-rounds", type=int, default=3)
    p.add_argument("--only", choices=["append", "verify", "managed", "gate"])
    args = p.parse_args()
    kp = OstrelKeyPair.generate()
    if args.only in (None, "append"):
        bench_append(kp, args.seconds)
    if args.only in (None, "verify"):
        bench_verify(kp, args.log_entries)
    if args.only in (None, "managed"):
        bench_managed(kp, args.managed_entries)
    if args.only in (None, "gate"):
        bench_gate(kp, args.seconds, args.gate_rounds)


if __name__ == "__main__":
    main()
