"""The engine's log events in Python logging: install, levels, queueing, worker threads, fork, exit."""

import logging
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import ostrel
from ostrel import ActionContext, Gate

from conftest import wait_until

REFUSE_ALL = '[[policy]]\nname = "stop"\neffect = "refuse"\nconditions = []\n'


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self):
        return [r.getMessage() for r in self.records]


@pytest.fixture
def captured():
    """A handler on the engine's loggers, every level passed, the bridge removed afterwards."""
    handler = Records()
    loggers = [logging.getLogger(n) for n in ("ostrel_core", "ostrel_runtime", "ostrel")]
    saved = [(lg.level, lg.propagate) for lg in loggers]
    for lg in loggers:
        lg.addHandler(handler)
        lg.setLevel(1)
        lg.propagate = False
    yield handler
    ostrel.remove_logging()
    for lg, (level, propagate) in zip(loggers, saved):
        lg.removeHandler(handler)
        lg.setLevel(level)
        lg.propagate = propagate


def run_script(body, timeout=60):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                         timeout=timeout)
    return out


def test_observe_only_refusal_reaches_the_host_handlers_before_evaluate_returns(captured):
    ostrel.install_logging()
    gate = Gate(REFUSE_ALL, observe_only=True, enable_drift=False)
    verdict = gate.evaluate(ActionContext("alice", "agent", "deploy"))
    assert verdict.is_permit
    by_message = {r.getMessage(): r for r in captured.records}
    refused = by_message["action refused"]
    assert (refused.name, refused.levelno, refused.levelname) == ("ostrel_core.gate", logging.WARNING, "WARNING")
    assert refused.evaluator == "policy"
    assert refused.reason == "[POLICY_DENIED] policy: denied by policy 'stop'"
    assert refused.ostrel_fields == {"evaluator": "policy", "reason": refused.reason}
    would_block = by_message["observe-only: would have blocked this action"]
    assert (would_block.name, would_block.levelno) == ("ostrel_core.gate", logging.INFO)
    assert would_block.action == "deploy"
    policy = by_message["policy refuses action"]
    assert (policy.name, policy.levelno, policy.policy) == ("ostrel_core.policy", logging.DEBUG, "stop")
    # Handed over on the caller's thread, in the order the engine raised them.
    assert {r.threadName for r in captured.records} == {threading.current_thread().name}
    assert captured.messages()[0] == "gate evaluation started"
    assert captured.messages()[-1] == "observe-only: would have blocked this action"
    assert by_message["running evaluator"].priority == 50

    gate.reload("")
    assert captured.messages()[-1] == "policies reloaded: 0 rules"


def test_nothing_is_installed_at_import_and_removal_stops_the_records():
    out = run_script(
        """
        import logging, ostrel
        logging.basicConfig(level=1, format="%(name)s %(message)s")
        gate = ostrel.Gate('[[policy]]\\nname = "stop"\\neffect = "refuse"\\nconditions = []\\n')
        gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        print("before install")
        ostrel.install_logging()
        gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        ostrel.remove_logging()
        print("removed")
        gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        ostrel.remove_logging()
        """
    )
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert not any(line.startswith("ostrel") for line in out.stdout.splitlines())
    assert lines and all(line.startswith("ostrel_core.") for line in lines)
    assert "ostrel_core.gate action refused" in lines
    assert out.stdout.splitlines() == ["before install", "removed"]
    assert sum(1 for line in lines if line == "ostrel_core.gate gate evaluation started") == 1


def test_level_threshold_is_native_and_defaults_to_the_loggers_levels(captured):
    gate = Gate(REFUSE_ALL, enable_drift=False)
    ostrel.install_logging(logging.WARNING)
    gate.evaluate(ActionContext("alice", "agent", "read"))
    assert captured.messages() == ["action refused"]

    captured.records.clear()
    logging.getLogger("ostrel_core").setLevel(logging.INFO)
    ostrel.install_logging()  # INFO now: the lowest level an engine logger passes
    gate.evaluate(ActionContext("alice", "agent", "read"))
    assert captured.messages() == ["gate evaluation started", "action refused"]

    # The loggers' own checks still apply to what the native threshold lets through.
    captured.records.clear()
    ostrel.install_logging(ostrel.TRACE)
    gate.evaluate(ActionContext("alice", "agent", "read"))
    assert captured.messages() == ["gate evaluation started", "action refused"]
    assert logging.getLevelName(ostrel.TRACE) == "TRACE"


def test_a_full_queue_drops_events_and_a_later_record_counts_them(captured):
    gate = Gate(REFUSE_ALL, enable_drift=False)
    ostrel.install_logging(logging.DEBUG, queue_size=2)
    gate.evaluate(ActionContext("alice", "agent", "read"))  # four events
    assert captured.messages()[:2] == ["gate evaluation started", "running evaluator"]
    dropped = captured.records[-1]
    assert (dropped.name, dropped.levelno) == ("ostrel.log_bridge", logging.WARNING)
    assert dropped.getMessage() == "2 ostrel log events dropped: the logging bridge's queue was full"
    assert dropped.ostrel_dropped == 2
    assert len(captured.records) == 3


