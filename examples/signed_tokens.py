"""Signed permit tokens across processes.

A gate process signs every permit with its own keypair (ML-DSA-65 plus Ed25519). A downstream
service, in another process, trusts only a directory of public keys that a root authority signed,
and checks each token it receives against it before acting.

    python3 examples/signed_tokens.py            # sets up keys, runs the gate in a child, verifies here
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import tempfile

from ostrel import (
    ActionContext,
    DirectoryTokenVerifier,
    Gate,
    OstrelKeyPair,
    PermitToken,
    PqTokenSigner,
    PublicKeyDirectory,
)

POLICY = """
[[policy]]
name = "agents may transfer"
effect = "permit"
conditions = [{ identity_kind = "agent" }, { action = "payments.transfer" }]
"""


def gate_process(key_file: str) -> None:
    """The gate: its signer comes from its key file; each permit's token goes out over a wire."""
    signer = PqTokenSigner.from_keypair_hybrid(OstrelKeyPair.load_from_file(key_file))
    gate = Gate(POLICY, token_signer=signer)
    verdict = gate.evaluate(ActionContext("billing-agent", "agent", "payments.transfer"))
    token = verdict.permit_token
    print(json.dumps({
        "token_id": token.token_id,
        "evaluation_id": token.evaluation_id,
        "issued_at": token.issued_at,
        "expires_at": token.expires_at,
        "action_name": token.action_name,
        "signature": verdict.signature.decode(),  # the envelope is JSON text
    }))


def main() -> None:
    with tempfile.TemporaryDirectory() as work:
        work_dir = pathlib.Path(work)

        # Once: the root authority and the gate's keypair. The gate's secret stays in its key file
        # (owner-only); only its public bundle goes into the root-signed directory manifest.
        root = OstrelKeyPair.generate()
        gate_keys = OstrelKeyPair.generate_with_expiry(90 * 24 * 3600)
        key_file = work_dir / "gate.otsk"
        gate_keys.save_to_file(str(key_file))
        manifest = work_dir / "directory.json"
        manifest.write_bytes(root.build_signed_manifest([gate_keys.public_keys()]))
        print(f"gate key   {gate_keys.id} in {key_file.name} (mode {oct(key_file.stat().st_mode & 0o777)})")
        print(f"directory  {manifest.name}, signed by root {root.id}")


        # The gate runs elsewhere and hands a permit token over.
        wire = subprocess.run([sys.executable, __file__, "--gate", str(key_file)], check=True,
                              capture_output=True, text=True).stdout
        fields = json.loads(wire)
        fields["signature"] = fields["signature"].encode()
        print(f"received   token {fields['token_id'][:8]} for {fields['action_name']!r}")

        # The service pins the root's verifying key and checks every token against the directory.
        directory = PublicKeyDirectory.from_signed_file(str(manifest), root.public_keys().ml_dsa_verifying_key)
        verifier = DirectoryTokenVerifier(directory)  # hybrid: both signatures required

        token = PermitToken(**fields)
        verifier.verify(token, token.signature)
        print("verified   signature, signer's key and token lifetime all good")

        forged = PermitToken(**(fields | {"action_name": "payments.transfer_everything"}))
        try:
            verifier.verify(forged, forged.signature)
        except ValueError as refusal:
            print(f"refused    altered token: {refusal}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--gate":
        gate_process(sys.argv[2])
    else:
        main()
