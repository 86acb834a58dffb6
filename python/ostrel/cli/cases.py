"""ostrel test: a TOML file of cases run against a policy, each with its expected verdict.

    [gate]                      # optional; how the gate is built (defaults as for `ostrel eval`)
    enable_drift = true
    max_session_actions = 100
    invariants = [{ name = "refund_cap", param = "amount", max = 500 }]

    [[case]]
    name = "support agents refund small amounts"
    principal = "agent-7"
    principal_type = "agent"    # default "agent"
    roles = ["support"]
    action = "refunds.create"
    params = { amount = 40 }
    expect = "permit"           # permit, refuse or invalidate
    policy = "small-refunds"    # optional: the rule that decided
    code = "POLICY_DENIED"      # optional: the refusal code
    evaluator = "policy"        # optional: the evaluator that refused

Each case runs on a fresh gate; `repeat = N` evaluates the same action N times (rate limits) and
checks the last verdict.
"""

from __future__ import annotations

import logging
import tomllib
from dataclasses import dataclass, field

import ostrel
from ostrel.cli.contexts import DEFAULT_PRINCIPAL_TYPE, make_context, verdict_fields
from ostrel.cli.documents import DocumentError, build_gate
from ostrel.cli.files import InputError, read_text, shown

VERDICTS = ("permit", "refuse", "invalidate")
GATE_KEYS = {"enable_drift": bool, "max_session_actions": int, "geo_drift_max_km": (int, float),
             "invariants": list}
INVARIANT_KEYS = {"name": str, "param": str, "max": (int, float)}
CASE_KEYS = {
    "name": str, "principal": str, "principal_type": str, "roles": list, "action": str, "resource": str,
    "params": dict, "ip": str, "session_id": str, "session_started_at": int, "action_count": int,
    "repeat": int, "expect": str, "code": str, "policy": str, "evaluator": str,
}
REQUIRED_CASE_KEYS = ("principal", "action", "expect")
EXPECTATIONS = ("expect", "code", "policy", "evaluator")


def _check_table(where: str, table, keys: dict, required=()) -> None:
    if not isinstance(table, dict):
        raise InputError(f"{where}: expected a table")
    for key, value in table.items():
        if key not in keys:
            raise InputError(f"{where}: unknown field `{key}`, expected one of "
                             + ", ".join(f"`{k}`" for k in keys))
        wanted = keys[key]
        # TOML booleans are ints to isinstance; a number field must not take one.
        if not isinstance(value, wanted) or (isinstance(value, bool) and wanted is not bool):
            raise InputError(f"{where}: field `{key}` has the wrong type ({type(value).__name__})")
    for key in required:
        if key not in table:
            raise InputError(f"{where}: missing field `{key}`")


def load_cases(path: str) -> tuple[dict, list[dict]]:
    try:
        doc = tomllib.loads(read_text(path))
    except tomllib.TOMLDecodeError as e:
        raise InputError(f"{shown(path)}: {e}") from None
    _check_table(shown(path), doc, {"gate": dict, "case": list}, required=("case",))
    gate = doc.get("gate", {})
    _check_table(f"{shown(path)}: [gate]", gate, GATE_KEYS)
    for i, inv in enumerate(gate.get("invariants", []), start=1):
        _check_table(f"{shown(path)}: [gate] invariant {i}", inv, INVARIANT_KEYS, required=tuple(INVARIANT_KEYS))
    cases = doc["case"]
    for i, case in enumerate(cases, start=1):
        _check_table(f"{shown(path)}: case {i}", case, CASE_KEYS, required=REQUIRED_CASE_KEYS)
        if case["expect"] not in VERDICTS:
            raise InputError(f"{shown(path)}: case {i}: expect must be one of {', '.join(VERDICTS)}")
        if case.get("repeat", 1) < 1:
            raise InputError(f"{shown(path)}: case {i}: repeat must be at least 1")
    return gate, cases


def gate_options(gate: dict) -> dict:
    options = {k: v for k, v in gate.items() if k != "invariants"}
    if "invariants" in gate:
        options["invariants"] = [(i["name"], i["param"], float(i["max"])) for i in gate["invariants"]]
    return options


