"""Policy documents for the command line: the engine's reading of them, and its errors with their
positions."""

from __future__ import annotations

import json
import re
import tomllib
from dataclasses import dataclass

from ostrel import Gate
from ostrel.cli.files import shown


def policy_format(path: str) -> str:
    """JSON for a .json file, TOML for anything else."""
    return "json" if path.lower().endswith(".json") else "toml"


@dataclass
class DocumentError:
    """The engine's refusal of a policy document: its standard text and where it points."""

    path: str
    message: str
    line: int | None
    column: int | None
    excerpt: str | None

    def human(self) -> str:
        where = shown(self.path) if self.line is None else f"{shown(self.path)}:{self.line}:{self.column}"
        text = f"{where}: error: {self.message}"
        return f"{text}\n{self.excerpt}" if self.excerpt else text

    def to_json(self) -> dict:
        return {"path": self.path, "message": self.message, "line": self.line, "column": self.column}


_POSITION = re.compile(r"^(?P<message>.*) at line (?P<line>\d+) column (?P<column>\d+)$")
_PREFIXES = ("policy parse error: ", "policy JSON parse error: ")


def excerpt(source: str, line: int, column: int) -> str | None:
    """The source line and a caret under the column, as the engine frames TOML errors."""
    lines = source.splitlines()
    if not 1 <= line <= len(lines):
        return None
    text = "".join(" " if (ord(c) < 0x20 and c != "\t") or c == "\x7f" else c for c in lines[line - 1])
    col = max(column - 1, 0)
    first = max(col - 60, 0)
    shown = ("..." if first else "") + text[first : col + 61] + ("..." if col + 61 < len(text) else "")
    caret = ("   " if first else "") + "".join("\t" if c == "\t" else " " for c in text[first:col]) + "^"
    number = str(line)
    return f"  {number} | {shown}\n  {' ' * len(number)} | {caret}"


def document_error(path: str, source: str, error: ValueError) -> DocumentError:
    first, _, rest = str(error).partition("\n")
    for prefix in _PREFIXES:
        if first.startswith(prefix):
            first = first[len(prefix) :]
            break
    match = _POSITION.match(first)
    if match is None:
        return DocumentError(path, first, None, None, rest or None)
    line, column = int(match["line"]), int(match["column"])
    return DocumentError(path, match["message"], line, column, rest or excerpt(source, line, column))


def build_gate(path: str, source: str, **options) -> Gate | DocumentError:
    """A gate over the document, built by the engine itself, or the engine's error."""
    try:
        if policy_format(path) == "json":
            return Gate.from_json_string(source, **options)
        return Gate(source, **options)
    except ValueError as e:
        return document_error(path, source, e)


def rules_of(path: str, source: str) -> list[dict]:
    """The rules of a document the engine has accepted, in document order."""
    doc = json.loads(source) if policy_format(path) == "json" else tomllib.loads(source)
    return list(doc.get("policy", doc.get("policies", [])))
