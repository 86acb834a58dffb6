"""ostrel audit verify: exported audit logs and sink files checked as the ordered pieces of one
signed chain, with the failing entry's index, reason, file and line."""

from __future__ import annotations

import json
import time

from ostrel import _ostrel_engine as _engine
from ostrel.cli.documents import MAX_LOG_BYTES, InputError, read_bytes
from ostrel.cli.keys import read_bundle

# Below this much to read the check is over before a progress line would be worth drawing.
PROGRESS_MIN_BYTES = 4 << 20
PROGRESS_PERIOD_SECS = 0.1


def size_text(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"


class Progress:
    """One line on a terminal's standard error, redrawn at most every PROGRESS_PERIOD_SECS, for
    logs large enough to need it. Called between windows of lines in any case: the call is also
    where Ctrl-C reaches the check."""

    def __init__(self, stream, paths: list[str], sizes: list[int]):
        self.stream = stream
        isatty = getattr(stream, "isatty", None)
        self.enabled = bool(isatty and isatty()) and sum(sizes) >= PROGRESS_MIN_BYTES
        self.paths = paths
        self.total = sum(sizes)
        self.before = [sum(sizes[:i]) for i in range(len(sizes))]
        self.drawn = False
        self.last = 0.0

    def __call__(self, segment: int, bytes_read: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.last < PROGRESS_PERIOD_SECS:
            return
        self.last = now
        done = self.before[segment] + bytes_read
        which = f" ({segment + 1}/{len(self.paths)})" if len(self.paths) > 1 else ""
        self.stream.write(f"\r\x1b[Kverifying {self.paths[segment]}{which}: "
                          f"{100 * done / self.total:.0f}% of {size_text(self.total)}")
        self.stream.flush()
        self.drawn = True

    def clear(self) -> None:
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


def read_logs(paths: list[str]) -> list[bytes]:
    return [read_bytes(path, MAX_LOG_BYTES) for path in paths]


BLANK = b" \t\r\f"


def first_entry(logs: list[bytes]) -> dict | None:
    for data in logs:
        start = 0
        while start <= len(data):  # line by line: a log can be far larger than one copy of it should cost
            end = data.find(b"\n", start)
            end = len(data) if end < 0 else end
            line, start = data[start:end], end + 1
            if line.strip(BLANK):
                return json.loads(line)
    return None


def last_entry(logs: list[bytes]) -> dict | None:
    for data in reversed(logs):
        end = len(data)
        while end >= 0:
            start = data.rfind(b"\n", 0, end) + 1
            line, end = data[start:end], start - 1
            if line.strip(BLANK):
                return json.loads(line)
    return None


def head_of(logs: list[bytes]) -> tuple[str, int, str] | None:
    """Of a log that verified: its mode (the first entry's signature says it), and the index and
    hash of its last entry, which an auditor compares with the live chain's head: a chain cannot
    tell by itself that entries were cut from its end."""
    first, last = first_entry(logs), last_entry(logs)
    if first is None or last is None:
        return None
    mode = "hybrid" if first["signed_payload"].get("ed25519_signature") is not None else "pq-only"
    return mode, last["index"], last["entry_hash"]


def run_verify(args, out) -> int:
    keys = read_bundle(args.public_key)
    logs = read_logs(args.files)
    hybrid = True if args.hybrid else False if args.pq_only else None
    progress = Progress(out.stderr, args.files, [len(d) for d in logs])
    try:
        entries, failure = _engine._check_audit_segments(logs, keys, hybrid, progress)
    except KeyboardInterrupt:
        progress.clear()
        out.err("ostrel audit verify: interrupted")
        return 130
    progress.clear()

    if failure is None:
        mode, last_index, head_hash = head_of(logs) or (None, None, None)
        if args.json:
            out.json({"ok": True, "entries": entries, "mode": mode, "last_index": last_index, "head_hash": head_hash,
                      "files": args.files, "failure": None, "status": 0})
        else:
            files = f"{len(args.files)} {'file' if len(args.files) == 1 else 'files'}"
            if entries == 0:
                out.line(f"OK  no entries to verify, {files}")
            else:
                out.line(f"OK  {entries} {'entry' if entries == 1 else 'entries'} verified ({mode}), {files}")
                out.line(f"  last entry {last_index}, hash {head_hash}")
        return 0

    stage, message, segment, line, index, reason = failure
    where = f"{args.files[segment]}:{line}"
    # A line that does not read is a malformed file; everything else is a log that does not verify,
    # a splice the engine finds while settling the log's mode included.
    malformed = stage == "parse" and index is None
    if stage == "parse" and not malformed:
        stage = "verification"
    status = 2 if malformed else 1
    if args.json:
        out.json({"ok": False, "entries": None, "files": args.files, "status": status,
                  "failure": {"stage": stage, "index": index, "reason": reason, "file": args.files[segment],
                              "line": line, "message": message}})
    elif malformed:
        out.err(f"ostrel audit verify: {where}: {reason}")
    elif index is None:
        out.line(f"FAIL  {reason}")
        out.line(f"  first entry at {where}")
    else:
        out.line(f"FAIL  entry {index}: {reason}")
        out.line(f"  at {where}")
    return status
