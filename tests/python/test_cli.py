"""The command line, run as a user runs it: `ostrel` and `python -m ostrel` in a subprocess."""

import importlib.metadata
import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

import ostrel as ostrel_package
from ostrel import ActionContext, Gate, _ostrel_engine

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE_POLICY = ROOT / "examples" / "agent_policy.toml"
EXAMPLE_CASES = ROOT / "examples" / "agent_policy_cases.toml"


def console_script():
    """The `ostrel` script installed with the package under test (a prefix install records it
    beside the interpreter; `pip install --target DIR` puts it in DIR/bin)."""
    candidates = [pathlib.Path(f.locate()) for f in importlib.metadata.distribution("ostrel").files or []
                  if f.name == "ostrel" and f.parent.name == "bin"]
    candidates.append(pathlib.Path(ostrel_package.__file__).parents[1] / "bin" / "ostrel")
    for path in candidates:
        if path.is_file():
            return path
    raise AssertionError(f"the ostrel console script is not installed (looked at {candidates})")


def ostrel(*args, cwd=None):
    out = subprocess.run([sys.executable, "-m", "ostrel", *map(str, args)], capture_output=True, text=True,
                         timeout=60, cwd=cwd)
    return out


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return path


PERMIT_REFUNDS = """
[[policy]]
name = "no-shell"
effect = "refuse"
priority = 1
conditions = [{ action = "shell.*" }]

[[policy]]
name = "small-refunds"
effect = "permit"
conditions = [{ identity_role = "support" }, { action = "refunds.create" }, { param_max = { field = "amount", max = 50 } }]
"""


# check ------------------------------------------------------------------------------------------


