"""The Python surface against callers that send what no well-behaved host would: documents built to
exhaust the stack, containers that lie about their contents, values that are not numbers, files
that never end, text without bounds."""

import json
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from ostrel import (
    ActionContext,
    AuditEntry,
    DirectoryTokenVerifier,
    Gate,
    InMemoryInvalidationBroadcaster,
    OstrelKeyPair,
    PermitToken,
    PqTokenSigner,
    PublicKeyDirectory,
    SecureChannel,
    SignedAuditChain,
)

PERMIT_ALL_TOML = '[[policy]]\nname = "all"\neffect = "permit"\nconditions = []\n'


def run_python(code, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


# Each document nests far deeper than the readers accept; each carrier must refuse it with a
# ValueError, on the main thread and on a thread with a small stack, without the process dying.
DEEP_DOCUMENTS = """
    import json, os, tempfile, threading
    from ostrel import Gate

    PERMIT_ALL = '[[policy]]\\nname = "all"\\neffect = "permit"\\nconditions = []\\n'
    deep_key = "a" + ".a" * 40000
    tomls = [deep_key + " = 1", "[" + deep_key + "]", "[[" + deep_key + "]]",
             "[policy]\\n" + deep_key + " = 1", "p = { " + deep_key + " = 1 }"]
    deep_json = '{"policies": ' + "[" * 100000 + "]" * 100000 + "}"
    nested = []
    for _ in range(100000):
        nested = [nested]
    path = os.path.join(tempfile.mkdtemp(), "deep.json")
    with open(path, "w") as f:
        f.write(deep_json)

    def refused(build, start):
        try:
            build()
        except ValueError as e:
            assert str(e).startswith(start), str(e)[:200]
        else:
            raise AssertionError("a deep document was accepted")

    def attempt():
        gate = Gate(PERMIT_ALL)
        for text in tomls:
            refused(lambda: Gate(text), "policy parse error: nesting deeper than 128 levels at line ")
            refused(lambda: gate.reload(text), "policy parse error: nesting deeper than 128 levels at line ")
        refused(lambda: Gate.from_json_string(deep_json), "policy JSON parse error: ")
        refused(lambda: Gate.from_json_file(path), "policy JSON parse error: ")
        refused(lambda: Gate.from_dict({"policies": nested}), "policy dict parse error: nesting deeper")

    attempt()
    failures = []
    def on_thread():
        try:
            attempt()
        except BaseException as e:
            failures.append(repr(e)[:300])
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=on_thread)
    t.start()
    t.join()
    assert not failures, failures
    print("survived")
"""


def test_deep_documents_are_refused_by_every_constructor_and_reload_without_a_crash():
    out = run_python(DEEP_DOCUMENTS)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert out.stdout.strip() == "survived"


# Containers whose Python-level methods misreport what they hold. The stored items are the ones
# read; nothing the object says about its length or items may drop a condition, a cap or a role.
class LenRaises(list):
    def __len__(self):
        raise KeyError("len")


class LenZero(list):
    def __len__(self):
        return 0


class LenTooLong(list):
    def __len__(self):
        return 1000


class ItemsHidden(list):
    def __getitem__(self, i):
        raise LookupError("getitem")

    def __iter__(self):
        return iter(())


class TupleLenZero(tuple):
    def __len__(self):
        return 0


class DictHidden(dict):
    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())

    def keys(self):
        return []

    def items(self):
        return []

    def __getitem__(self, key):
        raise LookupError(key)


LYING_SEQUENCES = [LenRaises, LenZero, LenTooLong, ItemsHidden, TupleLenZero]


def verdict_of(gate, **kwargs):
    return gate.evaluate(ActionContext("alice", "agent", kwargs.pop("action", "read"), **kwargs))


@pytest.mark.parametrize("cls", LYING_SEQUENCES, ids=lambda c: c.__name__)
def test_a_lying_condition_list_keeps_its_conditions(cls):
    rules = cls([{"name": "readers", "effect": "permit", "conditions": cls([{"action": "read"}])}])
    gate = Gate.from_dict({"policies": rules}, enable_drift=False)
    assert verdict_of(gate, action="read").is_permit
    refused = verdict_of(gate, action="delete")
    assert not refused.is_permit and refused.code == "NO_POLICY_MATCH"


