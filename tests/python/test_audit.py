"""AuditEntry, SignedAuditChain and the checks of exported audit logs, as a host and an auditor use them."""

import json
import threading
import uuid

import pytest

from ostrel import AuditEntry, SignedAuditChain

UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


def entry(principal="alice", verdict="permit", **kwargs):
    return AuditEntry(principal, "transfer", verdict, "rule r1", **kwargs)


def chain_of(keypair, n, hybrid=True):
    chain = SignedAuditChain(keypair, hybrid)
    for i in range(n):
        chain.append(entry(f"user{i}"))
    return chain


@pytest.fixture(scope="module")
def hybrid_log(keypair):
    return chain_of(keypair, 8).export_jsonl()


@pytest.fixture(scope="module")
def pq_log(keypair):
    return chain_of(keypair, 8, hybrid=False).export_jsonl()


def lines(log):
    return log.split(b"\n")[:-1]


def join(parts):
    return b"".join(p + b"\n" for p in parts)


class TestAuditEntry:
    def test_properties_and_repr(self):
        e = AuditEntry("alice", "pay", "refuse", "no", resource="acct", decided_by="policy", ip="10.0.0.1",
                       evaluation_id=UUID.upper(), session_id=UUID.replace("-", ""))
        assert uuid.UUID(e.id).version == 4
        assert (e.principal_id, e.action_name, e.verdict) == ("alice", "pay", "refuse")
        assert repr(e) == "AuditEntry(principal=alice, action=pay, verdict=refuse)"
        assert entry().id != entry().id

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({"verdict": "Permit"}, "verdict must be 'permit'|'refuse'|'invalidate', got 'Permit'"),
            ({"verdict": "deny", "evaluation_id": "x"}, "verdict must be 'permit'|'refuse'|'invalidate', got 'deny'"),
            ({"evaluation_id": "x", "session_id": "y"}, "evaluation_id not a UUID: "),
            ({"session_id": "not-a-uuid"}, "session_id not a UUID: "),
        ],
    )
    def test_checks_in_order(self, kwargs, message):
        args = {"verdict": "permit"} | kwargs
        verdict = args.pop("verdict")
        with pytest.raises(ValueError) as err:
            AuditEntry("alice", "pay", verdict, "d", **args)
        assert str(err.value).startswith(message)

    def test_arguments_are_str(self):
        with pytest.raises(TypeError, match="argument 'verdict_detail'"):
            AuditEntry("a", "b", "permit", 1)
        with pytest.raises(AttributeError):
            entry().verdict = "refuse"


