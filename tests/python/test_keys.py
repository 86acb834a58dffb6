"""OstrelKeyPair and PublicKeyBundle as a host uses them: generation, blobs, JSON, key files."""

import json
import os
import stat
import subprocess
import sys
import time

import pytest

from ostrel import OstrelKeyPair, PublicKeyBundle


def secret_record(kp):
    blob = kp.to_secret_bytes()
    assert blob[:5] == b"OTSK\x01"
    return json.loads(blob[5:])


def blob_of(record):
    return b"OTSK\x01" + json.dumps(record, separators=(",", ":")).encode()


def error_of(exc_type, fn):
    with pytest.raises(exc_type) as info:
        fn()
    return str(info.value)


class TestGeneration:
    def test_fresh_keypairs(self, keypair):
        before = int(time.time())
        other = OstrelKeyPair.generate()
        after = time.time()
        assert before <= other.created_at <= after
        for kp in (keypair, other):
            assert kp.id.startswith("ostrel-key-") and len(kp.id) == 47
            assert kp.expires_at is None
            assert kp.is_expired is False
            assert kp.created_at <= after
        assert keypair.id != other.id
        assert repr(keypair) == f"OstrelKeyPair(id={keypair.id}, expired=false)"

        b = keypair.public_keys()
        assert (b.id, b.created_at, b.expires_at) == (keypair.id, keypair.created_at, None)
        lengths = tuple(map(len, (b.ml_dsa_verifying_key, b.ml_kem_encapsulation_key, b.ed25519_verifying_key,
                                  b.x25519_public_key)))
        assert lengths == (1952, 1184, 32, 32)
        assert repr(b) == f"PublicKeyBundle(id={b.id}, ml_dsa_vk=1952B, ml_kem_ek=1184B, ed25519_vk=32B, x25519_pk=32B)"
        assert keypair.public_keys() is not b

    def test_expiry(self):
        zero = OstrelKeyPair.generate_with_expiry(0)
        assert zero.expires_at == zero.created_at
        past = OstrelKeyPair.generate_with_expiry(-1)
        assert past.is_expired is True
        assert repr(past).endswith(", expired=true)")
        hour = OstrelKeyPair.generate_with_expiry(3600)
        assert hour.expires_at - hour.created_at == 3600
        assert hour.is_expired is False
        assert hour.public_keys().expires_at == hour.expires_at

    @pytest.mark.parametrize("seconds", [9_223_372_036_854_776, -9_223_372_036_854_776, -(2**63)])
    def test_lifetime_out_of_range_is_an_error(self, seconds):
        assert error_of(RuntimeError, lambda: OstrelKeyPair.generate_with_expiry(seconds)).startswith(
            "keypair generation: key generation failed: ")

    def test_lifetime_beyond_i64_overflows(self):
        with pytest.raises(OverflowError):
            OstrelKeyPair.generate_with_expiry(2**63)

    def test_no_constructor_and_fixed_shape(self, keypair):
        for cls in (OstrelKeyPair, PublicKeyBundle):
            assert error_of(TypeError, cls) == f"No constructor defined for {cls.__name__}"
            assert cls.__module__ == "builtins"
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})
        with pytest.raises(AttributeError):
            keypair.id = "x"
        with pytest.raises(AttributeError):
            keypair.anything = 1

    def test_text_signatures(self):
        assert OstrelKeyPair.generate.__text_signature__ == "($cls)"
        assert OstrelKeyPair.generate_with_expiry.__text_signature__ == "($cls, seconds)"
        assert OstrelKeyPair.from_secret_bytes.__text_signature__ == "($cls, data)"
        assert OstrelKeyPair.save_to_file.__text_signature__ == "($self, path)"
        assert OstrelKeyPair.build_signed_manifest.__text_signature__ == "($self, bundles)"
        assert PublicKeyBundle.from_json.__text_signature__ == "($cls, data)"
        assert PublicKeyBundle.to_bytes.__text_signature__ == "($self)"