def test_events_of_worker_threads_are_delivered_by_the_bridge(captured):
    ostrel.install_logging(logging.DEBUG)
    broadcaster = ostrel.InMemoryInvalidationBroadcaster()
    handle = ostrel.spawn_invalidation_listener(broadcaster, lambda scope: None)
    broadcaster.publish("session", str(uuid.uuid4()), "revoked")
    del broadcaster  # closes the channel: the listener's task logs its exit on a worker
    assert wait_until(lambda: "invalidation listener: channel closed, exiting" in captured.messages())
    record = next(r for r in captured.records if r.name == "ostrel_core.invalidation")
    assert record.levelno == logging.DEBUG
    assert record.threadName != threading.current_thread().name
    assert wait_until(lambda: handle.is_finished)


def test_handlers_that_raise_or_call_back_into_the_gate_leave_the_verdict_alone(captured):
    gate = Gate(REFUSE_ALL, enable_drift=False)
    inner = []

    class Reentrant(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "action refused" and not inner:
                inner.append(gate.evaluate(ActionContext("bob", "agent", "read")).kind)

    class Failing(logging.Filter):
        def filter(self, record):
            raise RuntimeError("filter failed")

    reentrant = Reentrant()
    logging.getLogger("ostrel_core.gate").addHandler(reentrant)
    try:
        ostrel.install_logging(logging.DEBUG)
        assert gate.evaluate(ActionContext("alice", "agent", "read")).is_refuse
        assert inner == ["refuse"]
        # The nested evaluation's events follow the outer ones, none lost.
        assert captured.messages().count("action refused") == 2
    finally:
        logging.getLogger("ostrel_core.gate").removeHandler(reentrant)

    failing = Failing()
    unraisable = []
    logging.getLogger("ostrel_core.gate").addFilter(failing)
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        assert gate.evaluate(ActionContext("alice", "agent", "read")).is_refuse
    finally:
        sys.unraisablehook = hook
        logging.getLogger("ostrel_core.gate").removeFilter(failing)
    assert [type(u.exc_value) for u in unraisable] == [RuntimeError]


def test_an_interrupt_in_a_handler_is_raised_again_after_the_call(captured):
    gate = Gate(REFUSE_ALL, enable_drift=False)

    class Interrupting(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt

    handler = Interrupting()
    logging.getLogger("ostrel_core.gate").addHandler(handler)
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        ostrel.install_logging(logging.DEBUG)
        with pytest.raises(KeyboardInterrupt):
            gate.evaluate(ActionContext("alice", "agent", "read"))
            for _ in range(1000):  # the interpreter checks for the interrupt between instructions
                pass
    finally:
        sys.unraisablehook = hook
        logging.getLogger("ostrel_core.gate").removeHandler(handler)
    assert unraisable == []
    assert gate.evaluate(ActionContext("alice", "agent", "read")).is_refuse


def test_forked_child_keeps_the_bridge_with_its_own_delivery_thread():
    out = run_script(
        """
        import logging, os, sys, time, uuid, ostrel
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(process)d %(message)s")
        ostrel.install_logging()
        gate = ostrel.Gate('[[policy]]\\nname = "stop"\\neffect = "refuse"\\nconditions = []\\n')
        gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            gate.evaluate(ostrel.ActionContext("child", "agent", "read"))
            b = ostrel.InMemoryInvalidationBroadcaster()
            h = ostrel.spawn_invalidation_listener(b, lambda s: None)
            del b
            deadline = time.monotonic() + 10
            while not h.is_finished and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            ostrel.remove_logging()
            sys.stdout.flush()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        gate.evaluate(ostrel.ActionContext("parent", "agent", "read"))
        """
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "child status 0" in lines
    parent_pid = lines[0].split()[0]
    child = [line.split(" ", 1)[1] for line in lines if line.split()[0] not in (parent_pid, "child")]
    assert "action refused" in child
    assert "invalidation listener: channel closed, exiting" in child
    assert lines[-1].startswith(parent_pid)


def test_interpreter_exit_with_the_bridge_installed_and_workers_logging():
    out = run_script(
        """
        import logging, sys, ostrel
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(message)s")
        ostrel.install_logging()
        brs = [ostrel.InMemoryInvalidationBroadcaster() for _ in range(20)]
        handles = [ostrel.spawn_invalidation_listener(b, lambda s: None) for b in brs]
        gate = ostrel.Gate('[[policy]]\\nname = "stop"\\neffect = "refuse"\\nconditions = []\\n')
        gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        del brs  # twenty listeners log their exit on workers while the interpreter exits
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    assert "action refused" in out.stdout.splitlines()


def test_install_and_remove_while_threads_evaluate():
    out = run_script(
        """
        import logging, threading, ostrel
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])
        gate = ostrel.Gate('[[policy]]\\nname = "stop"\\neffect = "refuse"\\nconditions = []\\n')
        stop = threading.Event()
        def work():
            while not stop.is_set():
                gate.evaluate(ostrel.ActionContext("alice", "agent", "read"))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for i in range(300):
            ostrel.install_logging(queue_size=1 + i % 7)
            ostrel.remove_logging()
        stop.set()
        for t in threads:
            t.join()
        print("ok")
        """,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
