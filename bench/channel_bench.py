#!/usr/bin/env python3
"""SecureChannel round trips beside the same construction written in Python with pyca/cryptography
(what a user would write: keys loaded once per channel, the JSON format with byte strings as
arrays of integers, a set of seen nonces behind a lock), both measured in this one run.

  make install && python3 bench/channel_bench.py [--rounds 101] [--threads-messages 400]

Round trips: send_data + receive_data and send_signed + receive_signed, for 100-byte and 64-KiB
messages. Each round trip is timed in process CPU time (so other load on a shared machine counts
against nobody), ours and the peer's alternating, and the median is printed in microseconds with
the ratio peer / ours (above 1 means ours is faster).

Threads: N signed messages received on one channel by 1 thread, then by 4 threads sharing the
same channel object (a fresh one per run, so every nonce is new); wall-clock messages per second
and the speed-up of 4 threads over 1. Only meaningful on an otherwise idle machine with 4 cores.
"""
import argparse
import datetime
import json
import os
import statistics
import threading
import time
import uuid

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519, mldsa, mlkem, x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from ostrel import OstrelKeyPair, SecureChannel

SALT = b"morvel-hx-seed-r4"
INFO = b"ostrel-pq-channel-key-v1"


class PeerChannel:
    """The same channel in Python: hybrid sealing, sign-then-encrypt, replay set, context check."""

    def __init__(self, local, remote):
        rec = json.loads(local.to_secret_bytes()[5:])
        self.local_id = rec["id"]
        self.dk = mlkem.MLKEM768PrivateKey.from_seed_bytes(bytes(rec["ml_kem_decapsulation_key"]))
        self.x_sk = x25519.X25519PrivateKey.from_private_bytes(bytes(rec["x25519_secret_key"]))
        self.sig = mldsa.MLDSA65PrivateKey.from_seed_bytes(bytes(rec["ml_dsa_signing_key"]))
        self.ed = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(rec["ed25519_signing_key"]))
        self.remote_id = remote.id
        self.ek = mlkem.MLKEM768PublicKey.from_public_bytes(remote.ml_kem_encapsulation_key)
        self.x_pk = x25519.X25519PublicKey.from_public_bytes(remote.x25519_public_key)
        self.vk = mldsa.MLDSA65PublicKey.from_public_bytes(remote.ml_dsa_verifying_key)
        self.ed_vk = ed25519.Ed25519PublicKey.from_public_bytes(remote.ed25519_verifying_key)
        self.seen = set()
        self.lock = threading.Lock()

    @staticmethod
    def _key(ikm):
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=INFO).derive(ikm)

    def send_data(self, data):
        ss, ct = self.ek.encapsulate()
        eph = x25519.X25519PrivateKey.generate()
        key = self._key(ss + eph.exchange(self.x_pk))
        nonce = os.urandom(12)
        enc = ChaCha20Poly1305(key).encrypt(nonce, data, self.remote_id.encode())
        return json.dumps({
            "kem_ciphertext": list(ct), "encrypted_data": list(enc), "nonce": list(nonce), "auth_tag": [],
            "ephemeral_x25519_pk": list(eph.public_key().public_bytes_raw()),
            "recipient_key_id": self.remote_id, "payload_id": str(uuid.uuid4())}, separators=(",", ":")).encode()

    def receive_data(self, sealed):
        p = json.loads(sealed)
        if p["recipient_key_id"] != self.local_id:
            raise ValueError("recipient key id mismatch")
        ikm = self.dk.decapsulate(bytes(p["kem_ciphertext"]))
        if p.get("ephemeral_x25519_pk"):
            ikm += self.x_sk.exchange(x25519.X25519PublicKey.from_public_bytes(bytes(p["ephemeral_x25519_pk"])))
        return ChaCha20Poly1305(self._key(ikm)).decrypt(bytes(p["nonce"]), bytes(p["encrypted_data"]),
                                                         p["recipient_key_id"].encode())

    @staticmethod
    def _message(data, nonce, signed_at):
        return data + nonce.encode() + signed_at.removesuffix("Z").encode() + b"+00:00"

    def send_signed(self, data, context_id, correlation_id):
        nonce = str(uuid.uuid4())
        signed_at = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        msg = self._message(data, nonce, signed_at)
        body = json.dumps({
            "signed_payload": {"data": list(data), "ml_dsa_signature": list(self.sig.sign(msg)),
                               "ed25519_signature": list(self.ed.sign(msg)), "key_id": self.local_id,
                               "signed_at": signed_at, "nonce": nonce},
            "context_id": context_id, "correlation_id": correlation_id}, separators=(",", ":")).encode()
        return self.send_data(body)

    def receive_signed(self, sealed, expected_context_id):
        m = json.loads(self.receive_data(sealed))
        sp = m["signed_payload"]
        data = bytes(sp["data"])
        msg = self._message(data, sp["nonce"], sp["signed_at"])
        self.vk.verify(bytes(sp["ml_dsa_signature"]), msg)
        self.ed_vk.verify(bytes(sp["ed25519_signature"]), msg)
        with self.lock:
            if sp["nonce"] in self.seen:
                raise ValueError(f"replay detected: nonce {sp['nonce']} already seen")
            self.seen.add(sp["nonce"])
        if m["context_id"] != expected_context_id:
            raise ValueError("context mismatch")
        return data


