"""ostrel check: policy documents read by the engine, every error with its position, and the
conditions that load but do not hold as written."""

from __future__ import annotations

from dataclasses import dataclass

from ostrel import _ostrel_engine as _engine
from ostrel.cli.documents import DocumentError, build_gate, rules_of
from ostrel.cli.files import InputError, read_text, shown

# The engine's fallbacks for durations it cannot read.
RATE_LIMIT_DEFAULT_WINDOW = _engine._limits["rate_limit_default_window_secs"]
SESSION_AGE_DEFAULT_MAX = _engine._limits["session_age_default_max_secs"]


@dataclass
class PolicyWarning:
    path: str
    rule: int  # 1-based, in document order
    rule_name: str
    condition: int  # 1-based within the rule
    kind: str
    message: str

    def human(self) -> str:
        return (f"{shown(self.path)}: warning: rule {self.rule} \"{shown(self.rule_name)}\", condition "
                f"{self.condition} ({self.kind}): {shown(self.message)}")

    def to_json(self) -> dict:
        return {"path": self.path, "rule": self.rule, "rule_name": self.rule_name,
                "condition": self.condition, "kind": self.kind, "message": self.message}


def condition_warnings(kind: str, payload, effect: str) -> list[str]:
    """What is wrong with one condition as the engine will evaluate it."""
    if kind == "time_window":
        problem = _engine._time_window_error(payload)
        if problem is not None:
            return [f'time_window "{payload}" never holds: each evaluation logs "{problem}"']
    elif kind == "session_age_max":
        if _engine._parse_duration_secs(payload) is None:
            return [f'session_age_max "{payload}" is not a duration: the engine allows '
                    f"{SESSION_AGE_DEFAULT_MAX} seconds instead"]
    elif kind == "rate_limit":
        out = []
        window = payload["window"]
        seconds = _engine._parse_duration_secs(window)
        if seconds is None:
            out.append(f'rate_limit window "{window}" is not a duration: the engine counts over '
                       f"{RATE_LIMIT_DEFAULT_WINDOW} seconds instead")
        elif seconds == 0:
            out.append(f'rate_limit window "{window}" is zero: no action is ever counted in it, so the '
                       "limit never applies")
        if payload["max"] == 0 and seconds != 0:
            out.append("rate_limit max 0 never holds: the count includes the action being evaluated")
        return out
    elif kind == "param_in":
        if not payload["values"]:
            return [f'param_in on "{payload["field"]}" with no values never holds']
    elif kind in ("param_max", "param_min") and effect == "refuse":
        field = payload["field"]
        return [f'a refuse rule bounded on the number "{field}" does not refuse an action that sends '
                f'"{field}" as a string (such as "5000") or leaves it out, since the condition then does '
                "not hold; bound it on the permit rules or with a gate invariant as well"]
    return []


def document_warnings(path: str, source: str) -> list[PolicyWarning]:
    out = []
    for r, rule in enumerate(rules_of(path, source), start=1):
        for c, condition in enumerate(rule["conditions"], start=1):
            ((kind, payload),) = condition.items()
            for message in condition_warnings(kind, payload, rule["effect"]):
                out.append(PolicyWarning(path, r, rule["name"], c, kind, message))
    return out


@dataclass
class FileReport:
    path: str
    rules: int = 0
    error: DocumentError | None = None
    unreadable: str | None = None
    warnings: list[PolicyWarning] | None = None

    def to_json(self) -> dict:
        return {
            "path": self.path,
            "ok": self.error is None and self.unreadable is None,
            "rules": self.rules,
            "error": self.error.to_json() if self.error else None,
            "unreadable": self.unreadable,
            "warnings": [w.to_json() for w in self.warnings or []],
        }


def check_file(path: str) -> FileReport:
    report = FileReport(path)
    try:
        source = read_text(path)
    except InputError as e:
        report.unreadable = str(e)
        return report
    gate = build_gate(path, source, enable_drift=False)
    if isinstance(gate, DocumentError):
        report.error = gate
        return report
    rules = rules_of(path, source)
    report.rules = len(rules)
    report.warnings = document_warnings(path, source)
    return report


def run(args, out) -> int:
    reports = [check_file(p) for p in args.policies]
    errors = sum(1 for r in reports if r.error)
    unreadable = sum(1 for r in reports if r.unreadable)
    warnings = sum(len(r.warnings or []) for r in reports)
    if unreadable:
        status = 2
    elif errors or (args.strict and warnings):
        status = 1
    else:
        status = 0
    if args.json:
        out.json({"files": [r.to_json() for r in reports], "errors": errors, "unreadable": unreadable,
                  "warnings": warnings, "strict": args.strict, "status": status})
        return status
    for r in reports:
        if r.unreadable:
            out.err(f"{r.unreadable}")
        elif r.error:
            out.line(r.error.human())
        else:
            for w in r.warnings:
                out.line(w.human())
            if not r.warnings:
                out.line(f"{shown(r.path)}: ok ({r.rules} {'rule' if r.rules == 1 else 'rules'})")
    files = len(reports)
    summary = (f"{files} {'file' if files == 1 else 'files'} checked: {errors} with errors, "
               f"{warnings} {'warning' if warnings == 1 else 'warnings'}")
    if unreadable:
        summary += f", {unreadable} unreadable"
    if args.strict and warnings and not errors:
        summary += " (--strict: warnings fail)"
    out.line(summary)
    return status
