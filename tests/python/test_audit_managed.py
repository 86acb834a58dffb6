"""ManagedAuditChain and its file sink: retention, backpressure, the worker, and the faults it survives."""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair, SignedAuditChain

from conftest import wait_until
from forking import run_forking

STATS_KEYS = ["entries_appended", "entries_evicted", "resident_entries", "resident_bytes", "sink_failures",
              "sink_healthy", "last_flush_index"]
BACKPRESSURE = ("append failed: serialization error: audit sink unavailable and buffer over threshold; append "
                "rejected (backpressure)")


def entry(i=0):
    return AuditEntry(f"user{i}", "transfer", "permit", "rule r1")


def fill(chain, n):
    for i in range(n):
        chain.append(entry(i))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def assert_whole_chain(keys, stored, chain, hybrid=None):
    tail = chain.export_tail_jsonl()
    n = len(chain)
    assert SignedAuditChain.verify_jsonl(stored + tail, keys, hybrid) == n
    assert SignedAuditChain.verify_jsonl_segments([stored, tail], keys, hybrid) == n


def run_script(tmp_path, body, timeout=60):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(body))
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout,
                          cwd=tmp_path)


class TestConstruction:
    def test_on_sink_failure_is_checked_exactly(self, keypair, tmp_path):
        with pytest.raises(ValueError) as err:
            ManagedAuditChain(keypair, str(tmp_path / "a"), on_sink_failure="Buffer")
        assert str(err.value) == "on_sink_failure must be 'buffer' or 'reject', got 'Buffer'"

    @pytest.mark.parametrize("secs", [-1.0, float("nan"), float("inf"), 1e300])
    def test_flush_interval_must_be_a_duration(self, keypair, tmp_path, secs):
        with pytest.raises(ValueError, match="flush_interval_secs"):
            ManagedAuditChain(keypair, str(tmp_path / "a"), flush_interval_secs=secs)

    def test_argument_types(self, keypair, tmp_path):
        with pytest.raises(TypeError, match="argument 'sink_path'"):
            ManagedAuditChain(keypair, tmp_path / "a")
        with pytest.raises(OverflowError):
            ManagedAuditChain(keypair, str(tmp_path / "a"), min_retained=-1)
        chain = ManagedAuditChain(keypair, str(tmp_path / "a"), flush_interval_secs=1)
        with pytest.raises(TypeError, match="argument 'entry'"):
            chain.append("entry")

    def test_stats_keys_in_order(self, keypair, tmp_path):
        chain = ManagedAuditChain(keypair, str(tmp_path / "a"), hybrid=False)
        stats = chain.stats()
        assert list(stats) == STATS_KEYS
        assert stats["sink_healthy"] is True
        assert chain.is_hybrid is False and chain.is_empty and chain.head_hash == chain.anchor_hash == "genesis"


class TestFlushAndDrain:
    def test_without_worker(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), min_retained=4)
        fill(chain, 4)
        assert chain.flush() == 0
        assert not path.exists()
        fill(chain, 6)
        assert chain.flush() == 6
        assert (chain.base_index, chain.resident_entries) == (6, 4)
        assert chain.resident_bytes > 0
        assert chain.drain() == 4
        assert (chain.resident_entries, chain.resident_bytes, chain.base_index, len(chain)) == (0, 0, 10, 10)
        assert chain.anchor_hash == chain.head_hash
        stats = chain.stats()
        assert (stats["entries_evicted"], stats["last_flush_index"], stats["entries_appended"]) == (10, 10, 10)
        assert_whole_chain(keys, read(path), chain)

    def test_worker_wakes_early_but_keeps_min_retained(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), max_entries=10, min_retained=256)
        fill(chain, 11)
        time.sleep(0.3)  # woken by the 11th entry, and once more by the 200 ms period
        assert not path.exists()
        fill(chain, 250)
        assert wait_until(lambda: chain.stats()["entries_evicted"] > 0)
        assert chain.resident_entries >= 256
        evicted = chain.stats()["entries_evicted"]
        # The worker may evict once more between the two reads; whatever it left, the drain writes
        # out, and the worker never went below the retained minimum.
        drained = chain.drain()
        assert 256 <= drained <= 261 - evicted
        assert chain.stats()["entries_evicted"] == 261
        assert_whole_chain(keys, read(path), chain)

    def test_dropping_writes_everything(self, keypair, keys, tmp_path):
        for i, kwargs in enumerate([{}, {"flush_interval_secs": 3600.0}, {"max_entries": 100}]):
            path = tmp_path / f"audit{i}.jsonl"
            chain = ManagedAuditChain(keypair, str(path), **kwargs)
            fill(chain, 5)
            del chain
            gc.collect()
            assert SignedAuditChain.verify_jsonl(read(path), keys) == 5, kwargs

    def test_chains_alive_at_exit_are_written(self, tmp_path):
        result = run_script(tmp_path, """
            from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair
            kp = OstrelKeyPair.generate()
            kp.save_to_file("key")
            holder = []
            holder.append(holder)  # a cycle nothing collects before exit
            for path, kwargs in [("a.jsonl", {}), ("b.jsonl", {"flush_interval_secs": 3600.0})]:
                chain = ManagedAuditChain(kp, path, **kwargs)
                for i in range(3):
                    chain.append(AuditEntry("u", "a", "refuse", "d"))
                holder.append(chain)
        """)
        assert result.returncode == 0, result.stderr
        keys = OstrelKeyPair.load_from_file(str(tmp_path / "key")).public_keys()
        for name in ["a.jsonl", "b.jsonl"]:
            assert SignedAuditChain.verify_jsonl(read(tmp_path / name), keys) == 3


