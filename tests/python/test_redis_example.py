"""examples/redis_replicas.py runs with its own redis-server and shows fleet-wide limits and invalidations."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "redis_replicas.py"


def test_two_replicas_share_their_counts_and_invalidations():
    out = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    lines = [line.strip() for line in out.stdout.splitlines()]
    steps = [line for line in lines if "->" in line]
    assert steps == [
        "replica-a: search   -> PERMIT",
        "replica-b: search   -> PERMIT",
        "replica-a: search   -> PERMIT",
        "replica-b: search   -> REFUSE (policy: no policy permits 'search' for principal 'agent-7')",
        "replica-a: hop      -> INVALIDATE (drift: IP changed mid-session: 203.0.113.7 → 198.51.100.23)",
        "replica-b: heard    -> session 5a0c3f1e-8d2b-4a6f-9c71-0e4d2b8a9f35 by drift",
        "replica-b: session  -> withdrawn",
        "replica-a: session  -> withdrawn",
    ], out.stdout
    assert lines[-1] == "redis-server stopped"
