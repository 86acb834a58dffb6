"""A gate whose every decision goes into a signed, hash-chained audit log on disk, checked afterwards
the way an auditor would: with nothing but the log files and the signer's public key bundle.

The gate is given the log with audit=: each evaluate() appends one signed AuditEntry (the context's
evaluation id, who, what, the verdict and its detail) before it returns, and refuses when it cannot.
The log is a ManagedAuditChain: a background worker writes the oldest entries to a JSON-lines file
every 50 ms (and whenever more than 20 are held in memory), forces them to disk, then drops them
from memory. Half-way through, the log file is rotated away, as logrotate would do. When the gate
and the chain are released, whatever the chain still holds is written too.
"""

from __future__ import annotations

import pathlib
import sys
import tempfile

import json

from ostrel import ActionContext, Gate, ManagedAuditChain, OstrelKeyPair, PublicKeyBundle, SignedAuditChain

POLICY = """
[[policy]]
name = "read-tickets"
effect = "permit"
conditions = [{ action = "tickets.read" }]

[[policy]]
name = "no-deletes"
effect = "refuse"
conditions = [{ action = "tickets.delete" }]
"""

ATTEMPTS = [("agent-7", "tickets.read"), ("agent-7", "tickets.delete"), ("agent-9", "crm.export")] * 20


def host(workdir: pathlib.Path) -> bytes:
    """Runs the gate and its audit log; returns the public bundle handed to the auditor."""
    keypair = OstrelKeyPair.generate()
    log = workdir / "audit.jsonl"
    chain = ManagedAuditChain(keypair, str(log), max_entries=20, flush_interval_secs=0.05, min_retained=5)
    gate = Gate(POLICY, enable_drift=False, audit=chain)
    for i, (principal, action) in enumerate(ATTEMPTS):
        verdict = gate.evaluate(ActionContext(principal, "agent", action))
        if i == 1:
            print(f"host: {action} by {principal}: {verdict.kind} ({verdict.code}), evaluation {verdict.evaluation_id}")
        if i == len(ATTEMPTS) // 2:
            chain.flush()
            log.rename(workdir / "audit.jsonl.1")
    stats = chain.stats()
    print(f"host: {stats['entries_appended']} decisions recorded, {stats['entries_evicted']} already on disk, "
          f"{stats['resident_entries']} still in memory")
    del gate, chain  # the last holder of the chain writes what is left
    return keypair.public_keys().to_bytes()


def auditor(workdir: pathlib.Path, bundle_bytes: bytes) -> int:
    keys = PublicKeyBundle.from_bytes(bundle_bytes)
    files = [workdir / "audit.jsonl.1", workdir / "audit.jsonl"]
    segments = [f.read_bytes() for f in files]
    count = SignedAuditChain.verify_jsonl_segments(segments, keys, hybrid=True)
    print(f"auditor: {count} entries over {len(files)} files verify against key {keys.id}")
    second = json.loads(bytes(json.loads(segments[0].split(b"\n")[1])["signed_payload"]["data"]))
    print(f"auditor: entry 1 records {second['action_name']} by {second['principal_id']}: {second['verdict']}, "
          f"decided by {second['decided_by']}: {second['verdict_detail']}")
    # A line quietly removed from the first file is caught.
    lines = segments[0].split(b"\n")
    pruned = b"\n".join(lines[:3] + lines[4:])
    try:
        SignedAuditChain.verify_jsonl_segments([pruned, segments[1]], keys, hybrid=True)
    except ValueError as err:
        print(f"auditor: a deleted line is detected: {err}")
    else:
        print("auditor: a deleted line went unnoticed")
        return 1
    return 0


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        return auditor(workdir, host(workdir))


if __name__ == "__main__":
    sys.exit(main())