class TestSinkFaults:
    def test_missing_directory_then_recovery(self, keypair, keys, tmp_path):
        path = tmp_path / "later" / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), min_retained=0)
        fill(chain, 3)
        with pytest.raises(RuntimeError) as err:
            chain.flush()
        assert str(err.value) == "flush failed: serialization error: audit sink open: No such file or directory"
        stats = chain.stats()
        assert (stats["sink_failures"], stats["sink_healthy"], stats["resident_entries"]) == (1, False, 3)
        (tmp_path / "later").mkdir()
        fill(chain, 1)
        assert chain.drain() == 4
        assert chain.stats()["sink_healthy"] is True
        assert_whole_chain(keys, read(path), chain)

    def test_worker_recovers_when_the_directory_appears(self, keypair, keys, tmp_path):
        path = tmp_path / "later" / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), flush_interval_secs=0.01, min_retained=0)
        fill(chain, 3)
        assert wait_until(lambda: chain.stats()["sink_failures"] >= 1)
        assert chain.stats()["sink_healthy"] is False and chain.resident_entries == 3
        (tmp_path / "later").mkdir()
        assert wait_until(lambda: chain.stats()["sink_healthy"])
        assert wait_until(lambda: chain.resident_entries == 0)
        assert_whole_chain(keys, read(path), chain)

    @pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop a privileged process")
    def test_read_only_directory(self, keypair, tmp_path):
        ro = tmp_path / "ro"
        ro.mkdir()
        ro.chmod(0o555)
        chain = ManagedAuditChain(keypair, str(ro / "audit.jsonl"))
        fill(chain, 1)
        with pytest.raises(RuntimeError, match="^drain failed: serialization error: audit sink open: Permission denied$"):
            chain.drain()
        assert chain.resident_entries == 1

    def test_path_through_a_file(self, keypair, tmp_path):
        (tmp_path / "file").write_text("")
        chain = ManagedAuditChain(keypair, str(tmp_path / "file" / "audit.jsonl"))
        fill(chain, 1)
        with pytest.raises(RuntimeError) as err:
            chain.drain()
        assert str(err.value) == "drain failed: serialization error: audit sink open: Not a directory"

    def test_a_fifo_at_the_path_fails_the_cycle_without_blocking(self, tmp_path):
        # Opening a FIFO for writing waits for a reader: flush, the worker and exit hung on it.
        result = run_script(tmp_path, """
            import json, os
            from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair, SignedAuditChain
            os.mkfifo("audit.jsonl")
            kp = OstrelKeyPair.generate()
            chain = ManagedAuditChain(kp, "audit.jsonl", min_retained=0)
            chain.append(AuditEntry("p", "a", "permit", "d"))
            errors = []
            try:
                chain.flush()
            except RuntimeError as e:
                errors.append(str(e))
            reader = os.open("audit.jsonl", os.O_RDONLY | os.O_NONBLOCK)
            try:
                chain.flush()
            except RuntimeError as e:
                errors.append(str(e))
            os.close(reader)
            stats = chain.stats()
            os.unlink("audit.jsonl")
            written = chain.flush()
            verified = SignedAuditChain.verify_jsonl(open("audit.jsonl", "rb").read(), kp.public_keys())
            # A worker failing on the FIFO must not hold the exit either.
            os.mkfifo("worker.jsonl")
            worker = ManagedAuditChain(kp, "worker.jsonl", flush_interval_secs=0.01, min_retained=0)
            worker.append(AuditEntry("p", "a", "permit", "d"))
            print(json.dumps({"errors": errors, "stats": stats, "written": written, "verified": verified}))
        """, timeout=30)
        assert result.returncode == 0, result.stderr
        out = json.loads(result.stdout.splitlines()[0])
        assert out["errors"] == ["flush failed: serialization error: audit sink open: No such device or address",
                                 "flush failed: serialization error: audit sink open: not a regular file"]
        assert (out["stats"]["sink_failures"], out["stats"]["sink_healthy"], out["stats"]["resident_entries"]) == (
            2, False, 1)
        assert (out["written"], out["verified"]) == (1, 1)

    def test_a_link_planted_between_cycles_is_refused(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        victim = tmp_path / "victim"
        victim.write_bytes(b"victim\n")
        chain = ManagedAuditChain(keypair, str(path), min_retained=0)
        fill(chain, 1)
        assert chain.flush() == 1
        first = read(path)
        path.unlink()
        path.symlink_to(victim)
        fill(chain, 2)
        with pytest.raises(RuntimeError) as err:
            chain.flush()
        assert str(err.value) == "flush failed: serialization error: audit sink open: Too many levels of symbolic links"
        assert read(victim) == b"victim\n"
        assert (chain.stats()["sink_failures"], chain.resident_entries) == (1, 2)
        path.unlink()
        assert chain.flush() == 2
        assert_whole_chain(keys, first + read(path), chain)

    def test_reject_under_a_failing_sink(self, keypair, keys, tmp_path):
        path = tmp_path / "later" / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), max_entries=5, min_retained=0, on_sink_failure="reject")
        fill(chain, 2)
        with pytest.raises(RuntimeError):
            chain.flush()
        fill(chain, 4)  # accepted while at most 5 are resident
        assert chain.resident_entries == 6
        with pytest.raises(RuntimeError) as err:
            chain.append(entry())
        assert str(err.value) == BACKPRESSURE
        (tmp_path / "later").mkdir()
        # The worker, woken by the sixth entry, may write them before the drain does.
        chain.drain()
        assert (chain.resident_entries, chain.stats()["entries_evicted"]) == (0, 6)
        chain.append(entry())
        assert_whole_chain(keys, read(path), chain)

    def test_reject_without_threshold_never_rejects(self, keypair, tmp_path):
        chain = ManagedAuditChain(keypair, str(tmp_path / "no" / "a"), flush_interval_secs=3600.0, min_retained=0,
                                  on_sink_failure="reject")
        with pytest.raises(RuntimeError):
            fill(chain, 1)
            chain.flush()
        fill(chain, 10)
        assert chain.resident_entries == 11

    def test_buffer_ceiling(self, keypair, tmp_path):
        chain = ManagedAuditChain(keypair, str(tmp_path / "a"), hybrid=False, buffer_ceiling=3, on_sink_failure="buffer")
        fill(chain, 3)
        with pytest.raises(RuntimeError) as err:
            chain.append(entry())
        assert str(err.value) == ("append failed: serialization error: audit buffer ceiling 3 reached (sink not "
                                  "draining); append rejected")
        assert len(chain) == 3
        assert chain.drain() == 3
        chain.append(entry())

    def test_rotation_between_cycles(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), min_retained=1)
        files = []
        for round_ in range(3):
            fill(chain, 3)
            chain.flush()
            rotated = tmp_path / f"audit.jsonl.{round_}"
            os.rename(path, rotated)
            files.append(read(rotated))
        assert [f.count(b"\n") for f in files] == [2, 3, 3]
        tail = chain.export_tail_jsonl()
        assert SignedAuditChain.verify_jsonl_segments(files + [tail], keys) == len(chain) == 9
        assert SignedAuditChain.verify_jsonl(b"".join(files) + tail, keys) == 9

    def test_full_file_system(self, tmp_path):
        # A file size limit makes writes stop part-way, as a full file system does.
        result = run_script(tmp_path, """
            import json, resource, signal
            from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair, SignedAuditChain
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            kp = OstrelKeyPair.generate()
            chain = ManagedAuditChain(kp, "audit.jsonl", min_retained=0)
            for i in range(2):
                chain.append(AuditEntry("u", "a", "permit", "d"))
            chain.flush()
            size = len(open("audit.jsonl", "rb").read())
            soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size + 5000, hard))
            for i in range(3):
                chain.append(AuditEntry("u", "a", "permit", "d"))
            errors = []
            for _ in range(2):
                try:
                    chain.flush()
                except RuntimeError as e:
                    errors.append(str(e))
            after_failure = len(open("audit.jsonl", "rb").read())
            stats = chain.stats()
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            written = chain.flush()
            data = open("audit.jsonl", "rb").read()
            print(json.dumps({"errors": errors, "size": size, "after_failure": after_failure, "stats": stats,
                              "written": written,
                              "verified": SignedAuditChain.verify_jsonl(data + chain.export_tail_jsonl(), kp.public_keys())}))
        """)
        assert result.returncode == 0, result.stderr
        out = json.loads(result.stdout)
        assert out["errors"] == ["flush failed: serialization error: audit sink write: File too large"] * 2
        assert out["after_failure"] == out["size"]  # the partial line was taken back
        assert (out["stats"]["sink_failures"], out["stats"]["sink_healthy"]) == (2, False)
        assert out["stats"]["resident_entries"] == 3
        assert (out["written"], out["verified"]) == (3, 5)

    def test_killed_while_flushing_under_a_flood(self, tmp_path):
        script = tmp_path / "flood.py"
        script.write_text(textwrap.dedent("""
            import threading
            from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair
            kp = OstrelKeyPair.generate()
            kp.save_to_file("key")
            chain = ManagedAuditChain(kp, "audit.jsonl", max_entries=20, flush_interval_secs=0.002, min_retained=0)
            def flood():
                while True:
                    chain.append(AuditEntry("u", "a", "permit", "d"))
            for _ in range(4):
                threading.Thread(target=flood, daemon=True).start()
            threading.Event().wait()
        """))
        proc = subprocess.Popen([sys.executable, str(script)], cwd=tmp_path)
        try:
            path = tmp_path / "audit.jsonl"
            assert wait_until(lambda: path.exists() and path.stat().st_size > 200_000, timeout=30)
            time.sleep(0.2)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        data = read(tmp_path / "audit.jsonl")
        keys = OstrelKeyPair.load_from_file(str(tmp_path / "key")).public_keys()
        whole, _, torn = data.rpartition(b"\n")
        complete = whole.split(b"\n")
        assert [json.loads(line)["index"] for line in complete] == list(range(len(complete)))
        assert SignedAuditChain.verify_jsonl(whole + b"\n", keys) == len(complete)
        if torn:
            with pytest.raises(ValueError, match=f"^audit chain parse failed: serialization error: parse failed at "
                                                 f"entry #{len(complete)}: "):
                SignedAuditChain.verify_jsonl(data, keys)


