"""The command line: ``ostrel`` (or ``python -m ostrel``).

Exit status: 0 when all is well, 1 for a negative answer (a refusal, a failing case, a policy with
errors, warnings under ``--strict``), 2 for a usage or input error (an unreadable file, a cases
file of the wrong form, a policy that ``eval`` or ``test`` cannot load). ``--json`` makes every
subcommand print one JSON object instead of the text for people.
"""

from __future__ import annotations

import argparse
import json
import sys

from ostrel.cli import cases, check, evaluate
from ostrel.cli.contexts import DEFAULT_PRINCIPAL_TYPE, PRINCIPAL_TYPES
from ostrel.cli.documents import InputError

EXIT_OK = 0
EXIT_NEGATIVE = 1
EXIT_USAGE = 2


class Output:
    def __init__(self, stdout=None, stderr=None):
        self.stdout = stdout or sys.stdout
        self.stderr = stderr or sys.stderr

    def line(self, text: str) -> None:
        print(text, file=self.stdout)

    def err(self, text: str) -> None:
        print(text, file=self.stderr)

    def json(self, value) -> None:
        print(json.dumps(value, ensure_ascii=False), file=self.stdout)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="ostrel", description="Check, evaluate and test ostrel policies.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    c = sub.add_parser("check", help="read policy documents and report errors and suspicious conditions",
                       description="Read TOML or JSON policy documents (.json files as JSON, others as TOML) "
                       "and report every error with its position, and every condition that loads but "
                       "does not hold as written.")
    c.add_argument("policies", nargs="+", metavar="POLICY")
    c.add_argument("--strict", action="store_true", help="warnings fail too (exit status 1)")
    c.add_argument("--json", action="store_true", help="print one JSON object")
    c.set_defaults(run=check.run)

    e = sub.add_parser("eval", help="evaluate one action against a policy",
                       description="Build a gate with the defaults over POLICY, evaluate one action, print "
                       "the verdict. Exit status 0 for a permit, 1 otherwise.")
    e.add_argument("policy", metavar="POLICY")
    e.add_argument("--principal", required=True, metavar="ID")
    e.add_argument("--action", required=True, metavar="NAME")
    e.add_argument("--principal-type", default=DEFAULT_PRINCIPAL_TYPE, choices=PRINCIPAL_TYPES)
    e.add_argument("--role", action="append", default=[], metavar="R", help="repeat for several roles")
    e.add_argument("--resource", metavar="R")
    e.add_argument("--param", action="append", default=[], metavar="K=V",
                   help='a number when V reads as one, else a string; "V" in quotes stays a string')
    e.add_argument("--ip", metavar="A")
    e.add_argument("--json", action="store_true", help="print one JSON object")
    e.set_defaults(run=evaluate.run)

    t = sub.add_parser("test", help="run a TOML file of cases against a policy",
                       description="Run the cases of CASES against POLICY and report each failing case. "
                       "Exit status 1 when a case fails.")
    t.add_argument("policy", metavar="POLICY")
    t.add_argument("cases", metavar="CASES")
    t.add_argument("-v", "--verbose", action="store_true", help="list passing cases too")
    t.add_argument("--json", action="store_true", help="print one JSON object")
    t.set_defaults(run=cases.run)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    out = Output()
    try:
        return args.run(args, out)
    except InputError as e:
        if getattr(args, "json", False):
            out.json({"input_error": str(e)})
        else:
            out.err(f"ostrel {args.command}: {e}")
        return EXIT_USAGE
