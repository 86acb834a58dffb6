"""A gate that records its own decisions in a signed audit log, and the read-only views of contexts
and verdicts a host needs to record by hand."""

import json
import logging
import threading
import uuid

import pytest

import ostrel
from ostrel import ActionContext, Gate, ManagedAuditChain, SignedAuditChain

POLICY = """
[[policy]]
name = "reads"
effect = "permit"
conditions = [{ action = "tickets.read" }]

[[policy]]
name = "no-deletes"
effect = "refuse"
conditions = [{ action = "tickets.delete" }]
"""
SESSION = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def entries(log):
    """The AuditEntry records of a JSONL log, as dicts."""
    return [json.loads(bytes(json.loads(line)["signed_payload"]["data"])) for line in log.splitlines()]


def ctx(action="tickets.read", **kwargs):
    return ActionContext("agent-7", "agent", action, resource="tickets/9", session_id=SESSION, **kwargs)


CONSTRUCTORS = {
    "toml": lambda chain, **kw: Gate(POLICY, audit=chain, **kw),
    "json": lambda chain, **kw: Gate.from_json_string(
        '{"policies": [{"name": "reads", "effect": "permit", "conditions": [{"action": "tickets.read"}]}]}',
        audit=chain, **kw),
    "dict": lambda chain, **kw: Gate.from_dict(
        {"policies": [{"name": "reads", "effect": "permit", "conditions": [{"action": "tickets.read"}]}]},
        audit=chain, **kw),
}


class TestRecordedDecisions:
    def test_each_verdict_is_recorded_once_with_the_real_evaluation_id_and_the_log_verifies(self, keypair, keys):
        chain = SignedAuditChain(keypair)
        gate = Gate(POLICY, audit=chain)
        moved = ctx(ip="10.0.0.2", origin_ip="10.0.0.1")
        contexts = [ctx(ip="10.0.0.1"), ctx("tickets.delete"), ctx("crm.export"), moved]
        verdicts = [gate.evaluate(c) for c in contexts]
        assert [v.kind for v in verdicts] == ["permit", "refuse", "refuse", "invalidate"]
        assert [v.evaluation_id for v in verdicts] == [c.evaluation_id for c in contexts]
        assert len(chain) == 4
        log = chain.export_jsonl()
        assert SignedAuditChain.verify_jsonl(log, keys) == 4
        got = entries(log)
        for e, c in zip(got, contexts):
            assert (e["evaluation_id"], e["principal_id"], e["action_name"], e["resource"], e["session_id"]) == (
                c.evaluation_id, "agent-7", c.action_name, "tickets/9", SESSION)
            assert uuid.UUID(e["id"]).version == 4 and e["context_snapshot"] is None
        assert [(e["verdict"], e["decided_by"], e["verdict_detail"]) for e in got] == [
            ("permit", "gate", f"token {verdicts[0].token_id}"),
            ("refuse", "policy", "[POLICY_DENIED] policy: denied by policy 'no-deletes'"),
            ("refuse", "policy", "[NO_POLICY_MATCH] policy: no policy permits 'crm.export' for principal 'agent-7'"),
            ("invalidate", "drift", f"invalidate Session({SESSION}) by drift: IP changed mid-session: "
                                    "10.0.0.1 → 10.0.0.2"),
        ]
        assert [e["ip"] for e in got] == ["10.0.0.1", None, None, "10.0.0.2"]

    @pytest.mark.parametrize("constructor", sorted(CONSTRUCTORS))
    def test_every_constructor_takes_audit(self, keypair, constructor):
        chain = SignedAuditChain(keypair, hybrid=False)
        gate = CONSTRUCTORS[constructor](chain, enable_drift=False)
        c = ctx()
        assert gate.evaluate(c).is_permit
        assert [e["evaluation_id"] for e in entries(chain.export_jsonl())] == [c.evaluation_id]

    def test_from_json_file_takes_audit(self, keypair, tmp_path):
        path = tmp_path / "policy.json"
        path.write_text('{"policies": [{"name": "all", "effect": "permit", "conditions": []}]}', encoding="utf-8")
        chain = SignedAuditChain(keypair, hybrid=False)
        Gate.from_json_file(str(path), audit=chain).evaluate(ctx())
        assert len(chain) == 1

    @pytest.mark.parametrize("audit", ["chain", 1, object()])
    def test_audit_must_be_a_chain(self, audit):
        with pytest.raises(TypeError, match="^argument 'audit': "):
            Gate(POLICY, audit=audit)

    def test_without_audit_nothing_is_recorded(self, keypair):
        chain = SignedAuditChain(keypair)
        Gate(POLICY).evaluate(ctx())
        Gate(POLICY, audit=None).evaluate(ctx())
        assert len(chain) == 0

    def test_observe_only_records_the_outcome_it_observed(self, keypair, keys):
        chain = SignedAuditChain(keypair)
        gate = Gate(POLICY, observe_only=True, audit=chain)
        refused, permitted = gate.evaluate(ctx("tickets.delete")), gate.evaluate(ctx())
        assert refused.is_permit and permitted.is_permit
        got = entries(chain.export_jsonl())
        assert [(e["verdict"], e["decided_by"], e["verdict_detail"]) for e in got] == [
            ("refuse", "policy", "observe-only: [POLICY_DENIED] policy: denied by policy 'no-deletes'"),
            ("permit", "gate", f"observe-only: token {permitted.token_id}"),
        ]
        assert SignedAuditChain.verify_jsonl(chain.export_jsonl(), keys) == 2

    def test_a_managed_chain_writes_the_decisions_to_its_file(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        chain = ManagedAuditChain(keypair, str(path), min_retained=0)
        gate = Gate(POLICY, audit=chain)
        contexts = [ctx(), ctx("tickets.delete"), ctx()]
        for c in contexts:
            gate.evaluate(c)
        assert chain.drain() == 3
        log = path.read_bytes()
        assert SignedAuditChain.verify_jsonl(log, keys) == 3
        assert [e["evaluation_id"] for e in entries(log)] == [c.evaluation_id for c in contexts]

    def test_the_gate_keeps_its_chain_and_its_release_writes_what_is_left(self, keypair, keys, tmp_path):
        path = tmp_path / "audit.jsonl"
        gate = Gate(POLICY, audit=ManagedAuditChain(keypair, str(path)))
        for _ in range(5):
            gate.evaluate(ctx())
        assert not path.exists()
        del gate
        assert SignedAuditChain.verify_jsonl(path.read_bytes(), keys) == 5


class TestFailureToRecord:
    @staticmethod
    def rejecting_chain(keypair, tmp_path):
        """A chain whose file cannot be written and that rejects appends once one entry is held."""
        chain = ManagedAuditChain(keypair, str(tmp_path / "missing" / "audit.jsonl"), max_entries=0,
                                  min_retained=0, on_sink_failure="reject", flush_interval_secs=3600.0)
        return chain

    def test_a_normal_gate_refuses_what_it_cannot_record(self, keypair, tmp_path):
        chain = self.rejecting_chain(keypair, tmp_path)
        gate = Gate(POLICY, audit=chain)
        assert gate.evaluate(ctx()).is_permit  # recorded: the sink has not failed yet
        with pytest.raises(RuntimeError):
            chain.flush()
        for c in (ctx(), ctx("tickets.delete")):
            v = gate.evaluate(c)
            assert (v.kind, v.evaluator, v.code, v.evaluation_id) == ("refuse", "gate", "IDENTITY_FAILED",
                                                                      c.evaluation_id)
            assert v.reason == ("decision could not be recorded: audit error: serialization error: audit sink "
                                "unavailable and buffer over threshold; append rejected (backpressure)")
        assert len(chain) == 1
        # Once the file can be written again, decisions are recorded and permitted again.
        (tmp_path / "missing").mkdir()
        chain.drain()
        assert gate.evaluate(ctx()).is_permit
        assert len(chain) == 2

    def test_an_observe_only_gate_permits_and_logs_an_error(self, keypair, tmp_path):
        records = []

        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)

        handler, logger = Keep(level=1), logging.getLogger("ostrel_core.gate")
        logger.addHandler(handler)
        ostrel.install_logging()
        try:
            chain = ManagedAuditChain(keypair, str(tmp_path / "a.jsonl"), buffer_ceiling=1)
            gate = Gate(POLICY, observe_only=True, audit=chain)
            gate.evaluate(ctx())
            c = ctx("tickets.delete")
            v = gate.evaluate(c)
        finally:
            ostrel.remove_logging()
            logger.removeHandler(handler)
        assert v.is_permit and v.signature is None
        assert len(chain) == 1
        failed = [r for r in records if r.getMessage() == "observe-only: decision recording failed, action permitted"]
        assert len(failed) == 1
        assert failed[0].levelno == logging.ERROR
        assert failed[0].evaluation_id == c.evaluation_id
        assert failed[0].error == ("audit error: serialization error: audit buffer ceiling 1 reached (sink not "
                                   "draining); append rejected")


