"""The key and audit subcommands of the command line, run as a user runs them: `python -m ostrel`
in a subprocess."""

import io
import json
import os
import pty
import stat
import subprocess
import sys

import pytest

from ostrel import AuditEntry, OstrelKeyPair, PublicKeyBundle, PublicKeyDirectory, SignedAuditChain, _ostrel_engine


def ostrel(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "ostrel", *map(str, args)], capture_output=True, text=True,
                          timeout=120, **kwargs)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def signer(tmp_path):
    """A key file and its public bundle file, made by the command line."""
    key, bundle = tmp_path / "signer.key", tmp_path / "signer.pub.json"
    assert ostrel("keygen", "--out", key).returncode == 0
    bundle.write_text(ostrel("public-key", key).stdout)
    return key, bundle


# keygen, public-key -----------------------------------------------------------------------------


def test_keygen_writes_an_owner_only_key_and_public_key_prints_its_bundle(tmp_path):
    key = tmp_path / "k.key"
    # A umask that would leave the owner without write permission changes nothing.
    out = ostrel("keygen", "--out", key, "--expires-in", "30d", preexec_fn=lambda: os.umask(0o277))
    assert out.returncode == 0, out.stderr
    assert mode_of(key) == 0o600
    keypair = OstrelKeyPair.load_from_file(str(key))
    assert keypair.expires_at - keypair.created_at == 30 * 86400
    lines = out.stdout.splitlines()
    assert lines[0] == f"wrote {keypair.id} to {key} (mode 600, secret: share only its public bundle)"
    assert lines[3] == f"  public bundle: ostrel public-key {key}"

    printed = ostrel("public-key", key)
    assert printed.returncode == 0 and printed.stderr == ""
    assert printed.stdout == keypair.public_keys().to_json() + "\n"
    assert PublicKeyBundle.from_json(printed.stdout).id == keypair.id
    secrets = ("signing_key", "decapsulation_key", "secret_key")
    assert not any(s in printed.stdout + out.stdout for s in secrets)

    report = json.loads(ostrel("public-key", "--json", key).stdout)
    assert (report["id"], report["expires_at"], report["expired"]) == (keypair.id, keypair.expires_at, False)
    assert report["bundle"] == json.loads(printed.stdout)
    made = json.loads(ostrel("keygen", "--json", "--out", tmp_path / "j.key").stdout)
    assert made["expires_at"] is None and made["id"] == OstrelKeyPair.load_from_file(str(tmp_path / "j.key")).id


def test_keygen_never_overwrites_without_force(tmp_path, signer):
    key, _ = signer
    before = key.read_bytes()
    out = ostrel("keygen", "--out", key, "--expires-in", "1d")
    assert out.returncode == 2
    assert out.stderr.strip() == (f"ostrel keygen: {key}: already exists; keygen does not overwrite a key file "
                                  "(--force replaces it)")
    assert key.read_bytes() == before
    # A dangling link is not followed: nothing appears where it points.
    link, target = tmp_path / "link.key", tmp_path / "elsewhere.key"
    link.symlink_to(target)
    assert ostrel("keygen", "--out", link).returncode == 2
    assert not target.exists()

    os.chmod(key, 0o644)
    assert ostrel("keygen", "--out", key, "--force").returncode == 0
    assert key.read_bytes() != before and mode_of(key) == 0o600
    assert "--force" in ostrel("keygen", "--help").stdout


@pytest.mark.parametrize("args,message", [
    (["--expires-in", "1w"], "--expires-in '1w': not a duration (a whole number with s, m, h or d, such as 90d)"),
    (["--expires-in", "0s"], "--expires-in '0s': the key would be expired at once"),
    (["--expires-in", "9223372036854776s"], "--expires-in '9223372036854776s': longer than the "),
    (["--expires-in", "9223372036854775s"], "cannot generate a keypair: keypair generation: "),
])
def test_keygen_input_errors(tmp_path, args, message):
    out = ostrel("keygen", "--out", tmp_path / "k.key", *args)
    assert out.returncode == 2
    assert out.stderr.startswith(f"ostrel keygen: {message}"), out.stderr
    assert os.listdir(tmp_path) == []


