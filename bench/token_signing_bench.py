"""Signed permit tokens from Python, beside what a user would otherwise do by hand with `cryptography`.

- Gate.evaluate on a permit with a hybrid PqTokenSigner (the whole gate: chain, token, ML-DSA-65 and
  Ed25519 signatures, envelope), beside signing the same canonical bytes with cryptography's
  ML-DSA-65 and Ed25519 (keys imported once). Goal: the signed permit through the whole gate at
  least 2 times faster than that hand-made signing alone.
- DirectoryTokenVerifier.verify (hybrid, in-memory directory) and PqTokenSigner.verify, beside the
  two raw signature checks done with cryptography on imported keys.
- Key generation, the secret blob round trip, save_to_file + load_from_file.

Run (from the repository root, after `make install`):

    python3 bench/token_signing_bench.py

Each figure is the median over batches of the time per call, on the CPU clock of the calling
thread (the machine may be shared) and on the wall clock. build/bench/token_bench measures the
native layers against our own raw signature operations.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from typing import Callable

from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa

from ostrel import (
    ActionContext,
    DirectoryTokenVerifier,
    Gate,
    OstrelKeyPair,
    PqTokenSigner,
    PublicKeyDirectory,
)

POLICY = """
[[policy]]
name = "transfers"
effect = "permit"
conditions = [{ identity_kind = "agent" }, { action = "payments.transfer" }]
"""


def measure(call: Callable[[], object], batch: int, batches: int) -> tuple[float, float]:
    for _ in range(batch):
        call()
    cpu, wall = [], []
    for _ in range(batches):
        c0, w0 = time.thread_time_ns(), time.perf_counter_ns()
        for _ in range(batch):
            call()
        c1, w1 = time.thread_time_ns(), time.perf_counter_ns()
        cpu.append((c1 - c0) / batch / 1000)
        wall.append((w1 - w0) / batch / 1000)
    return statistics.median(cpu), statistics.median(wall)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", type=int, default=50, help="calls per timed batch")
    parser.add_argument("--batches", type=int, default=15, help="timed batches per figure")
    args = parser.parse_args()

    keypair = OstrelKeyPair.generate()
    secrets = json.loads(keypair.to_secret_bytes()[5:])
    bundle = keypair.public_keys()
    signer = PqTokenSigner.from_keypair_hybrid(keypair)
    gate = Gate(POLICY, token_signer=signer)
    ctx = ActionContext("billing-agent", "agent", "payments.transfer")
    verdict = gate.evaluate(ctx)
    assert verdict.is_permit and verdict.signature is not None
    token, envelope = verdict.permit_token, verdict.signature
    message = token.canonical_bytes()

    ml_sk = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(secrets["ml_dsa_signing_key"]))
    ed_sk = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(secrets["ed25519_signing_key"]))
    ml_pk = mldsa.MLDSA65PublicKey.from_public_bytes(bundle.ml_dsa_verifying_key)
    ed_pk = ed25519.Ed25519PublicKey.from_public_bytes(bundle.ed25519_verifying_key)
    fields = json.loads(envelope)
    ml_sig, ed_sig = bytes(fields["ml_dsa_signature"]), bytes(fields["ed25519_signature"])
    ml_pk.verify(ml_sig, message)
    ed_pk.verify(ed_sig, message)

    verifier = DirectoryTokenVerifier(PublicKeyDirectory.in_memory([bundle]))
    verifier.verify(token, envelope)

    def by_hand_sign() -> None:
        ml_sk.sign(message)
        ed_sk.sign(message)

    def by_hand_verify() -> None:
        ml_pk.verify(ml_sig, message)
        ed_pk.verify(ed_sig, message)

    unsigned_gate = Gate(POLICY)
    blob = keypair.to_secret_bytes()
    work = tempfile.mkdtemp()
    path = os.path.join(work, "key.otsk")

    def save_and_load() -> None:
        keypair.save_to_file(path)
        OstrelKeyPair.load_from_file(path)

    b, n = args.batch, args.batches
    rows = [
        ("Gate.evaluate, hybrid signed permit", measure(lambda: gate.evaluate(ctx), b, n)),
        ("Gate.evaluate, unsigned permit", measure(lambda: unsigned_gate.evaluate(ctx), b * 20, n)),
        ("by hand: cryptography ML-DSA-65 + Ed25519 sign", measure(by_hand_sign, b, n)),
        ("DirectoryTokenVerifier.verify (hybrid)", measure(lambda: verifier.verify(token, envelope), b, n)),
        ("PqTokenSigner.verify (hybrid)", measure(lambda: signer.verify(token, envelope), b, n)),
        ("by hand: cryptography ML-DSA-65 + Ed25519 verify", measure(by_hand_verify, b, n)),
        ("OstrelKeyPair.generate", measure(OstrelKeyPair.generate, b, n)),
        ("to_secret_bytes + from_secret_bytes", measure(lambda: OstrelKeyPair.from_secret_bytes(keypair.to_secret_bytes()), b, n)),
        ("from_secret_bytes", measure(lambda: OstrelKeyPair.from_secret_bytes(blob), b, n)),
        ("save_to_file + load_from_file", measure(save_and_load, max(1, b // 5), n)),
    ]
    os.remove(path)
    os.rmdir(work)

    print(f"{'operation':<50} {'cpu us/call':>12} {'wall us/call':>13}")
    for name, (cpu, wall) in rows:
        print(f"{name:<50} {cpu:>12.1f} {wall:>13.1f}")
    t = dict(rows)
    gate_cpu = t["Gate.evaluate, hybrid signed permit"][0]
    hand_cpu = t["by hand: cryptography ML-DSA-65 + Ed25519 sign"][0]
    raw_verify = t["by hand: cryptography ML-DSA-65 + Ed25519 verify"][0]
    print()
    ratio = hand_cpu / gate_cpu
    print(f"signed permit through the gate: {ratio:.2f}x faster than hand-made signing with cryptography "
          f"({'meets' if ratio >= 2 else 'misses'} 2x)")
    for name in ("DirectoryTokenVerifier.verify (hybrid)", "PqTokenSigner.verify (hybrid)"):
        r = t[name][0] / raw_verify
        print(f"{name}: {r:.2f} x cryptography's two raw checks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
