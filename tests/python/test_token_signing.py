"""Signed permit tokens end to end: PqTokenSigner, the gate's token_signer, PublicKeyDirectory and
DirectoryTokenVerifier, with cross-checks against the `cryptography` package."""

import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

from ostrel import (
    ActionContext,
    DirectoryTokenVerifier,
    Gate,
    OstrelKeyPair,
    PermitToken,
    PqTokenSigner,
    PublicKeyBundle,
    PublicKeyDirectory,
)

from conftest import error_of

PERMIT_ALL = """
[[policy]]
name = "all"
effect = "permit"
conditions = []
"""


@pytest.fixture(scope="module")
def other():
    return OstrelKeyPair.generate()


def secrets_of(kp):
    return json.loads(kp.to_secret_bytes()[5:])


def fresh_token(action="transfer"):
    now = int(time.time())
    return PermitToken(str(uuid.uuid4()), str(uuid.uuid4()), now, now + 30, action)


def envelope(sig):
    return json.loads(sig)


def reenvelope(record):
    return json.dumps(record, separators=(",", ":")).encode()


class TestSigner:
    def test_constructors_and_properties(self, keypair):
        s = secrets_of(keypair)
        b = keypair.public_keys()
        pq = PqTokenSigner.pq_only(bytes(s["ml_dsa_signing_key"]), b.ml_dsa_verifying_key, "k1")
        hy = PqTokenSigner.hybrid(s["ml_dsa_signing_key"], list(b.ml_dsa_verifying_key), s["ed25519_signing_key"],
                                  b.ed25519_verifying_key, "k2")
        assert (pq.key_id, pq.is_hybrid, hy.key_id, hy.is_hybrid) == ("k1", False, "k2", True)
        assert PqTokenSigner.from_keypair_hybrid(keypair).key_id == keypair.id
        assert PqTokenSigner.from_keypair_pq_only(keypair, key_id="x").key_id == "x"
        assert PqTokenSigner.from_keypair_pq_only(keypair, None).is_hybrid is False
        g = PqTokenSigner.generate_hybrid()
        assert g.key_id.startswith("ostrel-key-") and g.is_hybrid
        assert PqTokenSigner.generate_pq_only("mine").key_id == "mine"
        t = fresh_token()
        # Raw keys and the keypair give the same signer.
        assert hy.sign(t) == PqTokenSigner.from_keypair_hybrid(keypair, "k2").sign(t)
        assert PqTokenSigner.pq_only.__text_signature__ == "($cls, ml_dsa_signing_key, ml_dsa_verifying_key, key_id)"
        assert PqTokenSigner.generate_hybrid.__text_signature__ == "($cls, key_id=None)"
        assert PqTokenSigner.verify.__text_signature__ == "($self, token, signature)"
        assert PqTokenSigner.__module__ == "builtins"
        assert error_of(TypeError, PqTokenSigner) == "No constructor defined for PqTokenSigner"

    def test_envelopes(self, keypair):
        t = fresh_token()
        pq_sig = PqTokenSigner.from_keypair_pq_only(keypair).sign(t)
        assert list(envelope(pq_sig)) == ["key_id", "algorithm", "ml_dsa_signature"]
        assert envelope(pq_sig)["algorithm"] == "ml-dsa-65"
        hy = PqTokenSigner.from_keypair_hybrid(keypair)
        hy_sig = hy.sign(t)
        assert list(envelope(hy_sig)) == ["key_id", "algorithm", "ml_dsa_signature", "ed25519_signature"]
        assert envelope(hy_sig)["algorithm"] == "ml-dsa-65+ed25519"
        assert len(envelope(hy_sig)["ml_dsa_signature"]) == 3309
        assert hy.sign(t) == hy_sig  # deterministic
        assert b" " not in hy_sig

    def test_verify(self, keypair):
        hy = PqTokenSigner.from_keypair_hybrid(keypair)
        pq = PqTokenSigner.from_keypair_pq_only(keypair)
        t = fresh_token()
        sig = hy.sign(t)
        assert hy.verify(t, sig) is None
        assert hy.verify(t, list(sig)) is None
        other_id = envelope(sig) | {"key_id": "someone-else"}
        assert hy.verify(t, reenvelope(other_id)) is None
        assert error_of(ValueError, lambda: hy.verify(t, pq.sign(t))) == (
            "verify failed: serialization error: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'")
        assert error_of(ValueError, lambda: pq.verify(t, sig)) == (
            "verify failed: serialization error: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'")
        tampered = PermitToken(t.token_id, t.evaluation_id, t.issued_at, t.expires_at, "transfer!", sig)
        assert error_of(ValueError, lambda: hy.verify(tampered, sig)).startswith(
            "verify failed: serialization error: signature verification failed: ML-DSA-65: ")
        assert error_of(ValueError, lambda: hy.verify(t, b"not json")).startswith(
            "verify failed: serialization error: token envelope parse: ")
        stripped = envelope(sig)
        del stripped["ed25519_signature"]
        assert error_of(ValueError, lambda: hy.verify(t, reenvelope(stripped))) == (
            "verify failed: serialization error: hybrid envelope missing Ed25519 signature")
        assert error_of(TypeError, lambda: hy.verify(t, sig.decode())).startswith("argument 'signature': ")
        assert error_of(TypeError, lambda: hy.sign("token")).startswith("argument 'token': ")

    def test_wrong_key_lengths_fail_on_use(self, keypair):
        s = secrets_of(keypair)
        b = keypair.public_keys()
        bad = PqTokenSigner.pq_only(bytes(31), b.ml_dsa_verifying_key, "k")  # accepted when built
        assert error_of(RuntimeError, lambda: bad.sign(fresh_token())) == (
            "sign failed: serialization error: key generation failed: ML-DSA seed must be 32 bytes, got 31")
        short_vk = PqTokenSigner.hybrid(s["ml_dsa_signing_key"], b.ml_dsa_verifying_key[:-1], s["ed25519_signing_key"],
                                        b.ed25519_verifying_key, "k")
        t = fresh_token()
        assert error_of(ValueError, lambda: short_vk.verify(t, short_vk.sign(t))) == (
            "verify failed: serialization error: key generation failed: invalid ML-DSA VK bytes: "
            "could not convert slice to array")