def test_key_files_that_do_not_read(tmp_path, signer):
    key, bundle = signer
    out = ostrel("keygen", "--out", tmp_path / "no" / "k.key")
    assert (out.returncode, out.stderr.strip()) == (
        2, f"ostrel keygen: {tmp_path / 'no' / 'k.key'}: cannot create: No such file or directory")
    out = ostrel("public-key", tmp_path / "missing.key")
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.startswith(f"ostrel public-key: {tmp_path / 'missing.key'}: not a readable key file: ")
    out = ostrel("public-key", "--json", bundle)
    assert out.returncode == 2
    assert "keypair magic mismatch (not a OTSK blob)" in json.loads(out.stdout)["input_error"]
    # A key file others may read still works, with a warning.
    os.chmod(key, 0o640)
    out = ostrel("public-key", key)
    assert out.returncode == 0
    assert out.stderr.strip() == (f"warning: {key} is readable or writable by others (mode 640); it holds "
                                  "secret keys: chmod 600 it")


# manifest ---------------------------------------------------------------------------------------


def test_manifest_is_signed_by_the_root_and_loads_pinned_to_it(tmp_path, signer):
    key, bundle = signer
    root = tmp_path / "root.key"
    assert ostrel("keygen", "--out", root).returncode == 0
    other = OstrelKeyPair.generate()
    binary = tmp_path / "other.otpb"
    binary.write_bytes(other.public_keys().to_bytes())
    manifest = tmp_path / "directory.json"
    out = ostrel("manifest", "--root", root, "--out", manifest, bundle, binary)
    assert out.returncode == 0, out.stderr
    signer_id = OstrelKeyPair.load_from_file(str(key)).id
    root_keys = OstrelKeyPair.load_from_file(str(root)).public_keys()
    assert out.stdout.splitlines() == [
        f"wrote {manifest}: 2 keys signed by the root {root_keys.id}",
        f"  {signer_id}  ({bundle})",
        f"  {other.id}  ({binary})",
        f"  verifiers pin the root's ml_dsa_verifying_key: ostrel public-key {root}",
    ]
    directory = PublicKeyDirectory.from_signed_file(str(manifest), root_keys.ml_dsa_verifying_key)
    assert directory.fetch(signer_id).to_json() == bundle.read_text().strip()
    assert directory.fetch(other.id).id == other.id
    with pytest.raises(ValueError, match="root signature invalid"):
        PublicKeyDirectory.from_signed_file(str(manifest), other.public_keys().ml_dsa_verifying_key)

    # The same bundle twice is one key, and an expired key is signed in all the same, each with a
    # warning; --json says what was written.
    expired = OstrelKeyPair.generate_with_expiry(-1)
    expired_file = tmp_path / "expired.json"
    expired_file.write_text(expired.public_keys().to_json())
    report = ostrel("manifest", "--json", "--root", root, "--out", manifest, bundle, bundle, expired_file)
    assert report.returncode == 0
    written = json.loads(report.stdout)
    assert written["keys"] == [signer_id, expired.id] and len(written["warnings"]) == 2
    duplicate, stale = report.stderr.splitlines()
    assert duplicate == f"warning: {bundle}: {signer_id} is also in {bundle}; a directory serves the later one"
    assert stale.startswith(f"warning: {expired_file}: {expired.id} expired at ")
    assert stale.endswith("; verifiers that enforce expiry refuse its tokens")
    assert len(PublicKeyDirectory.from_signed_file(str(manifest), root_keys.ml_dsa_verifying_key)) == 2


@pytest.mark.parametrize("make_bad,message", [
    (lambda p, key: p.write_text('{"id": "x"}'), "not a public key bundle: bundle from_json: missing field "),
    (lambda p, key: p.write_bytes(b"OTPB\x02{}"), "not a public key bundle: bundle from_bytes: "),
    (lambda p, key: p.write_bytes(b"\xff\xfe"), "not a public key bundle (not UTF-8 text"),
    (lambda p, key: p.write_bytes(key.read_bytes()), "is a secret key file, not a public bundle"),
])
def test_manifest_with_a_malformed_bundle_keeps_the_old_manifest(tmp_path, signer, make_bad, message):
    key, bundle = signer
    manifest = tmp_path / "directory.json"
    assert ostrel("manifest", "--root", key, "--out", manifest, bundle).returncode == 0
    before = manifest.read_bytes()
    bad = tmp_path / "bad.json"
    make_bad(bad, key)
    out = ostrel("manifest", "--root", key, "--out", manifest, bundle, bad)
    assert out.returncode == 2
    assert out.stderr.startswith(f"ostrel manifest: {bad}: {message}"), out.stderr
    assert manifest.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["bad.json", "directory.json", "signer.key", "signer.pub.json"]