def test_audited_gate_example_runs():
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "audited_gate.py")
    result = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "auditor: 60 entries over 2 files verify" in result.stdout
    assert "a deleted line is detected: audit chain verification failed: audit chain broken at entry 3" in result.stdout


class TestFork:
    def test_a_forked_child_refuses_the_copy_of_a_busy_chain(self, tmp_path):
        # The worker writes and a thread appends while the process forks, so that at some forks a
        # thread of the parent holds one of the chain's locks. The child's copy refuses at once
        # (its worker is not there, and writing the parent's entries again would fork the log);
        # releasing it and exiting do not wait.
        result = run_forking(f"""
            import ostrel
            kp = ostrel.OstrelKeyPair.generate()
            kp.save_to_file({str(tmp_path / "key")!r})
            m = ostrel.ManagedAuditChain(kp, {str(tmp_path / "a.jsonl")!r}, max_entries=1, min_retained=0,
                                         flush_interval_secs=0.0005)
            stop = False
            def spam():
                while not stop:
                    m.append(ostrel.AuditEntry("p", "a", "permit", "d"))
            threading.Thread(target=spam, daemon=True).start()
            REFUSED = ("managed audit chain belongs to the process that created it; a forked child must "
                       "create its own")
            def child():
                global m
                outcomes = []
                for call in (m.drain, m.flush, lambda: m.append(ostrel.AuditEntry("c", "a", "permit", "d")),
                             m.stats, m.export_tail_jsonl, lambda: len(m), lambda: m.head_hash):
                    try:
                        call()
                        outcomes.append("returned")
                    except RuntimeError as e:
                        outcomes.append("refused" if str(e).endswith(REFUSED) else str(e))
                if outcomes != ["refused"] * 7:
                    print(outcomes, flush=True)
                    return 1
                del m
                return 0
            fork_many(30, child)
            stop = True
            time.sleep(0.05)
            print("length", len(m), flush=True)
        """)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert "hung 0 failed 0" in lines, result.stdout
        # The children wrote nothing: the file and the tail are the parent's chain alone.
        keys = OstrelKeyPair.load_from_file(str(tmp_path / "key")).public_keys()
        length = int(lines[-1].split()[1])
        assert SignedAuditChain.verify_jsonl(read(tmp_path / "a.jsonl"), keys) == length