class TestGate:
    def test_permits_come_back_signed(self, keypair):
        signer = PqTokenSigner.from_keypair_hybrid(keypair)
        gate = Gate(PERMIT_ALL, token_signer=signer)
        v = gate.evaluate(ActionContext("alice", "agent", "transfer"))
        assert v.is_permit
        token = v.permit_token
        assert token.signature == v.signature is not None
        assert repr(token).endswith("signed=true)")
        assert signer.verify(token, v.signature) is None
        # The same signer serves several gates.
        assert Gate.from_json_string('{"policies": []}', token_signer=signer) is not None

    def test_observe_only_permits_stay_unsigned(self, keypair):
        gate = Gate("", observe_only=True, token_signer=PqTokenSigner.from_keypair_hybrid(keypair))
        v = gate.evaluate(ActionContext("alice", "agent", "transfer"))
        assert v.is_permit and v.signature is None and v.permit_token.signature is None

    def test_a_signer_that_fails_makes_the_gate_refuse(self, keypair):
        b = keypair.public_keys()
        broken = PqTokenSigner.pq_only(bytes(16), b.ml_dsa_verifying_key, keypair.id)
        v = Gate(PERMIT_ALL, token_signer=broken).evaluate(ActionContext("alice", "agent", "transfer"))
        assert v.is_refuse
        assert (v.evaluator, v.code) == ("gate", "IDENTITY_FAILED")
        assert v.reason == ("token signing failed: serialization error: key generation failed: "
                            "ML-DSA seed must be 32 bytes, got 16")

    def test_wrong_signer_type(self, keypair):
        assert error_of(TypeError, lambda: Gate(PERMIT_ALL, token_signer=keypair)) == (
            "argument 'token_signer': 'OstrelKeyPair' object cannot be converted to 'PqTokenSigner'")


