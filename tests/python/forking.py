"""Forks under load, in a script of its own: children that hang are killed at a deadline and counted."""

import subprocess
import sys
import textwrap

# Defines fork_many(rounds, child): forks `rounds` times while the script's threads keep working;
# each child runs child() and exits normally (so exit callbacks run too) with its result as status.
# Prints "hung H failed F" for children killed at the deadline and children that exited non-zero,
# then "stuck in fork S": children that never got out of os.fork() itself. Those are the
# interpreter's own (3.11 can hang a child inside its after-fork clean-up when another thread was
# creating or deleting a thread state at the fork, as engine threads do around each callback) and
# are not counted as hung.
PRELUDE = '''
import os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running is the point

def _wait(pid, deadline):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None

def fork_many(rounds, child, deadline=10.0):
    hung = failed = stuck = 0
    for _ in range(rounds):
        time.sleep(0.005)
        out_of_fork, told = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(out_of_fork)
            os.write(told, b"1")
            os.close(told)
            try:
                code = child()
            except BaseException as e:
                print("child raised", type(e).__name__, e, flush=True)
                code = 99
            sys.exit(code)
        os.close(told)
        status = _wait(pid, deadline)
        left_fork = os.read(out_of_fork, 1) == b"1"
        os.close(out_of_fork)
        if status is None and not left_fork:
            stuck += 1
        elif status is None:
            hung += 1
        elif status != 0:
            failed += 1
            print("child status", status, flush=True)
    print("hung", hung, "failed", failed, flush=True)
    print("stuck in fork", stuck, flush=True)
'''


def run_forking(body, timeout=300):
    """Runs PRELUDE followed by `body` in a new interpreter; returns the completed process."""
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