def test_manifest_root_must_be_a_key_file(tmp_path, signer):
    _, bundle = signer
    out = ostrel("manifest", "--root", bundle, "--out", tmp_path / "d.json", bundle)
    assert out.returncode == 2
    assert out.stderr.startswith(f"ostrel manifest: {bundle}: not a readable key file: ")
    assert not (tmp_path / "d.json").exists()


# audit verify -----------------------------------------------------------------------------------


def audit_chain(key, entries, hybrid=True):
    chain = SignedAuditChain(OstrelKeyPair.load_from_file(str(key)), hybrid=hybrid)
    for i in range(entries):
        chain.append(AuditEntry(f"agent-{i}", "refunds.create", "permit", "ok"))
    return chain


def audit_log(key, entries, hybrid=True):
    return audit_chain(key, entries, hybrid).export_jsonl().splitlines(keepends=True)


def tampered(line: bytes) -> bytes:
    """The line with the first byte of the signed audit data changed."""
    start = line.index(b'"data":[') + len(b'"data":[')
    end = line.index(b",", start)
    return line[:start] + str(int(line[start:end]) ^ 1).encode() + line[end:]


def test_audit_verify_checks_files_as_ordered_pieces_of_one_chain(tmp_path, signer):
    key, bundle = signer
    chain = audit_chain(key, 12)
    lines = chain.export_jsonl().splitlines(keepends=True)
    sink, tail = tmp_path / "sink.jsonl", tmp_path / "tail.jsonl"
    sink.write_bytes(b"".join(lines[:8]))
    tail.write_bytes(b"\n" + b"".join(lines[8:]) + b"\r\n\n")
    out = ostrel("audit", "verify", sink, tail, "--public-key", bundle)
    assert (out.returncode, out.stderr) == (0, "")
    # The last entry is what an auditor compares with the live chain: cut entries leave no trace.
    assert out.stdout.splitlines() == ["OK  12 entries verified (hybrid), 2 files",
                                       f"  last entry 11, hash {chain.head_hash}"]
    report = json.loads(ostrel("audit", "verify", "--json", sink, tail, "--public-key", bundle, "--hybrid").stdout)
    assert (report["ok"], report["entries"], report["mode"], report["status"]) == (True, 12, "hybrid", 0)
    assert (report["last_index"], report["head_hash"]) == (11, chain.head_hash)
    empty = tmp_path / "empty.jsonl"
    empty.write_bytes(b"\n")
    out = ostrel("audit", "verify", empty, "--public-key", bundle)
    assert (out.returncode, out.stdout) == (0, "OK  no entries to verify, 1 file\n")

    def fails(*files, extra=()):
        out = ostrel("audit", "verify", *files, "--public-key", bundle, *extra)
        return out.returncode, out.stdout.splitlines()

    # An entry changed in the tail: its index, reason, file and line (after a blank one).
    tail.write_bytes(b"\n" + lines[8] + tampered(lines[9]) + b"".join(lines[10:]))
    status, shown = fails(sink, tail)
    assert status == 1
    assert shown[0].startswith("FAIL  entry 9: signature verification failed: ")
    assert shown[1] == f"  at {tail}:3"
    assert fails(tail, sink) == (1, [
        "FAIL  entry 0: segment boundary mismatch: expected next index 0, segment starts at 8", f"  at {tail}:2"])
    assert fails(sink, extra=["--pq-only"]) == (1, [
        "FAIL  audit chain mode mismatch: caller expected hybrid=false but chain is hybrid",
        f"  first entry at {sink}:1"])

    # An entry of a PQ-only chain of the same key spliced in.
    spliced = tmp_path / "spliced.jsonl"
    spliced.write_bytes(b"".join(lines[:5]) + audit_log(key, 6, hybrid=False)[5] + b"".join(lines[6:]))
    status, shown = fails(spliced)
    assert (status, shown) == (1, [
        "FAIL  entry 5: chain mode inconsistent: started as hybrid, entry is pq-only (possible splice)",
        f"  at {spliced}:6"])
    other = tmp_path / "other.pub.json"
    other.write_text(OstrelKeyPair.generate().public_keys().to_json())
    status, shown = fails(sink, extra=["--public-key", other])
    assert status == 1 and shown[0].startswith("FAIL  entry 0: signature verification failed: ")

    report = json.loads(ostrel("audit", "verify", "--json", sink, tail, "--public-key", bundle).stdout)
    assert report["status"] == 1 and report["ok"] is False
    failure = report["failure"]
    assert (failure["stage"], failure["index"], failure["file"], failure["line"]) == ("verification", 9, str(tail), 3)
    assert failure["message"].startswith("audit chain verification failed: audit chain broken at entry 9: ")