class DecidingRule(logging.Handler):
    """Which rule decided: the policy engine names it in its DEBUG events."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.rule = None

    def emit(self, record):
        if record.getMessage() in ("policy permits action", "policy refuses action"):
            self.rule = record.ostrel_fields.get("policy")


@dataclass
class Outcome:
    index: int
    name: str
    expected: dict
    got: dict
    mismatches: list[str] = field(default_factory=list)

    def to_json(self) -> dict:
        return {"case": self.index, "name": self.name, "passed": not self.mismatches,
                "expected": self.expected, "got": self.got, "mismatches": self.mismatches}


def run_case(index: int, case: dict, source: str, policy_path: str, options: dict,
             deciding: DecidingRule) -> Outcome:
    gate = build_gate(policy_path, source, **options)
    try:
        ctx_args = dict(principal=case["principal"], action=case["action"],
                        principal_type=case.get("principal_type", DEFAULT_PRINCIPAL_TYPE),
                        roles=case.get("roles", ()), resource=case.get("resource"), params=case.get("params"),
                        ip=case.get("ip"), session_id=case.get("session_id"),
                        session_started_at=case.get("session_started_at"),
                        action_count=case.get("action_count"))
        verdict = None
        for _ in range(case.get("repeat", 1)):
            deciding.rule = None
            verdict = gate.evaluate(make_context(**ctx_args))
    except (ValueError, TypeError) as e:
        raise InputError(f"case {index}: cannot build the action context: {e}") from None
    got = verdict_fields(verdict)
    got["policy"] = deciding.rule
    expected = {k: case[k] for k in EXPECTATIONS if k in case}
    outcome = Outcome(index, case.get("name", f"case {index}"), expected, got)
    for key, want in expected.items():
        have = got["verdict" if key == "expect" else key]
        if have != want:
            label = "verdict" if key == "expect" else key
            outcome.mismatches.append(f"{label}: expected {want}, got {have if have is not None else '-'}")
    return outcome


def run(args, out) -> int:
    source = read_text(args.policy)
    settings, cases = load_cases(args.cases)
    options = gate_options(settings)
    try:
        probe = build_gate(args.policy, source, **options)
    except (TypeError, ValueError, OverflowError) as e:
        raise InputError(f"{shown(args.cases)}: [gate]: {e}") from None
    if isinstance(probe, DocumentError):
        if args.json:
            out.json({"error": probe.to_json()})
        else:
            out.err(probe.human())
        return 2

    deciding = DecidingRule()
    policy_logger = logging.getLogger("ostrel_core.policy")
    engine_logger = logging.getLogger("ostrel_core")
    saved = (policy_logger.level, policy_logger.propagate, engine_logger.level)
    policy_logger.addHandler(deciding)
    policy_logger.setLevel(logging.DEBUG)
    policy_logger.propagate = False
    # The other events (refusals are WARNINGs) would reach logging's last-resort handler.
    engine_logger.setLevel(logging.CRITICAL + 1)
    ostrel.install_logging(logging.DEBUG)
    try:
        outcomes = [run_case(i, case, source, args.policy, options, deciding)
                    for i, case in enumerate(cases, start=1)]
    finally:
        ostrel.remove_logging()
        policy_logger.removeHandler(deciding)
        policy_logger.setLevel(saved[0])
        policy_logger.propagate = saved[1]
        engine_logger.setLevel(saved[2])

    failed = [o for o in outcomes if o.mismatches]
    status = 1 if failed else 0
    if args.json:
        out.json({"cases": [o.to_json() for o in outcomes], "passed": len(outcomes) - len(failed),
                  "failed": len(failed), "status": status})
        return status
    for o in outcomes:
        if o.mismatches:
            out.line(f"FAIL  {o.name}  ({shown(args.cases)}, case {o.index})")
            for m in o.mismatches:
                out.line(f"        {m}")
            if o.got.get("reason"):
                out.line(f"        reason: {o.got['reason']}")
        elif args.verbose:
            out.line(f"ok    {o.name}")
    out.line(f"{len(outcomes)} cases: {len(outcomes) - len(failed)} passed, {len(failed)} failed")
    return status
