"""Two services talk over a SecureChannel: an agent runtime asks the gate service for a permit.

Each service holds its own OstrelKeyPair and knows the other's PublicKeyBundle (handed over as
bytes here, as a key directory or a deployment would). Each message is signed with ML-DSA-65
and Ed25519, sealed with ML-KEM-768 and X25519, and stands alone: no connection, no handshake.
Then someone who recorded the traffic sends the request again, and the gate service refuses it.
"""

from __future__ import annotations

import json
import uuid

from ostrel import ActionContext, Gate, OstrelKeyPair, PublicKeyBundle, SecureChannel

POLICY = """
[[policy]]
name = "agents-read-tickets"
effect = "permit"
conditions = [{ identity_kind = "agent" }, { action = "tickets.read" }]
"""

# Key material: each service generates its own, then publishes only its bundle.
runtime_keys = OstrelKeyPair.generate()
gate_keys = OstrelKeyPair.generate()
runtime_bundle_bytes = runtime_keys.public_keys().to_bytes()
gate_bundle_bytes = gate_keys.public_keys().to_bytes()

# Each side builds its own end of the channel from its keypair and the other's bundle.
runtime_end = SecureChannel(runtime_keys, PublicKeyBundle.from_bytes(gate_bundle_bytes))
gate_end = SecureChannel(gate_keys, PublicKeyBundle.from_bytes(runtime_bundle_bytes))
gate = Gate(POLICY, enable_drift=False)
print(f"agent runtime: {runtime_end!r}")
print(f"gate service:  {gate_end!r}")

# 1. The agent runtime asks for a permit. The context label says what the message is for; the
#    correlation id ties the answer to the question.
correlation = str(uuid.uuid4())
request = {"principal": "support-bot-7", "kind": "agent", "action": "tickets.read"}
wire = runtime_end.send_signed(json.dumps(request).encode(), "permit-request", correlation)
print(f"\n1. request sealed: {len(wire)} bytes on the wire")

# 2. The gate service opens it (decrypt, verify both signatures, replay and context checks),
#    evaluates it and answers over the same channel.
asked = json.loads(gate_end.receive_signed(wire, "permit-request"))
verdict = gate.evaluate(ActionContext(asked["principal"], asked["kind"], asked["action"]))
answer = {"verdict": verdict.kind, "token_id": verdict.token_id}
reply = gate_end.send_signed(json.dumps(answer).encode(), "permit-response", correlation)
print(f"2. gate service: {asked['principal']} wants {asked['action']} -> {verdict.kind.upper()}")

# 3. The agent runtime opens the answer; a request label would be refused here.
got = json.loads(runtime_end.receive_signed(reply, "permit-response"))
print(f"3. agent runtime: got {got['verdict'].upper()} with token {got['token_id'][:8]}")

# 4. The recorded request, sent again: the gate service has seen its nonce.
try:
    gate_end.receive_signed(wire, "permit-request")
    print("4. replay ACCEPTED (this must not happen)")
except ValueError as refused:
    print(f"4. replay refused: {refused}")

# 5. The answer presented as if it were a request: refused for its context.
forged = gate_end.send_signed(b"{}", "permit-response", correlation)
try:
    runtime_end.receive_signed(forged, "permit-request")
    print("5. wrong context ACCEPTED (this must not happen)")
except ValueError as refused:
    print(f"5. wrong context refused: {refused}")
