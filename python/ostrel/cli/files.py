"""The files the command line reads, and how their names are shown.

A path names a regular file (a symbolic link to one is fine): a FIFO, a device or a socket is
refused before anything is read from it, so that a FIFO without a writer cannot block a command
and /dev/zero cannot fill its memory. `-` stands for standard input, read as a stream with the
same bound as a file. A name is shown with its control characters escaped, so that a file name
cannot split a line of output or send a terminal escape sequence.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from typing import BinaryIO

STDIN = "-"
# What the engine itself accepts from a policy file; the same bound for every policy, case and
# bundle file the command line reads whole. Audit logs are read line by line instead (see
# open_input).
MAX_DOCUMENT_BYTES = 64 << 20
CHUNK = 1 << 20

_stdin_taken = False


class InputError(Exception):
    """A file that cannot be read or does not have the expected form; exit status 2."""


def shown(name: str) -> str:
    """`name` as messages show it: control characters (C0, DEL and C1) as \\n, \\r, \\t or \\x{hh}
    as the engine writes them, and bytes that are not UTF-8 (which the interpreter hands over as
    lone surrogates) as \\x{hh} too."""
    out = []
    for ch in name:
        code = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20 or 0x7F <= code <= 0x9F:
            out.append(f"\\x{{{code:02x}}}")
        elif 0xDC80 <= code <= 0xDCFF:  # a byte os.fsdecode could not decode
            out.append(f"\\x{{{code - 0xDC00:02x}}}")
        else:
            out.append(ch)
    return "".join(out)


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)  # as the engine words it
    return "not a regular file"


def open_input(path: str) -> tuple[BinaryIO, int | None]:
    """`path` open for reading in binary, and its size when it is a regular file; standard input
    for `-` (once per command: a second `-` would read nothing)."""
    global _stdin_taken
    if path == STDIN:
        if _stdin_taken:
            raise InputError("-: standard input can be read only once")
        _stdin_taken = True
        f = open(sys.stdin.fileno(), "rb", closefd=False)
        st = os.fstat(f.fileno())
        return f, st.st_size if stat.S_ISREG(st.st_mode) else None
    try:
        # Without O_NONBLOCK, opening a FIFO that has no writer waits for one, possibly forever.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (OSError, ValueError) as e:
        raise InputError(f"{shown(path)}: cannot read: {getattr(e, 'strerror', None) or e}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise InputError(f"{shown(path)}: cannot read: {_kind(st.st_mode)}")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb"), st.st_size
    except BaseException:
        os.close(fd)
        raise


def read_bytes(path: str, limit: int = MAX_DOCUMENT_BYTES) -> bytes:
    """The whole file (or standard input), refused once it passes `limit` bytes: a regular file
    larger than that before anything is read."""
    f, size = open_input(path)
    too_large = InputError(f"{shown(path)}: larger than the limit of {limit} bytes")
    if size is not None and size > limit:
        f.close()
        raise too_large
    chunks = []
    total = 0
    try:
        with f:
            while chunk := f.read(min(CHUNK, limit + 1 - total)):
                total += len(chunk)
                if total > limit:  # a file that grew, or a stream
                    raise too_large
                chunks.append(chunk)
    except OSError as e:
        raise InputError(f"{shown(path)}: cannot read: {e.strerror or e}") from None
    return b"".join(chunks)


def read_text(path: str) -> str:
    data = read_bytes(path)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise InputError(f"{shown(path)}: not UTF-8 text ({e.reason} at byte {e.start})") from None