def cpu_us(fn):
    t = time.process_time_ns()
    fn()
    return (time.process_time_ns() - t) / 1000


def round_trips(rounds, a_keys, b_keys):
    ours_a = SecureChannel(a_keys, b_keys.public_keys())
    peer_a = PeerChannel(a_keys, b_keys.public_keys())
    print(f"{'round trip':<28}{'ostrel us':>12}{'cryptography us':>18}{'peer/ours':>12}")
    for size in (100, 64 * 1024):
        data = os.urandom(size)
        for flow in ("data", "signed"):
            # Fresh receivers per row: the signed rows fill their nonce windows.
            ours_b = SecureChannel(b_keys, a_keys.public_keys())
            peer_b = PeerChannel(b_keys, a_keys.public_keys())
            if flow == "data":
                ours_fn = lambda: ours_b.receive_data(ours_a.send_data(data))
                peer_fn = lambda: peer_b.receive_data(peer_a.send_data(data))
            else:
                ours_fn = lambda: ours_b.receive_signed(ours_a.send_signed(data, "ctx", "c"), "ctx")
                peer_fn = lambda: peer_b.receive_signed(peer_a.send_signed(data, "ctx", "c"), "ctx")
            assert ours_fn() == data and peer_fn() == data
            # Each receiver accepts the other's messages: the formats agree.
            if flow == "data":
                assert ours_b.receive_data(peer_a.send_data(data)) == data
                assert peer_b.receive_data(ours_a.send_data(data)) == data
            else:
                assert ours_b.receive_signed(peer_a.send_signed(data, "ctx", "c"), "ctx") == data
                assert peer_b.receive_signed(ours_a.send_signed(data, "ctx", "c"), "ctx") == data
            n = rounds if size == 100 else max(11, rounds // 4)
            ours_t, peer_t = [], []
            for _ in range(n):
                ours_t.append(cpu_us(ours_fn))
                peer_t.append(cpu_us(peer_fn))
            o, p = statistics.median(ours_t), statistics.median(peer_t)
            label = f"{flow} {'100 B' if size == 100 else '64 KiB'}"
            print(f"{label:<28}{o:>12.0f}{p:>18.0f}{p / o:>12.2f}")


def threads(messages, a_keys, b_keys):
    sender = SecureChannel(a_keys, b_keys.public_keys())
    batch = [sender.send_signed(os.urandom(100), "ctx", "c") for _ in range(messages)]

    def run(n_threads):
        receiver = SecureChannel(b_keys, a_keys.public_keys())
        parts = [batch[i::n_threads] for i in range(n_threads)]

        def drain(part):
            for s in part:
                receiver.receive_signed(s, "ctx")

        workers = [threading.Thread(target=drain, args=(p,)) for p in parts]
        t = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return messages / (time.perf_counter() - t)

    one, four = run(1), run(4)
    print(f"\nreceive_signed on one channel, {messages} messages of 100 B (wall clock, {os.cpu_count()} cores):")
    print(f"  1 thread  {one:>10.0f} msg/s")
    print(f"  4 threads {four:>10.0f} msg/s   speed-up {four / one:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=101)
    ap.add_argument("--threads-messages", type=int, default=400)
    args = ap.parse_args()
    a_keys, b_keys = OstrelKeyPair.generate(), OstrelKeyPair.generate()
    round_trips(args.rounds, a_keys, b_keys)
    threads(args.threads_messages, a_keys, b_keys)


if __name__ == "__main__":
    main()