def test_threads_sharing_an_audited_gate_record_every_decision_in_one_chain(keypair, keys):
    chain = SignedAuditChain(keypair)
    gate = Gate(POLICY, audit=chain)
    ids, lock = [], threading.Lock()

    def work():
        for _ in range(10):
            c = ctx()
            assert gate.evaluate(c).is_permit
            with lock:
                ids.append(c.evaluation_id)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log = chain.export_jsonl()
    assert SignedAuditChain.verify_jsonl(log, keys) == 40
    assert sorted(e["evaluation_id"] for e in entries(log)) == sorted(ids)


class TestReadOnlyViews:
    def test_action_context_properties(self):
        c = ActionContext("agent-7", "agent", "payments.refund", roles=["support", "support"],
                          resource="orders/1", params={"amount": 40, "bad": float("nan")}, ip="10.0.0.7",
                          session_id=SESSION.upper())
        c.with_param("queue", "billing")
        assert (c.principal_id, c.action_name, c.resource, c.session_id, c.ip) == (
            "agent-7", "payments.refund", "orders/1", SESSION, "10.0.0.7")
        assert c.roles == ["support", "support"]
        assert c.params == {"amount": 40.0, "bad": None, "queue": "billing"}
        assert uuid.UUID(c.evaluation_id).version == 4
        # Copies: changing what was handed out changes nothing in the context.
        c.roles.append("admin")
        c.params["amount"] = 1.0
        assert c.roles == ["support", "support"] and c.params["amount"] == 40.0
        bare = ActionContext("a", "user", "x", ip="not an address")
        assert (bare.resource, bare.ip, bare.roles, bare.params) == (None, None, [], {})
        assert bare.evaluation_id != c.evaluation_id
        for name in ("principal_id", "roles", "action_name", "resource", "params", "session_id", "evaluation_id",
                     "ip"):
            with pytest.raises(AttributeError):
                setattr(c, name, None)

    def test_every_verdict_carries_the_evaluation_id(self):
        gate = Gate(POLICY)
        for c in (ctx(), ctx("tickets.delete"), ctx(ip="10.0.0.2", origin_ip="10.0.0.1")):
            v = gate.evaluate(c)
            assert v.evaluation_id == c.evaluation_id
            assert v.evaluation_id == gate.evaluate(c).evaluation_id
        permit = gate.evaluate(ctx())
        assert permit.evaluation_id == permit.permit_token.evaluation_id
        with pytest.raises(AttributeError):
            permit.evaluation_id = SESSION