class TestSecretBlob:
    def test_round_trip(self):
        kp = OstrelKeyPair.generate_with_expiry(120)
        back = OstrelKeyPair.from_secret_bytes(kp.to_secret_bytes())
        assert (back.id, back.created_at, back.expires_at) == (kp.id, kp.created_at, kp.expires_at)
        assert back.public_keys().to_json() == kp.public_keys().to_json()
        assert secret_record(back) == secret_record(kp)  # fractions of a second included

    def test_record_keys_in_order(self, keypair):
        assert list(secret_record(keypair)) == [
            "id", "created_at", "expires_at", "ml_dsa_signing_key", "ml_dsa_verifying_key",
            "ml_kem_decapsulation_key", "ml_kem_encapsulation_key", "ed25519_signing_key",
            "ed25519_verifying_key", "x25519_secret_key", "x25519_public_key"]
        r = secret_record(keypair)
        assert [len(r[k]) for k in ("ml_dsa_signing_key", "ml_kem_decapsulation_key", "ed25519_signing_key",
                                    "x25519_secret_key")] == [32, 64, 32, 32]
        assert r["created_at"].endswith("Z")

    def test_lenient_reading(self, keypair):
        r = secret_record(keypair)
        r["unknown"] = {"nested": [1]}
        del r["expires_at"]
        back = OstrelKeyPair.from_secret_bytes(blob_of(dict(reversed(list(r.items())))))
        assert back.id == keypair.id and back.expires_at is None

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"abc", "keypair blob too short for header"),
            (b"OTSK", "keypair blob too short for header"),
            (b"OTPB\x01{}", "keypair magic mismatch (not a OTSK blob)"),
            (b"OTSK\x02{}", "unsupported keypair version 2, expected 1"),
            (b"OTSK\x00", "unsupported keypair version 0, expected 1"),
            (b"OTSK\x01", "keypair decode: "),
            (b"OTSK\x01{}", "keypair decode: missing field `id`"),
            (b"OTSK\x01[]", "keypair decode: invalid type: sequence"),
            (b"OTSK\x01" + b"[" * 500 + b"]" * 500, "keypair decode: "),
            (b"OTSK\x01{\"id\":\"\xff\"}", "keypair decode: "),
        ],
    )
    def test_malformed(self, data, message):
        text = error_of(ValueError, lambda: OstrelKeyPair.from_secret_bytes(data))
        assert text.startswith("keypair from_secret_bytes: serialization error: " + message), text

    @pytest.mark.parametrize(
        "field, value, message",
        [
            ("ml_dsa_signing_key", [256] * 32, "invalid value: integer `256`, expected u8"),
            ("x25519_secret_key", [-1], "invalid value: integer `-1`, expected u8"),
            ("ed25519_signing_key", "00", "invalid type: string \"00\", expected a byte array"),
            ("ml_kem_decapsulation_key", [1.5], "invalid type: floating point `1.5`, expected u8"),
            ("created_at", "yesterday", ""),
            ("id", 7, "invalid type: integer `7`, expected a string"),
        ],
    )
    def test_wrong_values(self, keypair, field, value, message):
        r = secret_record(keypair)
        r[field] = value
        text = error_of(ValueError, lambda: OstrelKeyPair.from_secret_bytes(blob_of(r)))
        assert text.startswith("keypair from_secret_bytes: serialization error: keypair decode: " + message), text

    def test_duplicate_key(self, keypair):
        text = blob_of(secret_record(keypair)).replace(b'{"id":', b'{"id":"x","id":', 1)
        assert "duplicate field `id`" in error_of(ValueError, lambda: OstrelKeyPair.from_secret_bytes(text))

    def test_only_bytes(self, keypair):
        blob = keypair.to_secret_bytes()
        assert error_of(TypeError, lambda: OstrelKeyPair.from_secret_bytes(list(blob))) == (
            "argument 'data': 'list' object cannot be converted to 'PyBytes'")
        assert error_of(TypeError, lambda: OstrelKeyPair.from_secret_bytes(blob.decode("latin-1"))).startswith(
            "argument 'data': ")
        with pytest.raises(TypeError):
            OstrelKeyPair.from_secret_bytes(bytearray(blob))


class TestBundle:
    def test_json_and_blob_round_trip(self, keypair):
        b = keypair.public_keys()
        text = b.to_json()
        record = json.loads(text)
        assert list(record) == ["id", "ml_dsa_verifying_key", "ml_kem_encapsulation_key", "ed25519_verifying_key",
                                "x25519_public_key", "created_at", "expires_at"]
        assert record["ml_dsa_verifying_key"] == list(b.ml_dsa_verifying_key)
        assert " " not in text
        assert PublicKeyBundle.from_json(text).to_json() == text
        blob = b.to_bytes()
        assert blob == b"OTPB\x01" + text.encode()
        assert PublicKeyBundle.from_bytes(blob).to_json() == text

    def test_array_form_and_offsets(self, keypair):
        r = json.loads(keypair.public_keys().to_json())
        values = list(r.values())
        values[5] = "2025-01-02T05:04:05+02:00"
        b = PublicKeyBundle.from_json(json.dumps(values))
        assert b.created_at == 1735787045
        assert error_of(ValueError, lambda: PublicKeyBundle.from_json(json.dumps(values[:6]))).startswith(
            "bundle from_json: invalid length 6")

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"", "public bundle too short for header"),
            (b"OTSK\x01{}", "public bundle magic mismatch (not a OTPB blob)"),
            (b"OTPB\x07{}", "unsupported public bundle version 7, expected 1"),
            (b"OTPB\x01{}", "public bundle decode: missing field `id`"),
        ],
    )
    def test_malformed_blob(self, data, message):
        text = error_of(ValueError, lambda: PublicKeyBundle.from_bytes(data))
        assert text.startswith("bundle from_bytes: serialization error: " + message), text

    def test_malformed_json(self):
        assert error_of(ValueError, lambda: PublicKeyBundle.from_json("{")).startswith("bundle from_json: ")
        assert error_of(ValueError, lambda: PublicKeyBundle.from_json('{"id":"k"}')).startswith(
            "bundle from_json: missing field `ml_dsa_verifying_key`")
        assert error_of(TypeError, lambda: PublicKeyBundle.from_json(b"{}")).startswith("argument 'data': ")