def test_console_script_checks_the_example_policy():
    out = subprocess.run([str(console_script()), "check", str(EXAMPLE_POLICY)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"{EXAMPLE_POLICY}: ok (9 rules)", "1 file checked: 0 with errors, 0 warnings"]


def test_check_reports_each_error_with_position_and_excerpt(tmp_path):
    toml = write(tmp_path, "bad.toml", '[[policy]]\nname = "a"\neffect = "deny"\nconditions = []\n')
    js = write(tmp_path, "bad.json", '{"policies": [\n  {"name": "a", "effect": "permit", "conditions": [{"identity_kinds": "x"}]}\n]}\n')
    good = write(tmp_path, "good.toml", PERMIT_REFUNDS)
    out = ostrel("check", toml, js, good)
    assert out.returncode == 1
    lines = out.stdout.splitlines()
    assert lines[:3] == [
        f"{toml}:3:10: error: unknown variant `deny`, expected `permit` or `refuse`",
        '  3 | effect = "deny"',
        "    |          ^",
    ]
    assert lines[3].startswith(f"{js}:2:53: error: unknown variant `identity_kinds`, expected one of ")
    assert lines[4:6] == [
        '  2 |   {"name": "a", "effect": "permit", "conditions": [{"identity_kinds": "x"}]}',
        "    |                                                     ^",
    ]
    assert lines[6:] == [f"{good}: ok (2 rules)", "3 files checked: 2 with errors, 0 warnings"]

    report = json.loads(ostrel("check", "--json", toml, good).stdout)
    assert report["status"] == 1 and report["errors"] == 1
    assert report["files"][0]["error"] == {
        "path": str(toml),
        "message": "unknown variant `deny`, expected `permit` or `refuse`",
        "line": 3,
        "column": 10,
    }
    assert report["files"][1]["ok"] is True and report["files"][1]["rules"] == 2


SUSPICIOUS = [
    # (condition, effect, start of the warning's message)
    ('{ time_window = "09:00 - 17:00" }', "permit",
     "time_window \"09:00 - 17:00\" never holds: each evaluation logs \"TimeWindow: malformed (missing '-'), refusing\""),
    ('{ time_window = "9:00-17:60" }', "permit",
     'time_window "9:00-17:60" never holds: each evaluation logs "TimeWindow: malformed end HH:MM, refusing"'),
    ('{ time_window = "22:00-06:00 Europe/Berln" }', "permit",
     'time_window "22:00-06:00 Europe/Berln" never holds: each evaluation logs "TimeWindow: unknown timezone, refusing"'),
    ('{ session_age_max = "1 h" }', "permit",
     'session_age_max "1 h" is not a duration: the engine allows 86400 seconds instead'),
    ('{ rate_limit = { max = 5, window = "lots" } }', "permit",
     'rate_limit window "lots" is not a duration: the engine counts over 3600 seconds instead'),
    ('{ rate_limit = { max = 5, window = "0s" } }', "permit",
     'rate_limit window "0s" is zero: no action is ever counted in it, so the limit never applies'),
    ('{ rate_limit = { max = 0, window = "1m" } }', "permit",
     "rate_limit max 0 never holds: the count includes the action being evaluated"),
    ('{ param_in = { field = "queue", values = [] } }', "permit", 'param_in on "queue" with no values never holds'),
    ('{ param_min = { field = "amount", min = 500 } }', "refuse",
     'a refuse rule bounded on the number "amount" does not refuse an action that sends "amount" as a string'),
    ('{ param_max = { field = "amount", max = 5 } }', "refuse", 'a refuse rule bounded on the number "amount"'),
]


@pytest.mark.parametrize("condition,effect,message", SUSPICIOUS, ids=[s[0] for s in SUSPICIOUS])
def test_check_warns_about_conditions_that_do_not_hold_as_written(tmp_path, condition, effect, message):
    policy = write(tmp_path, "p.toml", f'[[policy]]\nname = "r"\neffect = "{effect}"\n'
                   f'conditions = [{{ action = "x" }}, {condition}]\n')
    out = ostrel("check", policy)
    assert out.returncode == 0, out.stderr
    warning = out.stdout.splitlines()[0]
    kind = condition.split()[1]
    assert warning.startswith(f'{policy}: warning: rule 1 "r", condition 2 ({kind}): {message}')
    assert out.stdout.splitlines()[-1] == "1 file checked: 0 with errors, 1 warning"
    strict = ostrel("check", "--strict", "--json", policy)
    assert strict.returncode == 1
    assert json.loads(strict.stdout)["files"][0]["warnings"][0]["kind"] == kind


@pytest.mark.parametrize("condition", ['{ param_max = { field = "amount", max = 5 } }', '{ time_window = "00:00-23:59" }',
                                       '{ rate_limit = { max = 3, window = "1m" } }', '{ session_age_max = "2h" }'])
def test_check_stays_quiet_about_sound_conditions(tmp_path, condition):
    policy = write(tmp_path, "p.toml", f'[[policy]]\nname = "r"\neffect = "permit"\nconditions = [{condition}]\n')
    out = ostrel("check", policy)
    assert (out.returncode, out.stdout.splitlines()[0]) == (0, f"{policy}: ok (1 rule)")


def test_the_warnings_describe_what_the_engine_does():
    # A malformed window never matches; a zero window never limits; a string slips past a bound.
    never = Gate.from_dict({"policies": [{"name": "w", "effect": "permit", "conditions": [{"time_window": "09:00 - 17:00"}]}]},
                           enable_drift=False)
    assert never.evaluate(ActionContext("a", "agent", "x")).code == "NO_POLICY_MATCH"
    unlimited = Gate.from_dict({"policies": [{"name": "r", "effect": "permit",
                                              "conditions": [{"rate_limit": {"max": 1, "window": "0s"}}]}]},
                               enable_drift=False)
    assert all(unlimited.evaluate(ActionContext("a", "agent", "x")).is_permit for _ in range(3))
    bounded = Gate.from_dict({"policies": [
        {"name": "big", "effect": "refuse", "conditions": [{"param_min": {"field": "amount", "min": 500}}]},
        {"name": "all", "effect": "permit", "conditions": []}]}, enable_drift=False)
    ctx = ActionContext("a", "agent", "x")
    ctx.with_param("amount", "5000")
    assert bounded.evaluate(ctx).is_permit
    assert _ostrel_engine._parse_duration_secs("1d") == 86400
    assert _ostrel_engine._time_window_error("07:00-20:00 Europe/Berlin") is None


def test_check_unreadable_file_is_an_input_error(tmp_path):
    out = ostrel("check", tmp_path / "missing.toml")
    assert out.returncode == 2
    assert out.stderr.strip() == f"{tmp_path / 'missing.toml'}: cannot read: No such file or directory"
    assert ostrel("check").returncode == 2  # usage: at least one file


# eval -------------------------------------------------------------------------------------------


def test_eval_permit_and_refusal(tmp_path):
    policy = write(tmp_path, "p.toml", PERMIT_REFUNDS)
    out = ostrel("eval", policy, "--principal", "agent-7", "--role", "support", "--action", "refunds.create",
                 "--param", "amount=40", "--ip", "10.0.0.1")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "PERMIT" and lines[1].startswith("  token:     ") and lines[1].endswith("(valid 30 s)")

    out = ostrel("eval", policy, "--principal", "agent-7", "--action", "shell.exec", "--json")
    assert out.returncode == 1
    verdict = json.loads(out.stdout)
    assert verdict == {"verdict": "refuse", "code": "POLICY_DENIED", "evaluator": "policy",
                       "reason": "denied by policy 'no-shell'", "token_id": None}

    # A quoted value stays a string, which a numeric bound does not accept.
    out = ostrel("eval", policy, "--principal", "agent-7", "--role", "support", "--action", "refunds.create",
                 "--param", 'amount="40"')
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        "REFUSE  NO_POLICY_MATCH",
        "  evaluator: policy",
        "  reason:    no policy permits 'refunds.create' for principal 'agent-7'",
    ]


