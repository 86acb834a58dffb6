"""SecureChannel as two services use it: sealed and signed messages, replays, contexts, bad input,
and an independent construction with the cryptography package that must agree byte for byte."""

import datetime
import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa, mlkem, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from ostrel import OstrelKeyPair, PublicKeyBundle, SecureChannel

SALT = b"morvel-hx-seed-r4"
INFO = b"ostrel-pq-channel-key-v1"
PAYLOAD_KEYS = ["kem_ciphertext", "encrypted_data", "nonce", "auth_tag", "ephemeral_x25519_pk",
                "recipient_key_id", "payload_id"]


@pytest.fixture(scope="module")
def a_keys():
    return OstrelKeyPair.generate()


@pytest.fixture(scope="module")
def b_keys():
    return OstrelKeyPair.generate()


@pytest.fixture(scope="module")
def a(a_keys, b_keys):
    """A's end: sends to B."""
    return SecureChannel(a_keys, b_keys.public_keys())


@pytest.fixture
def b(a_keys, b_keys):
    """A fresh end for B, with an empty nonce window."""
    return SecureChannel(b_keys, a_keys.public_keys())


def error_of(exc_type, fn, *args):
    with pytest.raises(exc_type) as info:
        fn(*args)
    return str(info.value)


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def secret_record(kp):
    return json.loads(kp.to_secret_bytes()[5:])


def nonce_of(b, sealed):
    """The nonce of a signed message, read without recording it (receive_data has no state)."""
    return json.loads(b.receive_data(sealed))["signed_payload"]["nonce"]


def replay(nonce):
    return f"receive_signed failed: replay detected: nonce {nonce} already seen"


# The construction written independently with the cryptography package.

def derive_key(ikm):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=INFO).derive(ikm)


def open_independently(record, sealed):
    p = json.loads(sealed)
    assert list(p) == PAYLOAD_KEYS
    assert p["recipient_key_id"] == record["id"]
    dk = mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes(record["ml_kem_decapsulation_key"]))
    ikm = dk.decapsulate(bytes(p["kem_ciphertext"]))
    if p["ephemeral_x25519_pk"]:
        sk = x25519.X25519PrivateKey.from_private_bytes(bytes(record["x25519_secret_key"]))
        ikm += sk.exchange(x25519.X25519PublicKey.from_public_bytes(bytes(p["ephemeral_x25519_pk"])))
    aead = ChaCha20Poly1305(derive_key(ikm))
    return aead.decrypt(bytes(p["nonce"]), bytes(p["encrypted_data"]), p["recipient_key_id"].encode())


def seal_independently(bundle, plaintext, hybrid=True, **overrides):
    shared, ciphertext = mlkem.MLKEM768PublicKey.from_public_bytes(bundle.ml_kem_encapsulation_key).encapsulate()
    ikm, eph_pk = shared, b""
    if hybrid:
        eph = x25519.X25519PrivateKey.generate()
        ikm += eph.exchange(x25519.X25519PublicKey.from_public_bytes(bundle.x25519_public_key))
        eph_pk = eph.public_key().public_bytes_raw()
    nonce = os.urandom(12)
    data = ChaCha20Poly1305(derive_key(ikm)).encrypt(nonce, plaintext, bundle.id.encode())
    payload = {"kem_ciphertext": list(ciphertext), "encrypted_data": list(data), "nonce": list(nonce),
               "auth_tag": [], "ephemeral_x25519_pk": list(eph_pk), "recipient_key_id": bundle.id,
               "payload_id": "not examined"}
    payload.update(overrides)
    return compact(payload)


def signed_message(data, nonce, signed_at):
    return data + nonce.encode() + signed_at.removesuffix("Z").encode() + b"+00:00"


def sign_independently(record, data, context_id, correlation_id, with_ed25519=True):
    nonce = "0b6f3c5e-9d7a-4f1e-8c2b-" + os.urandom(6).hex()
    signed_at = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    message = signed_message(data, nonce, signed_at)
    sk = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(record["ml_dsa_signing_key"]))
    ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(record["ed25519_signing_key"]))
    return compact({
        "signed_payload": {
            "data": list(data), "ml_dsa_signature": list(sk.sign(message)),
            "ed25519_signature": list(ed.sign(message)) if with_ed25519 else None,
            "key_id": record["id"], "signed_at": signed_at, "nonce": nonce},
        "context_id": context_id, "correlation_id": correlation_id})