class TestDirectory:
    def test_in_memory(self, keypair, other):
        d = PublicKeyDirectory.in_memory()
        assert (len(d), d.length, d.is_empty, repr(d)) == (0, 0, True, "PublicKeyDirectory(kind=in_memory, length=0)")
        assert error_of(ValueError, lambda: d.fetch("nobody")) == (
            "directory fetch: public key not found for id 'nobody'")
        d.insert(keypair.public_keys())
        d.insert(keypair.public_keys())
        assert len(d) == 1 and d.fetch(keypair.id).to_json() == keypair.public_keys().to_json()
        assert d.remove("absent") is False
        assert d.remove(keypair.id) is True
        assert PublicKeyDirectory.in_memory([keypair.public_keys(), other.public_keys()]).length == 2
        d.reload()  # nothing to do in memory
        assert error_of(TypeError, lambda: PublicKeyDirectory.in_memory([keypair])).startswith("argument 'bundles': ")

    def test_unsigned_file(self, keypair, other, tmp_path):
        path = tmp_path / "dir.json"
        missing = str(path)
        assert error_of(ValueError, lambda: PublicKeyDirectory.from_file(missing)).startswith(
            f'directory load: public key directory unavailable: read "{missing}": No such file')
        first, second = keypair.public_keys(), other.public_keys()
        path.write_bytes(PublicKeyDirectory.build_unsigned_manifest([first, second]))
        d = PublicKeyDirectory.from_file(str(path))
        assert repr(d) == "PublicKeyDirectory(kind=file, length=2)"
        assert error_of(ValueError, lambda: d.insert(first)) == "insert only supported on in-memory directories"
        assert error_of(ValueError, lambda: d.remove(first.id)) == "remove only supported on in-memory directories"
        path.write_bytes(b"garbage")
        assert error_of(ValueError, d.reload).startswith("directory reload: public key directory corrupt: bundles: ")
        assert d.fetch(other.id).id == other.id
        path.write_bytes(PublicKeyDirectory.build_unsigned_manifest([first]))
        d.reload()
        assert len(d) == 1

        # Two bundles with one id: the later one is served.
        later = json.loads(second.to_json()) | {"id": first.id}
        path.write_text(json.dumps([json.loads(first.to_json()), later]))
        d.reload()
        assert d.fetch(first.id).ml_dsa_verifying_key == second.ml_dsa_verifying_key

    def test_signed_file(self, keypair, other, tmp_path):
        path = tmp_path / "manifest.json"
        bundles = [keypair.public_keys(), other.public_keys()]
        manifest = keypair.build_signed_manifest(bundles)
        s = secrets_of(keypair)
        assert manifest == PublicKeyDirectory.build_signed_manifest(bundles, s["ml_dsa_signing_key"])
        assert list(json.loads(manifest)) == ["bundles_json", "signature"]
        path.write_bytes(manifest)
        root = keypair.public_keys().ml_dsa_verifying_key
        d = PublicKeyDirectory.from_signed_file(str(path), root)
        assert len(d) == 2

        invalid = "directory load: public key directory: root signature invalid"
        assert error_of(ValueError, lambda: PublicKeyDirectory.from_signed_file(
            str(path), other.public_keys().ml_dsa_verifying_key)) == invalid
        record = json.loads(manifest)
        for edit in (lambda r: r | {"bundles_json": r["bundles_json"] + " "},
                     lambda r: r | {"signature": r["signature"][:-1]}):
            path.write_text(json.dumps(edit(record)))
            assert error_of(ValueError, lambda: PublicKeyDirectory.from_signed_file(str(path), root)) == invalid
        path.write_bytes(manifest)
        assert error_of(ValueError, lambda: PublicKeyDirectory.from_signed_file(str(path), root[:-1])) == (
            "directory load: public key directory corrupt: root VK: key generation failed: invalid ML-DSA VK "
            "bytes: could not convert slice to array")
        path.write_text(json.dumps(edit(record)))
        assert error_of(ValueError, d.reload) == "directory reload: public key directory: root signature invalid"
        assert len(d) == 2

        assert error_of(RuntimeError, lambda: PublicKeyDirectory.build_signed_manifest(bundles, bytes(31))) == (
            "build manifest: key generation failed: ML-DSA seed must be 32 bytes, got 31")
        assert PublicKeyDirectory.build_signed_manifest.__text_signature__ == "(bundles, ml_dsa_signing_key)"


