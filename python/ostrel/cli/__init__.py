"""The command line: ``ostrel`` (or ``python -m ostrel``).

Exit status: 0 when all is well, 1 for a negative answer (a refusal, a failing case, a policy with
errors, warnings under ``--strict``, an audit log that does not verify), 2 for a usage or input
error (an unreadable file, a cases file of the wrong form, a policy that ``eval`` or ``test``
cannot load, a key or bundle file that does not read, a key file that exists already). ``--json`` makes every
subcommand print one JSON object instead of the text for people.

Every file read must be a regular file (a link to one is fine); ``-`` reads a policy, a cases
file, a public bundle or an audit log from standard input, once per command. File names are shown
with their control characters escaped.
"""

from __future__ import annotations

import argparse
import json
import os
import sys

from ostrel import _ostrel_engine as _engine
from ostrel.cli import audit, cases, check, evaluate, keys
from ostrel.cli.contexts import DEFAULT_PRINCIPAL_TYPE, PRINCIPAL_TYPES
from ostrel.cli.files import STDIN, InputError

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
    p = argparse.ArgumentParser(prog="ostrel", description="Check, evaluate and test ostrel policies; make keys "
                                "and signed key-directory manifests; verify audit logs.",
                                epilog="Files read are regular files (or links to them); - reads a policy, "
                                "cases, bundle or audit log from standard input (once per command). Exit status: "
                                "0 ok, 1 a negative answer (a refusal, a failing case or check, an audit log that "
                                "does not verify), 2 a usage or input error.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    c = sub.add_parser("check", help="read policy documents and report errors and suspicious conditions",
                       description="Read TOML or JSON policy documents (.json files as JSON, others as TOML) "
                       "and report every error with its position, and every condition that loads but "
                       "does not hold as written.")
    c.add_argument("policies", nargs="+", metavar="POLICY")
    c.add_argument("--strict", action="store_true", help="warnings fail too (exit status 1)")
    c.add_argument("--json", action="store_true", help="print one JSON object")
    c.set_defaults(run=check.run, inputs=("policies",))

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
    e.set_defaults(run=evaluate.run, inputs=("policy",))

    t = sub.add_parser("test", help="run a TOML file of cases against a policy",
                       description="Run the cases of CASES against POLICY and report each failing case. "
                       "Exit status 1 when a case fails.")
    t.add_argument("policy", metavar="POLICY")
    t.add_argument("cases", metavar="CASES")
    t.add_argument("-v", "--verbose", action="store_true", help="list passing cases too")
    t.add_argument("--json", action="store_true", help="print one JSON object")
    t.set_defaults(run=cases.run, inputs=("policy", "cases"))

    k = sub.add_parser("keygen", help="generate a keypair into a new secret key file",
                       description="Generate a keypair (ML-DSA-65, ML-KEM-768, Ed25519, X25519) and write it "
                       "to FILE, readable and writable by its owner only (mode 600). The key file is "
                       "secret: share only its public bundle (ostrel public-key FILE). An existing FILE is "
                       "never overwritten unless --force is given.")
    k.add_argument("--out", required=True, metavar="FILE", help="the key file to create")
    k.add_argument("--expires-in", metavar="DURATION",
                   help="lifetime such as 90d, 12h, 30m or 3600s (default: never expires)")
    k.add_argument("--force", action="store_true",
                   help="replace an existing FILE (the old key is kept until the new file is complete)")
    k.add_argument("--json", action="store_true", help="print one JSON object")
    k.set_defaults(run=keys.run_keygen)

    pk = sub.add_parser("public-key", help="print the public bundle of a key file",
                        description="Print the public bundle of the key file as JSON, the form that "
                        "manifest, audit verify and the engine's PublicKeyBundle.from_json read. No secret "
                        "is printed.")
    pk.add_argument("keyfile", metavar="FILE")
    pk.add_argument("--json", action="store_true",
                    help="print one JSON object: the bundle with the key's id, times and expiry")
    pk.set_defaults(run=keys.run_public_key)

    m = sub.add_parser("manifest", help="sign a key-directory manifest with a root key",
                       description="Build a key-directory manifest of the public bundles BUNDLE... signed "
                       "with the root key file, and write it to FILE (replaced in one step). Verifiers load "
                       "it with PublicKeyDirectory.from_signed_file, pinning the root's ML-DSA verifying key.")
    m.add_argument("--root", required=True, metavar="KEYFILE", help="the root's secret key file")
    m.add_argument("--out", required=True, metavar="FILE", help="the manifest to write")
    m.add_argument("bundles", nargs="+", metavar="BUNDLE",
                   help="public bundle files (as printed by ostrel public-key, or the binary form)")
    m.add_argument("--json", action="store_true", help="print one JSON object")
    m.set_defaults(run=keys.run_manifest, inputs=("bundles",))

    a = sub.add_parser("audit", help="verify signed audit logs (audit verify)", description="Signed audit logs.")
    audit_sub = a.add_subparsers(dest="audit_command", required=True, metavar="COMMAND")
    v = audit_sub.add_parser("verify", help="verify exported audit logs and sink files",
                             description="Verify FILE... (JSON lines exported from an audit chain, or written "
                             "by its sink) as the ordered pieces of one chain from its first entry: every "
                             "signature, hash link and index. Give the sink files oldest first, then an "
                             "exported tail. The files are read line by line (a line may hold up to "
                             f"{_engine._limits['audit_log_line_max_bytes'] >> 20} MiB). Exit status 1 when the log does not verify, 2 when a file is "
                             "unreadable or malformed. On a terminal, large logs show their progress on "
                             "standard error.")
    v.add_argument("files", nargs="+", metavar="FILE")
    v.add_argument("--public-key", required=True, metavar="BUNDLE",
                   help="the signer's public bundle file (ostrel public-key prints it)")
    mode = v.add_mutually_exclusive_group()
    mode.add_argument("--hybrid", action="store_true",
                      help="require ML-DSA-65 plus Ed25519 signatures (default: the log's own mode)")
    mode.add_argument("--pq-only", action="store_true", help="require ML-DSA-65 signatures alone")
    v.add_argument("--json", action="store_true", help="print one JSON object")
    v.set_defaults(run=audit.run_verify, inputs=("files", "public_key"))
    return p


def stdin_uses(args) -> int:
    """How many of the command's input files are `-`: standard input can be read only once."""
    count = 0
    for name in getattr(args, "inputs", ()):
        value = getattr(args, name)
        count += (value if isinstance(value, list) else [value]).count(STDIN)
    return count


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    out = Output()
    try:
        if stdin_uses(args) > 1:
            raise InputError("-: standard input can be read only once")
        return args.run(args, out)
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to say, and nothing to flush at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_NEGATIVE
    except InputError as e:
        if getattr(args, "json", False):
            out.json({"input_error": str(e)})
        else:
            command = args.command if args.command != "audit" else f"audit {args.audit_command}"
            out.err(f"ostrel {command}: {e}")
        return EXIT_USAGE