@pytest.mark.parametrize("cls", LYING_SEQUENCES, ids=lambda c: c.__name__)
def test_a_lying_invariant_list_keeps_its_caps(cls):
    gate = Gate(PERMIT_ALL_TOML, invariants=cls([("cap", "amount", 200.0)]), enable_drift=False)
    assert verdict_of(gate, params={"amount": 100.0}).is_permit
    assert verdict_of(gate, params={"amount": 500.0}).code == "INVARIANT_VIOLATION"


@pytest.mark.parametrize("cls", LYING_SEQUENCES, ids=lambda c: c.__name__)
def test_lying_roles_are_read_whole(cls):
    gate = Gate.from_dict(
        {"policies": [{"name": "no admins", "effect": "refuse", "conditions": [{"identity_role": "admin"}]},
                      {"name": "all", "effect": "permit", "conditions": []}]},
        enable_drift=False,
    )
    assert verdict_of(gate, roles=cls(["reader", "admin"])).code == "POLICY_DENIED"
    assert verdict_of(gate, roles=cls(["reader"])).is_permit


def test_a_lying_dict_is_read_whole():
    caps = Gate(PERMIT_ALL_TOML, invariants=[("cap", "amount", 200.0)], enable_drift=False)
    assert verdict_of(caps, params=DictHidden(amount=500.0)).code == "INVARIANT_VIOLATION"
    doc = DictHidden(policies=[DictHidden(name="readers", effect="permit", conditions=[DictHidden(action="read")])])
    gate = Gate.from_dict(doc, enable_drift=False)
    assert verdict_of(gate, action="read").is_permit
    assert verdict_of(gate, action="delete").code == "NO_POLICY_MATCH"


class RaisingSequence:
    """A sequence by protocol (not a list) that fails to say how long it is."""

    def __len__(self):
        raise KeyError("len")

    def __getitem__(self, i):
        raise IndexError(i)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ActionContext("alice", "agent", "read", roles=RaisingSequence()),
        lambda: Gate(PERMIT_ALL_TOML, invariants=RaisingSequence()),
        lambda: Gate.from_dict({"policies": []}, invariants=RaisingSequence()),
    ],
)
def test_an_exception_raised_by_the_object_keeps_its_type(call):
    with pytest.raises(KeyError):
        call()


# A hard limit fails closed: a present parameter that is not a finite number breaks it, where it
# used to pass as if absent.
@pytest.mark.parametrize(
    "build",
    [
        lambda: ActionContext("alice", "agent", "pay", params={"amount": float("inf")}),
        lambda: ActionContext("alice", "agent", "pay", params={"amount": float("nan")}),
        lambda: ActionContext("alice", "agent", "pay", params={"amount": float("1e999")}),
        lambda: ActionContext("alice", "agent", "pay", params={"amount": -float("inf")}),
        lambda: with_param(ActionContext("alice", "agent", "pay"), "amount", "5000"),
        lambda: with_param(ActionContext("alice", "agent", "pay"), "amount", float("inf")),
        lambda: with_param(ActionContext("alice", "agent", "pay"), "amount", object()),
    ],
    ids=["inf", "nan", "1e999", "-inf", "text", "with_param inf", "with_param object"],
)
def test_a_value_that_is_not_a_number_breaks_a_parameter_bound(build):
    gate = Gate(PERMIT_ALL_TOML, invariants=[("cap", "amount", 200.0)], enable_drift=False)
    v = gate.evaluate(build())
    assert (v.is_permit, v.code) == (False, "INVARIANT_VIOLATION")
    assert v.reason == "invariant 'cap' violated: parameter 'amount' must be at most 200 (the value is not a number)"
    # Absent, the parameter still satisfies the bound.
    assert gate.evaluate(ActionContext("alice", "agent", "pay")).is_permit
    assert gate.evaluate(ActionContext("alice", "agent", "pay", params={"amount": 200})).is_permit


def with_param(ctx, key, value):
    ctx.with_param(key, value)
    return ctx


# A policy file is a regular file of bounded size; anything else is refused at once, without
# reading it and without blocking the process.
UNENDING_FILES = """
    import os, tempfile, threading, time
    from ostrel import Gate

    fifo = os.path.join(tempfile.mkdtemp(), "policy.fifo")
    os.mkfifo(fifo)
    ticks = []
    def tick():
        for _ in range(20):
            ticks.append(1)
            time.sleep(0.01)
    t = threading.Thread(target=tick)
    t.start()
    for path in ("/dev/zero", fifo, os.path.dirname(fifo)):
        try:
            Gate.from_json_file(path)
        except ValueError as e:
            print(e)
    t.join()
    assert len(ticks) == 20
"""