class TestDirectoryTokenVerifier:
    def test_verifies_and_guards_downgrades(self, keypair, other):
        d = PublicKeyDirectory.in_memory([keypair.public_keys(), other.public_keys()])
        hybrid, pq_only = DirectoryTokenVerifier(d), DirectoryTokenVerifier(d, hybrid=False)
        assert DirectoryTokenVerifier.__text_signature__ == "(directory, hybrid=True)"
        t = fresh_token()
        hy_sig = PqTokenSigner.from_keypair_hybrid(keypair).sign(t)
        pq_sig = PqTokenSigner.from_keypair_pq_only(keypair).sign(t)
        assert hybrid.verify(t, hy_sig) is None
        assert pq_only.verify(t, pq_sig) is None
        assert error_of(ValueError, lambda: hybrid.verify(t, pq_sig)) == (
            "verify failed: algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'")
        assert error_of(ValueError, lambda: pq_only.verify(t, hy_sig)) == (
            "verify failed: algorithm mismatch: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'")
        stripped = envelope(hy_sig)
        del stripped["ed25519_signature"]
        assert error_of(ValueError, lambda: hybrid.verify(t, reenvelope(stripped))) == (
            "verify failed: signature verification failed: hybrid envelope missing Ed25519 signature")
        assert error_of(ValueError, lambda: hybrid.verify(t, reenvelope(stripped | {"algorithm": "ml-dsa-65"}))) == (
            "verify failed: algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'")
        assert error_of(ValueError, lambda: hybrid.verify(t, reenvelope(envelope(hy_sig) | {"key_id": "nobody"}))) == (
            "verify failed: public key not found for id 'nobody'")
        assert error_of(ValueError, lambda: hybrid.verify(t, reenvelope(envelope(hy_sig) | {"key_id": other.id}))
                        ).startswith("verify failed: signature verification failed: ML-DSA-65: ")
        assert error_of(ValueError, lambda: hybrid.verify(t, b"[")).startswith("verify failed: token envelope parse: ")

        # The verifier sees the directory's later changes.
        d.remove(keypair.id)
        assert error_of(ValueError, lambda: hybrid.verify(t, hy_sig)) == (
            f"verify failed: public key not found for id '{keypair.id}'")

    @pytest.mark.parametrize("field", ["token_id", "evaluation_id", "issued_at", "expires_at", "action_name"])
    def test_every_signed_field(self, keypair, field):
        verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([keypair.public_keys()]))
        t = fresh_token()
        sig = PqTokenSigner.from_keypair_hybrid(keypair).sign(t)
        fields = dict(token_id=t.token_id, evaluation_id=t.evaluation_id, issued_at=t.issued_at,
                      expires_at=t.expires_at, action_name=t.action_name)
        fields[field] = {"token_id": str(uuid.uuid4()), "evaluation_id": str(uuid.uuid4()),
                         "issued_at": t.issued_at - 1, "expires_at": t.expires_at + 1,
                         "action_name": "transfer2"}[field]
        assert error_of(ValueError, lambda: verifier.verify(PermitToken(**fields), sig)).startswith(
            "verify failed: signature verification failed: ML-DSA-65: ")

    def test_bundle_expiry(self):
        kp = OstrelKeyPair.generate_with_expiry(-1)
        verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([kp.public_keys()]))
        t = fresh_token()
        sig = PqTokenSigner.from_keypair_hybrid(kp).sign(t)
        text = error_of(ValueError, lambda: verifier.verify(t, sig))
        assert text.startswith(f"verify failed: keypair expired: bundle '{kp.id}' expired at ")
        assert text.endswith(" UTC")
        assert verifier.verify(t, sig, enforce_expiry=False) is None
        with pytest.raises(TypeError):
            verifier.verify(t, sig, False)  # keyword-only

    def test_token_expiry(self, keypair):
        verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([keypair.public_keys()]))
        signer = PqTokenSigner.from_keypair_hybrid(keypair)
        old = PermitToken(str(uuid.uuid4()), str(uuid.uuid4()), 1735786985, 1735787015, "transfer")
        sig = signer.sign(old)
        assert signer.verify(old, sig) is None  # a pure signature check
        assert error_of(ValueError, lambda: verifier.verify(old, sig)) == (
            f"verify failed: permit token expired: token '{old.token_id}' expired at 2025-01-02 03:03:35 UTC")
        assert verifier.verify(old, sig, enforce_expiry=False) is None


