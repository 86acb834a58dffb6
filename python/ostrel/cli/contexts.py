"""Action contexts and verdicts as the command line reads and shows them."""

from __future__ import annotations

import ipaddress
import json

from ostrel import ActionContext, Verdict

PRINCIPAL_TYPES = ("user", "agent", "service", "scheduler", "external")
DEFAULT_PRINCIPAL_TYPE = "agent"


def param_value(text: str) -> float | int | str:
    """A number when the text reads as one, else the text; a quoted text ("50") stays a string."""
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return json.loads(text) if _is_json_string(text) else text[1:-1]
    for convert in (int, float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


def _is_json_string(text: str) -> bool:
    try:
        return isinstance(json.loads(text), str)
    except ValueError:
        return False


def make_context(principal: str, action: str, principal_type: str = DEFAULT_PRINCIPAL_TYPE,
                 roles=(), resource: str | None = None, params: dict | None = None, ip: str | None = None,
                 session_id: str | None = None, session_started_at: int | None = None,
                 action_count: int | None = None) -> ActionContext:
    # The engine leaves an address it cannot read absent, without error: on a command line that
    # would hide a typo, so it is refused here (ValueError).
    if ip is not None:
        ipaddress.ip_address(ip)
    ctx = ActionContext(principal, principal_type, action, roles=list(roles), resource=resource, ip=ip,
                        session_id=session_id, session_started_at=session_started_at,
                        action_count=action_count)
    # with_param takes numbers and strings alike; the constructor's params only numbers.
    for key, value in (params or {}).items():
        ctx.with_param(key, value)
    return ctx


def verdict_fields(verdict: Verdict) -> dict:
    return {
        "verdict": verdict.kind,
        "code": verdict.code,
        "evaluator": verdict.evaluator,
        "reason": verdict.reason,
        "token_id": verdict.token_id,
    }


def verdict_lines(verdict: Verdict) -> list[str]:
    if verdict.is_permit:
        token = verdict.permit_token
        lines = ["PERMIT"]
        if token is not None:
            lines.append(f"  token:     {token.token_id} (valid {token.expires_at - token.issued_at} s)")
        return lines
    lines = [f"{verdict.kind.upper()}  {verdict.code or ''}".rstrip()]
    lines.append(f"  evaluator: {verdict.evaluator}")
    lines.append(f"  reason:    {verdict.reason}")
    return lines