def test_audit_verify_input_errors(tmp_path, signer):
    key, bundle = signer
    lines = audit_log(key, 4, hybrid=False)
    log = tmp_path / "audit.jsonl"
    log.write_bytes(b"".join(lines[:2]) + lines[2][:40] + b"\n" + lines[3])
    out = ostrel("audit", "verify", log, "--public-key", bundle)
    assert out.returncode == 2 and out.stdout == ""
    assert out.stderr.startswith(f"ostrel audit verify: {log}:3: parse failed at entry #2: "), out.stderr
    failure = json.loads(ostrel("audit", "verify", "--json", log, "--public-key", bundle).stdout)["failure"]
    assert (failure["stage"], failure["index"], failure["line"]) == ("parse", None, 3)

    out = ostrel("audit", "verify", tmp_path / "missing.jsonl", "--public-key", bundle)
    assert (out.returncode, out.stderr.strip()) == (
        2, f"ostrel audit verify: {tmp_path / 'missing.jsonl'}: cannot read: No such file or directory")
    out = ostrel("audit", "verify", log, "--public-key", key)
    assert out.returncode == 2 and "is a secret key file, not a public bundle" in out.stderr
    assert ostrel("audit", "verify", log, "--public-key", bundle, "--hybrid", "--pq-only").returncode == 2
    assert ostrel("audit", "verify", log).returncode == 2  # --public-key is required