class TestSignedMessages:
    def test_accepted_once_then_a_replay(self, a, b):
        sealed = a.send_signed(b"permit?", "ctx", "c1")
        assert isinstance(sealed, bytes)
        assert b.receive_signed(sealed, "ctx") == b"permit?"
        assert error_of(ValueError, b.receive_signed, sealed, "ctx") == replay(nonce_of(b, sealed))

    def test_context_refused_after_the_nonce_is_recorded(self, a, b):
        sealed = a.send_signed(b"d", "ctx", "c1")
        assert error_of(ValueError, b.receive_signed, sealed, "other") == (
            "receive_signed failed: signature verification failed: signed payload context is 'ctx', "
            "expected 'other'")
        assert error_of(ValueError, b.receive_signed, sealed, "ctx") == replay(nonce_of(b, sealed))

    def test_each_channel_object_has_its_own_window(self, a, b, a_keys, b_keys):
        sealed = a.send_signed(b"d", "ctx", "c")
        other_b = SecureChannel(b_keys, a_keys.public_keys())
        assert b.receive_signed(sealed, "ctx") == b"d"
        assert other_b.receive_signed(sealed, "ctx") == b"d"

    def test_empty_and_unicode(self, a, b):
        assert b.receive_signed(a.send_signed(b"", "", ""), "") == b""
        assert b.receive_signed(a.send_signed(b"\x00\xff", "kontext \u00e9\U0001f512", "c"),
                                "kontext \u00e9\U0001f512") == b"\x00\xff"

    def test_flows_do_not_mix(self, a, b, b_keys):
        assert b.receive_data(a.send_data(b"raw")) == b"raw"
        assert error_of(ValueError, b.receive_signed, a.send_data(b"raw"), "ctx") == (
            "receive_signed failed: serialization error: unexpected character `r` at line 1 column 1")
        opened = json.loads(b.receive_data(a.send_signed(b"d", "ctx", "corr")))
        assert list(opened) == ["signed_payload", "context_id", "correlation_id"]
        assert (opened["context_id"], opened["correlation_id"]) == ("ctx", "corr")
        assert list(opened["signed_payload"]) == ["data", "ml_dsa_signature", "ed25519_signature", "key_id",
                                                  "signed_at", "nonce"]

    def test_sealed_for_someone_else(self, a, a_keys, b_keys):
        c_keys = OstrelKeyPair.generate()
        c = SecureChannel(c_keys, a_keys.public_keys())
        sealed = a.send_signed(b"d", "ctx", "c")
        message = (f"decryption failed: recipient key id mismatch: payload targeted '{b_keys.id}', "
                   f"decryptor holds '{c_keys.id}'")
        assert error_of(ValueError, c.receive_signed, sealed, "ctx") == "receive_signed failed: " + message
        assert error_of(ValueError, c.receive_data, sealed) == "receive_data failed: " + message

    def test_concurrent_deliveries_accept_once(self, a, b):
        for _ in range(3):
            sealed = a.send_signed(b"once", "ctx", "c")
            results = []
            barrier = threading.Barrier(8)

            def deliver():
                barrier.wait()
                try:
                    results.append(b.receive_signed(sealed, "ctx"))
                except ValueError as e:
                    results.append(str(e))

            threads = [threading.Thread(target=deliver) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert results.count(b"once") == 1
            assert results.count(replay(nonce_of(b, sealed))) == 7

    def test_threads_receive_their_own_messages(self, a, b):
        batches = [[a.send_signed(f"{t}-{i}".encode(), "ctx", "c") for i in range(10)] for t in range(4)]
        received = [[] for _ in batches]

        def drain(t):
            received[t] = [b.receive_signed(s, "ctx") for s in batches[t]]

        threads = [threading.Thread(target=drain, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert received == [[f"{t}-{i}".encode() for i in range(10)] for t in range(4)]


def runs_unlocked(call, attempts=10):
    """Whether another thread, already waiting for the interpreter lock, gets it while `call`
    runs. With a switch interval far longer than the call, it can only get it from a call that
    lets the lock go."""
    go, ran, ack, stop = (threading.Event() for _ in range(4))

    def waiter():
        while True:
            go.wait()
            go.clear()
            if stop.is_set():
                return
            ran.set()
            ack.set()

    previous = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    thread = threading.Thread(target=waiter)
    thread.start()
    try:
        # The waiter may not be scheduled in time for one short call; it is for some of them.
        for _ in range(attempts):
            ran.clear()
            ack.clear()
            go.set()
            call()
            seen = ran.is_set()
            ack.wait()
            if seen:
                return True
        return False
    finally:
        stop.set()
        go.set()
        thread.join()
        sys.setswitchinterval(previous)


class TestInterpreterLock:
    def test_other_threads_run_while_a_call_works(self, a, b):
        big = os.urandom(64 * 1024)
        sealed_data, sealed_signed = a.send_data(big), [a.send_signed(big, "ctx", "c") for _ in range(10)]
        assert runs_unlocked(lambda: a.send_data(big))
        assert runs_unlocked(lambda: a.send_signed(big, "ctx", "c"))
        assert runs_unlocked(lambda: b.receive_data(sealed_data))
        assert runs_unlocked(lambda: b.receive_signed(sealed_signed.pop(), "ctx"))

    def test_the_probe_sees_a_call_that_keeps_the_lock(self):
        numbers = [float(i % 977) for i in range(200_000)]
        assert not runs_unlocked(lambda: sorted(numbers), attempts=3)


class TestSurface:
    def test_repr_and_ids(self, a, a_keys, b_keys):
        assert (a.local_key_id, a.remote_key_id) == (a_keys.id, b_keys.id)
        assert repr(a) == f"SecureChannel(local={a_keys.id}, remote={b_keys.id})"

    def test_class_shape(self, a):
        assert SecureChannel.__module__ == "builtins"
        assert SecureChannel.__text_signature__ == "(local_keypair, remote_public_keys)"
        assert SecureChannel.send_signed.__text_signature__ == "($self, data, context_id, correlation_id)"
        assert SecureChannel.receive_signed.__text_signature__ == "($self, sealed, expected_context_id)"
        with pytest.raises(TypeError):
            type("Sub", (SecureChannel,), {})
        with pytest.raises(AttributeError):
            a.local_key_id = "x"
        with pytest.raises(AttributeError):
            a.anything = 1

    def test_argument_errors(self, a, a_keys, b_keys):
        bundle = b_keys.public_keys()
        assert error_of(TypeError, SecureChannel, bundle, bundle) == (
            "argument 'local_keypair': 'PublicKeyBundle' object cannot be converted to 'OstrelKeyPair'")
        assert error_of(TypeError, SecureChannel, a_keys, a_keys) == (
            "argument 'remote_public_keys': 'OstrelKeyPair' object cannot be converted to 'PublicKeyBundle'")
        assert error_of(TypeError, SecureChannel, a_keys) == (
            "SecureChannel.__new__() missing 1 required positional argument: 'remote_public_keys'")
        assert error_of(TypeError, a.send_data, "text") == (
            "argument 'data': 'str' object cannot be converted to 'PyBytes'")
        assert error_of(TypeError, a.send_signed, b"d", "ctx", None) == (
            "argument 'correlation_id': 'NoneType' object cannot be converted to 'str'")
        assert error_of(TypeError, a.receive_signed, b"{}") == (
            "SecureChannel.receive_signed() missing 1 required positional argument: 'expected_context_id'")
        assert error_of(TypeError, lambda: a.receive_data(sealed=b"", extra=1)) == (
            "SecureChannel.receive_data() got an unexpected keyword argument 'extra'")
        c = SecureChannel(local_keypair=a_keys, remote_public_keys=bundle)
        assert c.remote_key_id == b_keys.id

    def test_remote_expiry_is_not_examined(self, a_keys):
        expired = OstrelKeyPair.generate_with_expiry(-10)
        to_expired = SecureChannel(a_keys, expired.public_keys())
        back = SecureChannel(expired, a_keys.public_keys())
        assert back.receive_signed(to_expired.send_signed(b"d", "ctx", "c"), "ctx") == b"d"


class TestBadInput:
    def test_malformed_sealed_bytes(self, b):
        good = {k: [] for k in PAYLOAD_KEYS[:5]} | {"recipient_key_id": "r", "payload_id": "p"}
        cases = [
            (b"", "the document is empty"),
            (b"{", ""),
            (b"[]", "invalid"),
            (b"\xff", ""),
            (compact({k: v for k, v in good.items() if k != "auth_tag"}), "missing field `auth_tag`"),
            (compact({k: v for k, v in good.items() if k != "payload_id"}), "missing field `payload_id`"),
            (b'{"nonce":[],' + compact(good)[1:], "duplicate field `nonce`"),
            (compact(good | {"nonce": "AAEC"}), "invalid type: string \"AAEC\""),
            (compact(good | {"nonce": [256]}), "invalid value"),
            (compact(good | {"nonce": [1.0]}), "invalid type"),
            (compact(good | {"recipient_key_id": 5}), "invalid type: integer `5`"),
            (compact(good | {"kem_ciphertext": None}), "invalid type: null"),
            (compact(good) + b"x", "trailing characters"),
        ]
        for sealed, fragment in cases:
            for method, args in ((b.receive_data, ()), (b.receive_signed, ("ctx",))):
                message = error_of(ValueError, method, sealed, *args)
                assert message.startswith("sealed payload parse failed: "), (sealed, message)
                assert fragment in message, (sealed, message)

    def test_wrong_lengths(self, a, b):
        sealed = json.loads(a.send_signed(b"d", "ctx", "c"))
        prefix = "receive_signed failed: decryption failed: "
        cases = [
            ({"kem_ciphertext": sealed["kem_ciphertext"][:-1]},
             "ML-KEM ciphertext size: could not convert slice to array"),
            ({"ephemeral_x25519_pk": sealed["ephemeral_x25519_pk"] + [0]},
             "X25519 public key must be 32 bytes, got 33"),
            ({"nonce": sealed["nonce"][:11]}, "nonce must be 12 bytes, got 11"),
            ({"encrypted_data": sealed["encrypted_data"][:15]},
             "AEAD decrypt: decryption failed: sealed data shorter than the tag"),
            ({"ephemeral_x25519_pk": []}, "AEAD decrypt: decryption failed: authentication tag mismatch"),
            # X25519 ignores that bit: without the check this copy opened and used up the nonce.
            ({"ephemeral_x25519_pk": sealed["ephemeral_x25519_pk"][:31] + [sealed["ephemeral_x25519_pk"][31] ^ 0x80]},
             "X25519 public key must have its top bit clear"),
            ({"recipient_key_id": "ostrel-key-x"},
             f"recipient key id mismatch: payload targeted 'ostrel-key-x', decryptor holds '{b.local_key_id}'"),
        ]
        for change, text in cases:
            assert error_of(ValueError, b.receive_signed, compact(sealed | change), "ctx") == prefix + text
        # auth_tag and payload_id take no part, and nothing above was recorded.
        assert b.receive_signed(compact(sealed | {"auth_tag": [1], "payload_id": "x"}), "ctx") == b"d"

    def test_every_flipped_byte_is_refused_and_records_nothing(self, a, b):
        sealed = a.send_signed(b"flip", "ctx", "c")
        payload_id = json.loads(sealed)["payload_id"].encode()
        skipped = range(sealed.index(payload_id), sealed.index(payload_id) + len(payload_id))
        # Inside the long ciphertext every flip meets the same tag check: a sample of it, and
        # every byte of everything else.
        data_from = sealed.index(b'"encrypted_data":[')
        data_to = sealed.index(b"]", data_from)
        positions = [i for i in range(len(sealed))
                     if i not in skipped and (not data_from + 18 <= i < data_to - 80 or i % 37 == 0)]
        for i in positions:
            flipped = sealed[:i] + bytes([sealed[i] ^ 1]) + sealed[i + 1:]
            message = error_of(ValueError, b.receive_signed, flipped, "ctx")
            assert message.startswith(("sealed payload parse failed: ",
                                       "receive_signed failed: decryption failed: ")), (i, message)
        assert b.receive_signed(sealed, "ctx") == b"flip"

    def test_stripped_signatures_and_foreign_signers(self, a_keys, b_keys, b):
        a_record = secret_record(a_keys)
        bundle = b_keys.public_keys()
        good = sign_independently(a_record, b"d", "ctx", "c")
        stripped = sign_independently(a_record, b"d", "ctx", "c", with_ed25519=False)
        foreign = sign_independently(secret_record(OstrelKeyPair.generate()), b"d", "ctx", "c")
        prefix = "receive_signed failed: signature verification failed: "
        assert error_of(ValueError, b.receive_signed, seal_independently(bundle, stripped), "ctx") == (
            prefix + "hybrid mode requires Ed25519 signature")
        assert error_of(ValueError, b.receive_signed, seal_independently(bundle, foreign), "ctx").startswith(
            prefix + "ML-DSA: ")
        missing = compact({k: v for k, v in json.loads(good).items() if k != "correlation_id"})
        assert error_of(ValueError, b.receive_signed, seal_independently(bundle, missing), "ctx").startswith(
            "receive_signed failed: serialization error: missing field `correlation_id`")
        # The refusals recorded nothing: the good message, with the same kind of nonce, is accepted.
        assert b.receive_signed(seal_independently(bundle, good), "ctx") == b"d"


class TestAgainstCryptography:
    def test_sealed_data_opens_independently(self, a, b_keys):
        record = secret_record(b_keys)
        for data in (b"", b"x", os.urandom(70_000)):
            sealed = a.send_data(data)
            p = json.loads(sealed)
            assert (len(p["kem_ciphertext"]), len(p["nonce"]), p["auth_tag"], len(p["ephemeral_x25519_pk"])) == (
                1088, 12, [], 32)
            assert len(p["encrypted_data"]) == len(data) + 16
            assert open_independently(record, sealed) == data

    def test_signed_message_opens_and_verifies_independently(self, a, a_keys, b_keys):
        sealed = a.send_signed(b"permit request", "ctx", "corr-1")
        message = json.loads(open_independently(secret_record(b_keys), sealed))
        sp = message["signed_payload"]
        assert (bytes(sp["data"]), sp["key_id"], message["context_id"], message["correlation_id"]) == (
            b"permit request", a_keys.id, "ctx", "corr-1")
        signed = signed_message(bytes(sp["data"]), sp["nonce"], sp["signed_at"])
        bundle = a_keys.public_keys()
        mldsa.MLDSA65PublicKey.from_public_bytes(bundle.ml_dsa_verifying_key).verify(
            bytes(sp["ml_dsa_signature"]), signed)
        ed25519.Ed25519PublicKey.from_public_bytes(bundle.ed25519_verifying_key).verify(
            bytes(sp["ed25519_signature"]), signed)

    def test_independent_payloads_are_accepted(self, b, a_keys, b_keys):
        bundle = b_keys.public_keys()
        assert b.receive_data(seal_independently(bundle, b"hybrid")) == b"hybrid"
        assert b.receive_data(seal_independently(bundle, b"kem only", hybrid=False)) == b"kem only"
        # Without the optional key at all.
        kem_only = json.loads(seal_independently(bundle, b"no key", hybrid=False))
        del kem_only["ephemeral_x25519_pk"]
        assert b.receive_data(compact(kem_only)) == b"no key"
        signed = sign_independently(secret_record(a_keys), b"signed elsewhere", "ctx", "c")
        sealed = seal_independently(bundle, signed)
        assert b.receive_signed(sealed, "ctx") == b"signed elsewhere"
        assert error_of(ValueError, b.receive_signed, sealed, "ctx") == replay(json.loads(signed)["signed_payload"]["nonce"])


def test_example_refuses_the_replay_and_the_wrong_context():
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "secure_channel.py"
    out = subprocess.run([sys.executable, str(example)], check=True, capture_output=True, text=True).stdout
    lines = {line.split(".", 1)[0]: line for line in out.splitlines() if line[:1].isdigit()}
    assert "-> PERMIT" in lines["2"]
    assert "got PERMIT" in lines["3"]
    assert lines["4"].startswith("4. replay refused: receive_signed failed: replay detected: nonce ")
    assert lines["5"].startswith("5. wrong context refused: receive_signed failed: signature verification failed: "
                                 "signed payload context is 'permit-response', expected 'permit-request'")
