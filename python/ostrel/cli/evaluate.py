"""ostrel eval: one action context through a gate built with the defaults."""

from __future__ import annotations

from ostrel.cli.contexts import make_context, param_value, verdict_fields, verdict_lines
from ostrel.cli.documents import DocumentError, build_gate
from ostrel.cli.files import InputError, read_text


def parse_params(pairs: list[str]) -> dict:
    params = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise InputError(f"--param {pair!r}: expected KEY=VALUE")
        params[key] = param_value(value)
    return params


def run(args, out) -> int:
    source = read_text(args.policy)
    gate = build_gate(args.policy, source)
    if isinstance(gate, DocumentError):
        if args.json:
            out.json({"error": gate.to_json()})
        else:
            out.err(gate.human())
        return 2
    try:
        ctx = make_context(args.principal, args.action, principal_type=args.principal_type, roles=args.role,
                           resource=args.resource, params=parse_params(args.param), ip=args.ip)
    except (ValueError, TypeError) as e:
        raise InputError(f"cannot build the action context: {e}") from None
    verdict = gate.evaluate(ctx)
    if args.json:
        out.json(verdict_fields(verdict))
    else:
        for line in verdict_lines(verdict):
            out.line(line)
    return 0 if verdict.is_permit else 1