class TestSignedAuditChain:
    def test_new_chain(self, keypair, keys):
        chain = SignedAuditChain(keypair)
        assert (len(chain), chain.length, chain.is_empty) == (0, 0, True)
        assert chain.head_hash == chain.anchor_hash == "genesis"
        assert (chain.base_index, chain.resident_entries, chain.is_hybrid) == (0, 0, True)
        assert chain.export_jsonl() == b""
        chain.verify(keys)
        assert SignedAuditChain.verify_jsonl(b"", keys) == 0
        assert SignedAuditChain(keypair, hybrid=False).is_hybrid is False

    def test_append_links_entries(self, keypair, keys):
        chain = SignedAuditChain(keypair)
        e = entry(resource="acct/1")
        assert chain.append(e) == 1
        assert chain.append(e) == 2
        first, second = (json.loads(line) for line in lines(chain.export_jsonl()))
        assert list(first) == ["index", "previous_hash", "signed_payload", "entry_hash"]
        assert (first["index"], first["previous_hash"]) == (0, "genesis")
        assert (second["index"], second["previous_hash"]) == (1, first["entry_hash"])
        assert first["entry_hash"] != second["entry_hash"]
        assert chain.head_hash == second["entry_hash"]
        payload = first["signed_payload"]
        assert list(payload) == ["data", "ml_dsa_signature", "ed25519_signature", "key_id", "signed_at", "nonce"]
        assert len(payload["ed25519_signature"]) == 64
        assert payload["key_id"] == keypair.id
        record = json.loads(bytes(payload["data"]))
        assert list(record) == ["id", "evaluation_id", "timestamp", "principal_id", "action_name", "resource",
                                "verdict", "verdict_detail", "decided_by", "session_id", "ip", "context_snapshot"]
        assert record["id"] == e.id and record["resource"] == "acct/1" and record["context_snapshot"] is None
        assert record["timestamp"].endswith("Z")
        chain.verify(keys)

    def test_prune_and_entries_since(self, keypair, keys):
        chain = chain_of(keypair, 6, hybrid=False)
        full = chain.export_jsonl()
        assert chain.prune_before(0) == 0
        assert chain.prune_before(4) == 4
        assert chain.prune_before(4) == 0
        assert (chain.base_index, chain.resident_entries, len(chain)) == (4, 2, 6)
        assert chain.anchor_hash == json.loads(lines(full)[3])["entry_hash"]
        with pytest.raises(ValueError) as err:
            chain.verify(keys)
        assert str(err.value) == ("audit chain verification failed: audit chain broken at entry 0: full-chain "
                                  "verification expects the chain to start at index 0, got 4")
        with pytest.raises(ValueError) as err:
            chain.entries_since_jsonl(3)
        assert str(err.value) == ("entries_since failed: audit chain broken at entry 3: entries_since(3) requested "
                                  "an evicted index; base_index is 4")
        assert chain.entries_since_jsonl(5) == join(lines(full)[5:])
        assert chain.entries_since_jsonl(6) == b""
        stored = join(lines(full)[:4])
        assert SignedAuditChain.verify_jsonl_segments([stored, chain.export_jsonl()], keys) == 6
        assert SignedAuditChain.verify_jsonl(stored + chain.export_jsonl(), keys) == 6
        head = chain.head_hash
        assert chain.prune_before(106) == 2
        assert (chain.base_index, chain.anchor_hash, chain.head_hash) == (6, head, head)
        assert chain.append(entry()) == 7
        assert json.loads(chain.export_jsonl())["previous_hash"] == head
        with pytest.raises(OverflowError):
            chain.prune_before(-1)

    def test_threads_append_and_verify_at_once(self, keypair, keys):
        chain = SignedAuditChain(keypair)
        log = chain_of(keypair, 20).export_jsonl()
        counts = []

        def appender():
            for _ in range(10):
                chain.append(entry())

        def verifier():
            counts.append(SignedAuditChain.verify_jsonl(log, keys))

        threads = [threading.Thread(target=appender) for _ in range(3)] + [threading.Thread(target=verifier)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(chain) == 30 and counts == [20]
        assert [json.loads(line)["index"] for line in lines(chain.export_jsonl())] == list(range(30))
        chain.verify(keys)


class TestVerifyJsonl:
    def test_line_endings_and_blank_lines(self, keys, hybrid_log):
        assert SignedAuditChain.verify_jsonl(hybrid_log, keys) == 8
        assert SignedAuditChain.verify_jsonl(hybrid_log.replace(b"\n", b"\r\n\n  \n"), keys) == 8
        assert SignedAuditChain.verify_jsonl(hybrid_log, keys, hybrid=True) == 8

    def test_tampering(self, keypair, keys, hybrid_log, pq_log):
        ls = lines(hybrid_log)
        h2 = json.loads(ls[2])["entry_hash"]
        other = lines(chain_of(keypair, 8).export_jsonl())

        def replaced(i, line):
            return join(ls[:i] + [line] + ls[i + 1:])

        broken = "audit chain verification failed: audit chain broken at entry "
        cases = [
            (join(ls[:3] + [ls[4], ls[3]] + ls[5:]), broken + "3: expected index 3, got 4"),
            (join(ls[:3] + ls[4:]), broken + "3: expected index 3, got 4"),
            (replaced(3, ls[3].replace(h2.encode(), b"a" * 64)),
             broken + f"3: hash chain broken: expected '{h2}', got '{'a' * 64}'"),
            (replaced(3, ls[3].replace(b'{"data":[123,', b'{"data":[124,')),
             broken + "3: signature verification failed: signature verification failed: ML-DSA: "),
            (replaced(3, ls[3].replace(json.loads(ls[3])["entry_hash"].encode(), b"b" * 64)),
             broken + "3: entry hash mismatch"),
            (join(ls[1:]), broken + "0: full-chain verification expects the chain to start at index 0, got 1"),
            (replaced(3, other[3]), broken + f"3: hash chain broken: expected '{h2}', got '"),
            (replaced(3, lines(pq_log)[3]),
             "audit chain parse failed: audit chain broken at entry 3: chain mode inconsistent: started as hybrid, "
             "entry is pq-only (possible splice)"),
            (hybrid_log[:-40], "audit chain parse failed: serialization error: parse failed at entry #7: "),
        ]
        for log, message in cases:
            with pytest.raises(ValueError) as err:
                SignedAuditChain.verify_jsonl(log, keys)
            assert str(err.value).startswith(message), (message, str(err.value))

    def test_mode_of_the_caller_and_of_the_log(self, keys, hybrid_log, pq_log):
        with pytest.raises(ValueError) as err:
            SignedAuditChain.verify_jsonl(hybrid_log, keys, hybrid=False)
        assert str(err.value) == "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid"
        with pytest.raises(ValueError) as err:
            SignedAuditChain.verify_jsonl(pq_log, keys, True)
        assert str(err.value) == "audit chain mode mismatch: caller expected hybrid=true but chain is pq-only"
        assert SignedAuditChain.verify_jsonl(pq_log, keys) == 8
        spliced = join(lines(pq_log)[:2] + lines(hybrid_log)[2:])
        with pytest.raises(ValueError) as err:
            SignedAuditChain.verify_jsonl(spliced, keys)
        assert str(err.value) == ("audit chain parse failed: audit chain broken at entry 2: chain mode inconsistent: "
                                  "started as pq-only, entry is hybrid (possible splice)")

    def test_segments(self, keys, hybrid_log):
        ls = lines(hybrid_log)
        a, b, c = join(ls[:3]), join(ls[3:6]), join(ls[6:])
        assert SignedAuditChain.verify_jsonl_segments([a, b, c], keys) == 8
        assert SignedAuditChain.verify_jsonl_segments((b"", a, b"", b, c, b"\n"), keys) == 8
        assert SignedAuditChain.verify_jsonl_segments([], keys) == 0
        assert SignedAuditChain.verify_jsonl_segments([b"", b""], keys) == 0
        mismatch = "audit chain verification failed: audit chain broken at entry {}: segment boundary mismatch: " \
                   "expected next index {}, segment starts at {}"
        for segments, at in [([a, c], (3, 3, 6)), ([b, a, c], (0, 0, 3)), ([a, join(ls[2:])], (3, 3, 2))]:
            with pytest.raises(ValueError) as err:
                SignedAuditChain.verify_jsonl_segments(segments, keys)
            assert str(err.value) == mismatch.format(*at)
        with pytest.raises(ValueError) as err:
            SignedAuditChain.verify_jsonl_segments([a, b, c], keys, hybrid=False)
        assert str(err.value) == "audit chain mode mismatch: caller expected hybrid=false but chain is hybrid"

    def test_argument_types(self, keys, hybrid_log):
        with pytest.raises(TypeError, match="argument 'data'"):
            SignedAuditChain.verify_jsonl(bytearray(hybrid_log), keys)
        with pytest.raises(TypeError, match="argument 'segments'"):
            SignedAuditChain.verify_jsonl_segments([hybrid_log.decode()], keys)
        with pytest.raises(TypeError, match="argument 'segments'"):
            SignedAuditChain.verify_jsonl_segments("abc", keys)
        with pytest.raises(TypeError, match="argument 'public_keys'"):
            SignedAuditChain.verify_jsonl(hybrid_log, "keys")
        with pytest.raises(TypeError, match="argument 'hybrid'"):
            SignedAuditChain.verify_jsonl(hybrid_log, keys, 1)
        with pytest.raises(TypeError, match="argument 'keypair'"):
            SignedAuditChain(keys)