class TestCrossCheck:
    def test_keys_derive_as_cryptography_derives_them(self, keypair):
        s = secrets_of(keypair)
        b = keypair.public_keys()
        assert mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(s["ml_dsa_signing_key"])).public_key(
        ).public_bytes_raw() == b.ml_dsa_verifying_key
        assert ed25519.Ed25519PrivateKey.from_private_bytes(bytes(s["ed25519_signing_key"])).public_key(
        ).public_bytes_raw() == b.ed25519_verifying_key

    def test_our_signatures_verify_there(self, keypair):
        b = keypair.public_keys()
        for action in ("transfer", "", "ünïcode ✓"):
            t = fresh_token(action)
            e = envelope(PqTokenSigner.from_keypair_hybrid(keypair).sign(t))
            message = t.canonical_bytes()
            mldsa.MLDSA65PublicKey.from_public_bytes(b.ml_dsa_verifying_key).verify(bytes(e["ml_dsa_signature"]), message)
            ed25519.Ed25519PublicKey.from_public_bytes(b.ed25519_verifying_key).verify(
                bytes(e["ed25519_signature"]), message)
            with pytest.raises(InvalidSignature):
                mldsa.MLDSA65PublicKey.from_public_bytes(b.ml_dsa_verifying_key).verify(
                    bytes(e["ml_dsa_signature"]), message + b"x")

    def test_their_signatures_verify_here(self, keypair):
        s = secrets_of(keypair)
        t = fresh_token()
        message = t.canonical_bytes()
        ml = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(s["ml_dsa_signing_key"])).sign(message)  # hedged
        ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(s["ed25519_signing_key"])).sign(message)
        sig = reenvelope({"key_id": keypair.id, "algorithm": "ml-dsa-65+ed25519", "ml_dsa_signature": list(ml),
                          "ed25519_signature": list(ed)})
        assert PqTokenSigner.from_keypair_hybrid(keypair).verify(t, sig) is None
        assert DirectoryTokenVerifier(PublicKeyDirectory.in_memory([keypair.public_keys()])).verify(t, sig) is None
        # A foreign signer's signatures under its own bundle, with cryptography's fresh keys.
        ml_key = mldsa.MLDSA65PrivateKey.generate()
        ed_key = ed25519.Ed25519PrivateKey.generate()
        foreign = json.loads(keypair.public_keys().to_json()) | {
            "id": "foreign", "ml_dsa_verifying_key": list(ml_key.public_key().public_bytes_raw()),
            "ed25519_verifying_key": list(ed_key.public_key().public_bytes_raw())}
        d = PublicKeyDirectory.in_memory([PublicKeyBundle.from_json(json.dumps(foreign))])
        sig = reenvelope({"key_id": "foreign", "algorithm": "ml-dsa-65+ed25519",
                          "ml_dsa_signature": list(ml_key.sign(message)), "ed25519_signature": list(ed_key.sign(message))})
        assert DirectoryTokenVerifier(d).verify(t, sig) is None


def test_token_signed_in_one_process_verifies_in_another(keypair, other, tmp_path):
    """The gate signs in a child process; this process verifies through a root-signed manifest file."""
    root = OstrelKeyPair.generate()
    key_file = tmp_path / "signer.otsk"
    keypair.save_to_file(str(key_file))
    manifest = tmp_path / "directory.json"
    manifest.write_bytes(root.build_signed_manifest([keypair.public_keys(), other.public_keys()]))
    child = textwrap.dedent(f"""
        import json, sys
        from ostrel import ActionContext, Gate, OstrelKeyPair, PqTokenSigner
        signer = PqTokenSigner.from_keypair_hybrid(OstrelKeyPair.load_from_file({str(key_file)!r}))
        v = Gate({PERMIT_ALL!r}, token_signer=signer).evaluate(ActionContext("alice", "agent", "transfer"))
        t = v.permit_token
        print(json.dumps(dict(token_id=t.token_id, evaluation_id=t.evaluation_id, issued_at=t.issued_at,
                              expires_at=t.expires_at, action_name=t.action_name, signature=list(v.signature))))
    """)
    r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    wire = json.loads(r.stdout)
    token = PermitToken(**wire)
    directory = PublicKeyDirectory.from_signed_file(str(manifest), root.public_keys().ml_dsa_verifying_key)
    assert DirectoryTokenVerifier(directory).verify(token, token.signature) is None
    forged = PermitToken(**(wire | {"action_name": "transfer_all"}))
    with pytest.raises(ValueError):
        DirectoryTokenVerifier(directory).verify(forged, forged.signature)


def test_signed_tokens_example_runs():
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "signed_tokens.py")
    r = subprocess.run([sys.executable, example], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert any(line.startswith("verified ") for line in lines), r.stdout
    assert any(line.startswith("refused    altered token: verify failed: signature verification failed: ")
               for line in lines), r.stdout