class TestKeyFiles:
    def test_new_file_is_owner_only(self, keypair, tmp_path):
        path = tmp_path / "k.otsk"
        old = os.umask(0)
        try:
            keypair.save_to_file(str(path))
        finally:
            os.umask(old)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert OstrelKeyPair.load_from_file(str(path)).id == keypair.id
        assert os.listdir(tmp_path) == ["k.otsk"]

    def test_existing_mode_narrowed(self, keypair, tmp_path):
        path = tmp_path / "k.otsk"
        path.write_bytes(b"old")
        path.chmod(0o644)
        keypair.save_to_file(str(path))
        assert stat.S_IMODE(path.stat().st_mode) == 0o600

    def test_load_errors(self, tmp_path):
        missing = str(tmp_path / "missing")
        assert error_of(ValueError, lambda: OstrelKeyPair.load_from_file(missing)) == (
            f"keypair load_from_file: serialization error: read key file {missing}: No such file or directory")
        bad = tmp_path / "bad"
        bad.write_bytes(b"OTSK\x09")
        assert error_of(ValueError, lambda: OstrelKeyPair.load_from_file(str(bad))) == (
            "keypair load_from_file: serialization error: unsupported keypair version 9, expected 1")

    def test_save_error_in_missing_directory(self, keypair, tmp_path):
        path = str(tmp_path / "no" / "k.otsk")
        assert error_of(RuntimeError, lambda: keypair.save_to_file(path)).startswith(
            f"keypair save_to_file: serialization error: open key file {path}: No such file")

    def test_a_path_with_a_nul_byte_is_refused(self, keypair, tmp_path):
        # Cut at the NUL, the path would name the file "key".
        path = str(tmp_path / "key") + "\0.bak"
        assert error_of(RuntimeError, lambda: keypair.save_to_file(path)) == (
            f"keypair save_to_file: serialization error: open key file {path}: path contains a NUL byte")
        assert os.listdir(tmp_path) == []
        keypair.save_to_file(str(tmp_path / "key"))
        assert error_of(ValueError, lambda: OstrelKeyPair.load_from_file(path)) == (
            f"keypair load_from_file: serialization error: read key file {path}: path contains a NUL byte")

    def test_a_target_that_is_not_a_regular_file_is_kept(self, keypair, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        targets = [fifo]
        if os.geteuid() == 0:
            # A device node of the test's own: as root, a save once replaced a system device.
            os.mknod(tmp_path / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            targets.append(tmp_path / "null")
        for target in targets:
            assert error_of(RuntimeError, lambda: keypair.save_to_file(str(target))) == (
                f"keypair save_to_file: serialization error: open key file {target}: not a regular file")
        assert stat.S_ISFIFO(fifo.lstat().st_mode)
        if os.geteuid() == 0:
            assert stat.S_ISCHR((tmp_path / "null").lstat().st_mode)
        assert sorted(os.listdir(tmp_path)) == sorted(t.name for t in targets)
        # A symbolic link to a regular file stays allowed, and stays a link.
        (tmp_path / "link").symlink_to(tmp_path / "real")
        (tmp_path / "real").write_bytes(b"old")
        keypair.save_to_file(str(tmp_path / "link"))
        assert (tmp_path / "link").is_symlink()
        assert OstrelKeyPair.load_from_file(str(tmp_path / "real")).id == keypair.id

    def test_failed_write_keeps_the_previous_key(self, keypair, tmp_path):
        """A write that fails halfway (here: a file size limit, as a full disk would) leaves the old key."""
        path = tmp_path / "k.otsk"
        old = OstrelKeyPair.generate()
        old.save_to_file(str(path))
        script = (
            "import resource, signal, sys\n"
            "from ostrel import OstrelKeyPair\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))\n"
            "kp = OstrelKeyPair.generate()\n"
            "try:\n"
            "    kp.save_to_file(sys.argv[1])\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
        )
        r = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
        assert r.stdout.startswith(f"keypair save_to_file: serialization error: write key file {path}: "), r
        assert OstrelKeyPair.load_from_file(str(path)).id == old.id
        assert os.listdir(tmp_path) == ["k.otsk"]
