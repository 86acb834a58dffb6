"""ostrel audit verify: exported audit logs and sink files checked as the ordered pieces of one
signed chain, with the failing entry's index, reason, file and line."""

from __future__ import annotations

import time
from typing import BinaryIO

from ostrel import _ostrel_engine as _engine
from ostrel.cli.files import STDIN, InputError, open_input, shown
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

    def __init__(self, stream, paths: list[str], sizes: list[int | None]):
        self.stream = stream
        isatty = getattr(stream, "isatty", None)
        # Standard input from a pipe has no size to measure against.
        known = None not in sizes
        self.enabled = bool(isatty and isatty()) and known and sum(sizes) >= PROGRESS_MIN_BYTES
        self.paths = [shown(p) for p in paths]
        self.total = sum(sizes) if known else 0
        self.before = [sum(sizes[:i]) for i in range(len(sizes))] if known else []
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


class Log:
    """One log as the check reads it, opened when the check reaches it and closed at its end, so
    that the files of a long rotation do not all hold a descriptor at once. A read error is an
    input error naming the file."""

    def __init__(self, path: str):
        self.path = path
        self.file: BinaryIO | None = None
        self.done = False
        self.size: int | None = None
        if path != STDIN:
            # Read now, so that a file that is missing, unreadable or not a regular file is an
            # input error before any verdict.
            f, self.size = open_input(path)
            f.close()

    def read(self, n: int) -> bytes:
        if self.done:
            return b""
        if self.file is None:
            self.file, _ = open_input(self.path)
        try:
            data = self.file.read(n)
        except OSError as e:
            raise InputError(f"{shown(self.path)}: cannot read: {e.strerror or e}") from None
        if not data:
            self.close()
        return data

    def close(self) -> None:
        self.done = True
        if self.file is not None:
            self.file.close()
            self.file = None


def run_verify(args, out) -> int:
    keys = read_bundle(args.public_key)
    logs = [Log(path) for path in args.files]
    hybrid = True if args.hybrid else False if args.pq_only else None
    progress = Progress(out.stderr, args.files, [log.size for log in logs])
    try:
        entries, failure, head = _engine._check_audit_segments(logs, keys, hybrid, progress)
    except KeyboardInterrupt:
        progress.clear()
        out.err("ostrel audit verify: interrupted")
        return 130
    finally:
        progress.clear()
        for log in logs:
            log.close()

    if failure is None:
        # The last entry is what an auditor compares with the live chain's head: a chain cannot
        # tell by itself that entries were cut from its end.
        mode, last_index, head_hash = head or (None, None, None)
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
    where = f"{shown(args.files[segment])}:{line}"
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
        out.err(f"ostrel audit verify: {where}: {shown(reason)}")
    elif index is None:
        out.line(f"FAIL  {shown(reason)}")
        out.line(f"  first entry at {where}")
    else:
        out.line(f"FAIL  entry {index}: {shown(reason)}")
        out.line(f"  at {where}")
    return status