def test_devices_fifos_and_directories_are_refused_without_reading_them():
    out = run_python(UNENDING_FILES, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[0] == "cannot read JSON policy file '/dev/zero': not a regular file"
    assert lines[1].startswith("cannot read JSON policy file '") and lines[1].endswith("policy.fifo': not a regular file")
    assert lines[2].endswith("': Is a directory")


def test_a_file_over_the_size_limit_is_refused_before_it_is_read(tmp_path):
    path = tmp_path / "huge.json"
    with open(path, "wb") as f:
        f.truncate(64 * 1024 * 1024 + 1)
    with pytest.raises(ValueError) as e:
        Gate.from_json_file(str(path))
    assert str(e.value) == (
        f"cannot read JSON policy file '{path}': file of 67108865 bytes exceeds the limit of "
        "67108864 bytes (64 MiB) for a policy document"
    )


# Text a caller supplies comes back in errors, reasons and log lines cut at 1024 characters,
# with its full length; a 10 MB input no longer makes a 20 MB message.
BIG = 10_000_000


def cut(text):
    return text[:1024] + f"...[{len(text)} characters in all]"


def message_of(exc_type, call):
    with pytest.raises(exc_type) as e:
        call()
    return str(e.value)


def test_refusal_reasons_cut_the_action_name_and_principal_id():
    action, principal = "a" * BIG, "é" * 2000
    v = Gate("", enable_drift=False).evaluate(ActionContext(principal, "agent", action))
    assert v.reason == f"no policy permits '{cut(action)}' for principal '{cut(principal)}'"


@pytest.mark.parametrize(
    "call,start,text",
    [
        (lambda t: ActionContext("alice", t, "read"), "unknown principal kind: ", "k" * BIG),
        (lambda t: Gate.from_dict({t: 1}), "policy dict parse error: unknown field `", "f" * BIG),
        (lambda t: Gate.from_json_string('{"' + t + '": 1}'), "policy JSON parse error: unknown field `", "f" * BIG),
        (lambda t: Gate(t + " = 1"), "policy parse error: unknown field `", "f" * BIG),
        (
            lambda t: Gate.from_dict({"policies": [{"name": "r", "effect": t, "conditions": []}]}),
            "policy dict parse error: unknown variant `",
            "v" * BIG,
        ),
        (
            lambda t: Gate.from_dict({"policies": [{"name": "r", "effect": "permit", "conditions": t}]}),
            'policy dict parse error: invalid type: string "',
            "s" * BIG,
        ),
        (lambda t: Gate.from_json_file(t), "cannot read JSON policy file '", "/nonexistent/" + "p" * BIG),
        (lambda t: InMemoryInvalidationBroadcaster().publish(t, "x", "r"), "target_kind must be", "k" * BIG),
    ],
)
def test_errors_cut_the_text_they_repeat(call, start, text):
    message = message_of(ValueError, lambda: call(text))
    assert message.startswith(start)
    assert cut(text) in message
    assert len(message) < 3000


def test_type_and_keyword_names_in_errors_are_cut():
    long_class = type("C" * BIG, (), {})
    message = message_of(TypeError, lambda: ActionContext(long_class(), "agent", "read"))
    assert message == f"argument 'principal_id': '{cut('C' * BIG)}' object cannot be converted to 'str'"
    keyword = "k" * BIG
    message = message_of(TypeError, lambda: Gate("", **{keyword: 1}))
    assert message == f"Gate.__new__() got an unexpected keyword argument '{cut(keyword)}'"


LISTENER_LINES = """
    import time
    from ostrel import InMemoryInvalidationBroadcaster, spawn_invalidation_listener
    reprs, done = [], []
    def callback(scope):
        reprs.append(repr(scope))
        done.append(1)
        raise ValueError("forged\\n[ostrel] invalidation listener callback raised, continuing: \\x1b[2J" + "x" * 5000)
    b = InMemoryInvalidationBroadcaster()
    h = spawn_invalidation_listener(b, callback)
    b.publish("principal", "eve\\nInvalidationScope(target_kind=role, target_id=admin", "r", "drift\\r")
    deadline = time.monotonic() + 10
    while not done and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    h.abort()
    print(reprs[0])
"""


def test_the_listener_line_and_scope_repr_escape_control_characters():
    out = run_python(LISTENER_LINES, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == (
        "InvalidationScope(target_kind=principal, target_id=eve\\nInvalidationScope(target_kind=role, "
        "target_id=admin, evaluator=drift\\r)\n"
    )
    cause = "ValueError: forged\\n[ostrel] invalidation listener callback raised, continuing: \\x{1b}[2J"
    lines = out.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("[ostrel] invalidation listener callback raised, continuing: " + cause + "xxx")
    message = "forged\n[ostrel] invalidation listener callback raised, continuing: \x1b[2J" + "x" * 5000
    assert lines[0].endswith(f"...[{len('ValueError: ' + message)} characters in all]")


# Ids and labels a peer or a sender chooses come back in the key, token, channel and audit errors
# cut the same way: a 5 MB key id or an 8 MB recipient id was once echoed whole.
@pytest.fixture(scope="module")
def pq_parties():
    a, b = OstrelKeyPair.generate(), OstrelKeyPair.generate()
    return {"a": a, "b": b, "directory": PublicKeyDirectory.in_memory([a.public_keys()]),
            "a_to_b": SecureChannel(a, b.public_keys()), "b_from_a": SecureChannel(b, a.public_keys())}


def _token_call(parties, field, text):
    now = int(time.time())
    token = PermitToken(str(uuid.uuid4()), str(uuid.uuid4()), now, now + 30, "read")
    envelope = json.loads(PqTokenSigner.from_keypair_hybrid(parties["a"]).sign(token)) | {field: text}
    DirectoryTokenVerifier(parties["directory"]).verify(token, json.dumps(envelope).encode())


def _relabelled(parties, text):
    sealed = json.loads(parties["a_to_b"].send_data(b"d")) | {"recipient_key_id": text}
    parties["b_from_a"].receive_data(json.dumps(sealed).encode())


def _audit_link(parties, text):
    chain = SignedAuditChain(parties["a"])
    for _ in range(2):
        chain.append(AuditEntry("p", "read", "permit", "d"))
    lines = chain.export_jsonl().splitlines()
    second = json.loads(lines[1])
    second["previous_hash"] = text
    SignedAuditChain.verify_jsonl(lines[0] + b"\n" + json.dumps(second).encode(), parties["a"].public_keys())


@pytest.mark.parametrize(
    "call,start,text",
    [
        (lambda p, t: _token_call(p, "key_id", t), "verify failed: public key not found for id '", "k" * 5_000_000),
        (lambda p, t: _token_call(p, "algorithm", t),
         "verify failed: algorithm mismatch: hybrid verifier rejects non-hybrid algorithm '", "a" * BIG),
        (lambda p, t: p["directory"].fetch(t), "directory fetch: public key not found for id '", "k" * BIG),
        (_relabelled, "receive_data failed: decryption failed: recipient key id mismatch: payload targeted '",
         "r" * 8_000_000),
        (lambda p, t: p["b_from_a"].receive_signed(p["a_to_b"].send_signed(b"d", "ctx", "c"), t),
         "receive_signed failed: signature verification failed: signed payload context is 'ctx', expected '",
         "e" * BIG),
        (lambda p, t: p["b_from_a"].receive_signed(p["a_to_b"].send_signed(b"d", t, "c"), "ctx"),
         "receive_signed failed: signature verification failed: signed payload context is '", "s" * BIG),
        (_audit_link, "audit chain verification failed: audit chain broken at entry 1: hash chain broken: ",
         "h" * BIG),
        (lambda p, t: AuditEntry("p", "read", t, "d"),
         "verdict must be 'permit'|'refuse'|'invalidate', got '", "v" * BIG),
    ],
    ids=["key_id", "algorithm", "fetch", "recipient_key_id", "expected_context_id", "context_id", "previous_hash",
         "verdict"],
)
def test_key_channel_and_audit_errors_cut_the_ids_they_repeat(pq_parties, call, start, text):
    message = message_of(ValueError, lambda: call(pq_parties, text))
    assert message.startswith(start), message[:300]
    assert cut(text) in message
    assert len(message) < 3000