def on_terminal(args):
    """Runs the command line with its standard error on a terminal; returns the exit status, its
    standard output, and what the terminal showed."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-m", "ostrel", *map(str, args)], stdout=subprocess.PIPE,
                                stderr=follower)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the other end is closed once everything is read
                break
            if not chunk:
                break
            shown += chunk
        stdout = proc.stdout.read().decode()
        return proc.wait(timeout=120), stdout, shown
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)


def test_audit_verify_shows_progress_on_a_terminal_only(tmp_path, signer):
    key, bundle = signer
    log = tmp_path / "big.jsonl"
    chain = SignedAuditChain(OstrelKeyPair.load_from_file(str(key)))
    while len(chain.export_jsonl()) < 5 << 20:  # large enough for a progress line
        for i in range(40):
            chain.append(AuditEntry(f"agent-{i}", "refunds.create", "permit", "ok"))
    log.write_bytes(chain.export_jsonl())
    entries = len(chain)
    size = f"{os.path.getsize(log) / 2**20:.1f} MiB"

    piped = ostrel("audit", "verify", log, "--public-key", bundle)
    assert (piped.returncode, piped.stdout.splitlines()[0], piped.stderr) == (
        0, f"OK  {entries} entries verified (hybrid), 1 file", "")

    status, stdout, shown = on_terminal(["audit", "verify", log, "--public-key", bundle])
    assert (status, stdout) == (0, piped.stdout)
    assert shown.startswith(f"\r\x1b[Kverifying {log}: 0% of {size}".encode())
    assert shown.endswith(b"\r\x1b[K")  # the line is cleared before the answer


def test_the_audit_check_stops_when_its_progress_callback_raises(signer):
    # How Ctrl-C reaches a long check: the callback between windows of lines raises.
    key, bundle = signer
    log = b"".join(audit_log(key, 20, hybrid=False))
    calls = []

    def interrupt(segment, bytes_read):
        calls.append((segment, bytes_read))
        if len(calls) == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _ostrel_engine._check_audit_segments([log], PublicKeyBundle.from_json(bundle.read_text()), None, interrupt)
    assert calls == [(0, 0), (0, log.index(b"\n") + 1)]  # the first line is read on its own


def test_the_audit_check_reads_pieces_given_as_files(signer):
    key, bundle = signer
    keys = PublicKeyBundle.from_json(bundle.read_text())
    chain = audit_chain(key, 5)
    lines = chain.export_jsonl().splitlines(keepends=True)
    head = ("hybrid", 4, chain.head_hash)
    assert _ostrel_engine._check_audit_segments([b"".join(lines)], keys) == (5, None, head)
    assert _ostrel_engine._check_audit_segments([io.BytesIO(b"".join(lines[:2])), b"".join(lines[2:])], keys) == (
        5, None, head)
    assert _ostrel_engine._check_audit_segments([io.BytesIO(b"\n")], keys) == (0, None, None)

    class Broken:
        def __init__(self, result):
            self.result = result

        def read(self, n):
            if isinstance(self.result, Exception):
                raise self.result
            return self.result

    with pytest.raises(OSError, match="disk gone"):
        _ostrel_engine._check_audit_segments([b"".join(lines[:2]), Broken(OSError("disk gone"))], keys)
    with pytest.raises(TypeError):
        _ostrel_engine._check_audit_segments([Broken("text")], keys)
    with pytest.raises(ValueError, match="more bytes than asked for"):
        _ostrel_engine._check_audit_segments([Broken(b"x" * (2 << 20))], keys)


@pytest.mark.parametrize("command", [
    ["check", "/dev/zero"],
    ["public-key", "/dev/zero"],
    ["audit", "verify", "LOG", "--public-key", "/dev/zero"],
])
def test_an_endless_input_is_refused_at_its_bound(tmp_path, command):
    # /dev/zero stands for any endless or huge input (a pipe that never closes, a runaway file):
    # the command reads up to its bound and stops with an input error instead of eating memory.
    log = tmp_path / "a.jsonl"
    log.write_text("")
    out = ostrel(*[log if a == "LOG" else a for a in command])
    assert out.returncode == 2, out.stderr
    assert "/dev/zero" in out.stderr + out.stdout


# files ------------------------------------------------------------------------------------------


POLICY = '[[policy]]\nname = "all"\neffect = "permit"\nconditions = []\n'


def run_cli(*args, timeout=30, **kwargs):
    """The command line with a deadline short enough to tell a command that blocks."""
    return subprocess.run([sys.executable, "-m", "ostrel", *map(str, args)], capture_output=True,
                          timeout=timeout, **kwargs)


@pytest.mark.parametrize("command", [
    ["check", "FILE"],
    ["eval", "FILE", "--principal", "p", "--action", "a"],
    ["test", "POLICY", "FILE"],
    ["public-key", "FILE"],
    ["manifest", "--root", "KEY", "--out", "OUT", "FILE"],
    ["audit", "verify", "FILE", "--public-key", "BUNDLE"],
    ["audit", "verify", "LOG", "FILE", "--public-key", "BUNDLE"],
    ["audit", "verify", "LOG", "--public-key", "FILE"],
])
def test_fifos_and_devices_are_refused_before_anything_is_read(tmp_path, signer, command):
    # A FIFO without a writer blocked the command forever; /dev/zero was read up to the bound.
    key, bundle = signer
    log, policy = tmp_path / "a.jsonl", tmp_path / "p.toml"
    log.write_bytes(b"".join(audit_log(key, 2)))
    policy.write_text(POLICY)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    named = {"KEY": key, "BUNDLE": bundle, "LOG": log, "POLICY": policy, "OUT": tmp_path / "d.json"}
    for special in (fifo, "/dev/zero"):
        out = run_cli(*[special if a == "FILE" else named.get(a, a) for a in command])
        assert out.returncode == 2, out
        assert f"{special}: ".encode() in out.stderr and b"not a regular file" in out.stderr, out.stderr
        assert not (tmp_path / "d.json").exists()


def test_a_link_to_a_regular_file_is_read(tmp_path, signer):
    key, bundle = signer
    log = tmp_path / "a.jsonl"
    log.write_bytes(b"".join(audit_log(key, 3)))
    (tmp_path / "log-link").symlink_to(log)
    (tmp_path / "bundle-link").symlink_to(bundle)
    out = run_cli("audit", "verify", tmp_path / "log-link", "--public-key", tmp_path / "bundle-link")
    assert (out.returncode, out.stdout.splitlines()[0]) == (0, b"OK  3 entries verified (hybrid), 1 file")


def test_standard_input_is_read_as_a_bounded_stream(tmp_path, signer):
    key, bundle = signer
    log = b"".join(audit_log(key, 3))
    out = run_cli("audit", "verify", "-", "--public-key", bundle, input=log)
    assert (out.returncode, out.stdout.splitlines()[0]) == (0, b"OK  3 entries verified (hybrid), 1 file")
    sink = tmp_path / "sink.jsonl"
    sink.write_bytes(log[: log.index(b"\n") + 1])
    out = run_cli("audit", "verify", sink, "-", "--public-key", bundle, input=log[log.index(b"\n") + 1 :])
    assert (out.returncode, out.stdout.splitlines()[0]) == (0, b"OK  3 entries verified (hybrid), 2 files")
    out = run_cli("check", "-", input=POLICY.encode())
    assert (out.returncode, out.stdout.splitlines()[0]) == (0, b"-: ok (1 rule)")
    out = run_cli("audit", "verify", "-", "--public-key", "-", input=log)
    assert (out.returncode, out.stderr) == (2, b"ostrel audit verify: -: standard input can be read only once\n")

    # Endless input without line feeds: refused at the bound, not read until memory runs out.
    with open("/dev/zero", "rb") as zeros:
        out = run_cli("audit", "verify", "-", "--public-key", bundle, stdin=zeros)
    assert (out.returncode, out.stderr) == (
        2, b"ostrel audit verify: -:1: parse failed at entry #0: line longer than the limit of 67108864 bytes\n")
    with open("/dev/zero", "rb") as zeros:
        out = run_cli("check", "-", stdin=zeros)
    assert (out.returncode, out.stderr) == (2, b"-: larger than the limit of 67108864 bytes\n")


def test_an_audit_log_is_read_line_by_line_with_a_bound_on_one_line(tmp_path, signer):
    # Read whole, this file would have been held in memory; read line by line, its one endless
    # line is refused once it passes the bound.
    key, bundle = signer
    log = tmp_path / "a.jsonl"
    with open(log, "wb") as f:
        f.write(b"".join(audit_log(key, 2)))
        f.truncate(f.tell() + (64 << 20) + 1)
    out = run_cli("audit", "verify", log, "--public-key", bundle)
    assert (out.returncode, out.stderr.decode()) == (
        2, f"ostrel audit verify: {log}:3: parse failed at entry #2: line longer than the limit of 67108864 bytes\n")


def test_file_names_are_shown_with_their_control_characters_escaped(tmp_path, signer):
    key, bundle = signer
    name = "a\x1b]0;owned\x07\x1b[2J\nb\x9b.jsonl"
    shown = "a\\x{1b}]0;owned\\x{07}\\x{1b}[2J\\nb\\x{9b}.jsonl"
    missing = run_cli("check", tmp_path / name)
    assert missing.stderr.decode() == f"{tmp_path}/{shown}: cannot read: No such file or directory\n"

    lines = audit_log(key, 3)
    (tmp_path / name).write_bytes(lines[0] + tampered(lines[1]) + lines[2])
    out = run_cli("audit", "verify", tmp_path / name, "--public-key", bundle)
    assert out.returncode == 1
    assert out.stdout.decode().splitlines()[1] == f"  at {tmp_path}/{shown}:2"
    # What a policy says is shown escaped too: a rule name holding an escape sequence.
    (tmp_path / name).write_text(POLICY.replace('"all"', '"al\\u001b[31ml"')
                                 .replace("[]", '[{ rate_limit = { max = 0, window = "1h" } }]'))
    warned = run_cli("check", tmp_path / name)
    assert warned.stdout.decode().startswith(f'{tmp_path}/{shown}: warning: rule 1 "al\\x{{1b}}[31ml"')
    for out in (missing, out, warned):
        assert b"\x1b" not in out.stdout + out.stderr and b"\x07" not in out.stdout + out.stderr