def test_eval_input_errors(tmp_path):
    bad = write(tmp_path, "bad.toml", "[[policy]]\nname = 1\n")
    out = ostrel("eval", bad, "--principal", "a", "--action", "x")
    assert out.returncode == 2
    assert out.stderr.startswith(f"{bad}:2:8: error: invalid type: integer `1`, expected a string")
    good = write(tmp_path, "p.toml", PERMIT_REFUNDS)
    assert ostrel("eval", good, "--action", "x").returncode == 2  # --principal is required
    out = ostrel("eval", good, "--principal", "a", "--action", "x", "--param", "amount")
    assert (out.returncode, out.stderr.strip()) == (2, "ostrel eval: --param 'amount': expected KEY=VALUE")
    assert ostrel("eval", good, "--principal", "a", "--action", "x", "--principal-type", "robot").returncode == 2
    out = ostrel("eval", good, "--principal", "a", "--action", "x", "--ip", "10.0.0.300")
    assert (out.returncode, out.stderr.strip()) == (
        2, "ostrel eval: cannot build the action context: '10.0.0.300' does not appear to be an IPv4 or IPv6 address")


# test -------------------------------------------------------------------------------------------


def test_the_example_cases_pass():
    out = ostrel("test", EXAMPLE_POLICY, EXAMPLE_CASES)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["6 cases: 6 passed, 0 failed"]


def test_failing_cases_show_what_differs(tmp_path):
    policy = write(tmp_path, "p.toml", PERMIT_REFUNDS)
    cases = write(tmp_path, "cases.toml", """
        [gate]
        enable_drift = false
        invariants = [{ name = "cap", param = "amount", max = 45 }]

        [[case]]
        name = "small refund"
        principal = "agent-7"
        roles = ["support"]
        action = "refunds.create"
        params = { amount = 40 }
        expect = "permit"
        policy = "small-refunds"

        [[case]]
        name = "refund under the rule but over the invariant"
        principal = "agent-7"
        roles = ["support"]
        action = "refunds.create"
        params = { amount = 48 }
        expect = "permit"

        [[case]]
        name = "shell"
        principal = "agent-7"
        action = "shell.exec"
        expect = "refuse"
        policy = "no-shells"
        code = "NO_POLICY_MATCH"
    """)
    out = ostrel("test", policy, cases)
    assert out.returncode == 1
    assert out.stdout.splitlines() == [
        f"FAIL  refund under the rule but over the invariant  ({cases}, case 2)",
        "        verdict: expected permit, got refuse",
        "        reason: invariant 'cap' violated: parameter 'amount' must be at most 45",
        f"FAIL  shell  ({cases}, case 3)",
        "        code: expected NO_POLICY_MATCH, got POLICY_DENIED",
        "        policy: expected no-shells, got no-shell",
        "        reason: denied by policy 'no-shell'",
        "3 cases: 1 passed, 2 failed",
    ]
    report = json.loads(ostrel("test", "--json", policy, cases).stdout)
    assert (report["passed"], report["failed"], report["status"]) == (1, 2, 1)
    assert report["cases"][0]["got"]["policy"] == "small-refunds"
    assert report["cases"][2]["mismatches"] == ["code: expected NO_POLICY_MATCH, got POLICY_DENIED",
                                                "policy: expected no-shells, got no-shell"]


@pytest.mark.parametrize("cases,message", [
    ('[[case]]\nprincipal = "a"\naction = "x"\nexpect = "permit"\nexpected = "refuse"\n',
     "case 1: unknown field `expected`, expected one of `name`, "),
    ('[[case]]\nprincipal = "a"\naction = "x"\n', "case 1: missing field `expect`"),
    ('[[case]]\nprincipal = "a"\naction = "x"\nexpect = "deny"\n', "case 1: expect must be one of permit, refuse, invalidate"),
    ('[[case]]\nprincipal = "a"\naction = "x"\nexpect = "permit"\nrepeat = true\n', "case 1: field `repeat` has the wrong type (bool)"),
    ('[gate]\ndrift = false\n[[case]]\nprincipal = "a"\naction = "x"\nexpect = "permit"\n', "[gate]: unknown field `drift`"),
    ("[[case]\n", "Expected ']]'"),
])
def test_malformed_case_files_are_input_errors(tmp_path, cases, message):
    policy = write(tmp_path, "p.toml", PERMIT_REFUNDS)
    path = write(tmp_path, "cases.toml", cases)
    out = ostrel("test", policy, path)
    assert out.returncode == 2
    assert out.stderr.startswith(f"ostrel test: {path}: ") and message in out.stderr, out.stderr