class TestLostEntriesAreReported:
    def test_reject_holds_the_buffer_ceiling_without_a_threshold(self, keypair, tmp_path):
        chain = ManagedAuditChain(keypair, str(tmp_path / "no" / "a"), hybrid=False, min_retained=0,
                                  on_sink_failure="reject", buffer_ceiling=3)
        fill(chain, 3)
        with pytest.raises(RuntimeError, match="drain failed"):
            chain.drain()
        with pytest.raises(RuntimeError) as err:
            chain.append(entry())
        assert str(err.value) == ("append failed: serialization error: audit buffer ceiling 3 reached (sink not "
                                  "draining); append rejected")
        assert chain.resident_entries == 3

    def test_failed_writes_and_refusals_reach_python_logging(self, keypair, tmp_path):
        import logging
        import ostrel

        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)

        logger = logging.getLogger("ostrel_pq.audit")
        handler = Keep(level=1)
        saved = (logger.level, logger.propagate)
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False
        try:
            ostrel.install_logging()
            chain = ManagedAuditChain(keypair, str(tmp_path / "no" / "a"), hybrid=False, min_retained=0,
                                      buffer_ceiling=2)
            fill(chain, 2)
            with pytest.raises(RuntimeError):
                chain.flush()
            with pytest.raises(RuntimeError):
                chain.append(entry())
            assert wait_until(lambda: len(records) >= 2)
        finally:
            ostrel.remove_logging()
            logger.removeHandler(handler)
            logger.setLevel(saved[0])
            logger.propagate = saved[1]
        by_message = {r.getMessage(): r for r in records}
        failed = by_message["audit sink write failed, entries kept in memory"]
        assert failed.levelno == logging.WARNING
        assert failed.error == "serialization error: audit sink open: No such file or directory"
        assert (failed.pending, failed.sink_failures) == (2, 1)
        refused = by_message["audit entry rejected: buffer ceiling reached"]
        assert refused.levelno == logging.ERROR
        assert (refused.resident_entries, refused.buffer_ceiling) == (2, 2)

    def test_a_failed_last_write_is_reported_at_release_and_at_exit(self, tmp_path):
        result = run_script(tmp_path, """
            import logging, ostrel
            from ostrel import AuditEntry, ManagedAuditChain, OstrelKeyPair
            logging.basicConfig(stream=__import__("sys").stdout, level=logging.ERROR,
                                format="%(name)s %(levelname)s %(message)s %(unwritten)s")
            ostrel.install_logging()
            kp = OstrelKeyPair.generate()
            released = ManagedAuditChain(kp, "missing/released.jsonl")
            for i in range(3):
                released.append(AuditEntry("u", "a", "refuse", "d"))
            del released
            ostrel.remove_logging()  # delivers what is queued
            print("released", flush=True)
            kept = ManagedAuditChain(kp, "missing/kept\\x1b[2J.jsonl", flush_interval_secs=3600.0)
            for i in range(2):
                kept.append(AuditEntry("u", "a", "refuse", "d"))
            cycle = [kept]
            cycle.append(cycle)
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "ostrel_pq.audit ERROR audit chain closed with entries not written 3",
            "released",
        ]
        assert result.stderr.splitlines() == [
            "[ostrel] ManagedAuditChain closed with 3 audit entries not written to 'missing/released.jsonl': "
            "serialization error: audit sink open: No such file or directory",
            "[ostrel] ManagedAuditChain closed with 2 audit entries not written to 'missing/kept\\x{1b}[2J.jsonl': "
            "serialization error: audit sink open: No such file or directory",
        ]
