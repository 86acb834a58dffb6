"""Type stubs for the compiled core of the ostrel gate engine."""

from collections.abc import Callable, Sequence
from typing import final, type_check_only

from _typeshed import SupportsRead

__all__: list[str]

@final
class Gate:
    """The authorization gate: policy engine, drift evaluator and invariants over each ActionContext."""

    def __new__(
        cls,
        policy_toml: str,
        invariants: Sequence[tuple[str, str, float]] = ...,
        observe_only: bool = False,
        max_session_actions: int | None = None,
        enable_drift: bool = True,
        token_signer: PqTokenSigner | None = None,
        geo_drift_max_km: float | None = None,
        rate_store: RedisRateLimitStore | None = None,
        broadcaster: InMemoryInvalidationBroadcaster | RedisInvalidationBroadcaster | None = None,
    ) -> Gate: ...
    @staticmethod
    def from_dict(
        policies: object,
        invariants: Sequence[tuple[str, str, float]] = ...,
        observe_only: bool = False,
        max_session_actions: int | None = None,
        enable_drift: bool = True,
        token_signer: PqTokenSigner | None = None,
        geo_drift_max_km: float | None = None,
        rate_store: RedisRateLimitStore | None = None,
        broadcaster: InMemoryInvalidationBroadcaster | RedisInvalidationBroadcaster | None = None,
    ) -> Gate: ...
    @staticmethod
    def from_json_string(
        json_string: str,
        invariants: Sequence[tuple[str, str, float]] = ...,
        observe_only: bool = False,
        max_session_actions: int | None = None,
        enable_drift: bool = True,
        token_signer: PqTokenSigner | None = None,
        geo_drift_max_km: float | None = None,
        rate_store: RedisRateLimitStore | None = None,
        broadcaster: InMemoryInvalidationBroadcaster | RedisInvalidationBroadcaster | None = None,
    ) -> Gate: ...
    @staticmethod
    def from_json_file(
        path: str,
        invariants: Sequence[tuple[str, str, float]] = ...,
        observe_only: bool = False,
        max_session_actions: int | None = None,
        enable_drift: bool = True,
        token_signer: PqTokenSigner | None = None,
        geo_drift_max_km: float | None = None,
        rate_store: RedisRateLimitStore | None = None,
        broadcaster: InMemoryInvalidationBroadcaster | RedisInvalidationBroadcaster | None = None,
    ) -> Gate: ...
    def evaluate(self, ctx: ActionContext) -> Verdict: ...
    def reload(self, policy_toml: str) -> None: ...
    @property
    def evaluator_count(self) -> int: ...

@final
class ActionContext:
    """One attempted action: who acts, what is attempted, in which session, from where."""

    def __new__(
        cls,
        principal_id: str,
        principal_kind: str,
        action_name: str,
        roles: Sequence[str] = ...,
        resource: str | None = None,
        params: dict[str, float] | None = None,
        ip: str | None = None,
        session_id: str | None = None,
        current_geo: GeoLocation | None = None,
        origin_geo: GeoLocation | None = None,
        origin_ip: str | None = None,
        device: DeviceFingerprint | None = None,
        origin_device: DeviceFingerprint | None = None,
        session_started_at: int | None = None,
        action_count: int | None = None,
    ) -> ActionContext: ...
    def with_param(self, key: str, value: object) -> None: ...

@final
class GeoLocation:
    """Where an action or a session comes from."""

    def __new__(
        cls,
        country_code: str,
        region: str | None = None,
        city: str | None = None,
        latitude: float | None = None,
        longitude: float | None = None,
    ) -> GeoLocation: ...
    @property
    def country_code(self) -> str: ...
    @property
    def region(self) -> str | None: ...
    @property
    def city(self) -> str | None: ...
    @property
    def latitude(self) -> float | None: ...
    @property
    def longitude(self) -> float | None: ...
    def distance_km(self, other: GeoLocation) -> float | None: ...

@final
class DeviceFingerprint:
    """The device an action or a session comes from."""

    def __new__(cls, hash: str, description: str | None = None) -> DeviceFingerprint: ...
    @property
    def hash(self) -> str: ...
    @property
    def description(self) -> str | None: ...

@final
class Verdict:
    """The answer of a gate: permit, refuse or invalidate. Instances come from Gate.evaluate."""

    @property
    def kind(self) -> str: ...
    @property
    def evaluator(self) -> str | None: ...
    @property
    def reason(self) -> str | None: ...
    @property
    def code(self) -> str | None: ...
    @property
    def token_id(self) -> str | None: ...
    @property
    def is_permit(self) -> bool: ...
    @property
    def is_refuse(self) -> bool: ...
    @property
    def is_invalidate(self) -> bool: ...
    @property
    def permit_token(self) -> PermitToken | None: ...
    @property
    def signature(self) -> bytes | None: ...

@final
class PermitToken:
    """Proof that a gate permitted an action; valid for 30 seconds."""

    def __new__(
        cls,
        token_id: str,
        evaluation_id: str,
        issued_at: int,
        expires_at: int,
        action_name: str,
        signature: bytes | Sequence[int] | None = None,
    ) -> PermitToken: ...
    @property
    def token_id(self) -> str: ...
    @property
    def evaluation_id(self) -> str: ...
    @property
    def issued_at(self) -> int: ...
    @property
    def expires_at(self) -> int: ...
    @property
    def action_name(self) -> str: ...
    @property
    def signature(self) -> bytes | None: ...
    def canonical_bytes(self) -> bytes: ...

@final
class PqTokenSigner:
    """Signs permit tokens with ML-DSA-65, optionally with Ed25519 beside it."""

    @classmethod
    def pq_only(
        cls, ml_dsa_signing_key: bytes | Sequence[int], ml_dsa_verifying_key: bytes | Sequence[int], key_id: str
    ) -> PqTokenSigner: ...
    @classmethod
    def hybrid(
        cls,
        ml_dsa_signing_key: bytes | Sequence[int],
        ml_dsa_verifying_key: bytes | Sequence[int],
        ed25519_signing_key: bytes | Sequence[int],
        ed25519_verifying_key: bytes | Sequence[int],
        key_id: str,
    ) -> PqTokenSigner: ...
    @classmethod
    def generate_pq_only(cls, key_id: str | None = None) -> PqTokenSigner: ...
    @classmethod
    def generate_hybrid(cls, key_id: str | None = None) -> PqTokenSigner: ...
    @classmethod
    def from_keypair_pq_only(cls, keypair: OstrelKeyPair, key_id: str | None = None) -> PqTokenSigner: ...
    @classmethod
    def from_keypair_hybrid(cls, keypair: OstrelKeyPair, key_id: str | None = None) -> PqTokenSigner: ...
    def sign(self, token: PermitToken) -> bytes: ...
    def verify(self, token: PermitToken, signature: bytes | Sequence[int]) -> None: ...
    @property
    def key_id(self) -> str: ...
    @property
    def is_hybrid(self) -> bool: ...

@final
class OstrelKeyPair:
    """A keypair holds both secret and public keys; share only public_keys()."""

    @classmethod
    def generate(cls) -> OstrelKeyPair: ...
    @classmethod
    def generate_with_expiry(cls, seconds: int) -> OstrelKeyPair: ...
    def public_keys(self) -> PublicKeyBundle: ...
    def to_secret_bytes(self) -> bytes: ...
    @classmethod
    def from_secret_bytes(cls, data: bytes) -> OstrelKeyPair: ...
    def save_to_file(self, path: str) -> None: ...
    @classmethod
    def load_from_file(cls, path: str) -> OstrelKeyPair: ...
    def build_signed_manifest(self, bundles: Sequence[PublicKeyBundle]) -> bytes: ...
    @property
    def id(self) -> str: ...
    @property
    def created_at(self) -> int: ...
    @property
    def expires_at(self) -> int | None: ...
    @property
    def is_expired(self) -> bool: ...

@final
class PublicKeyBundle:
    """The public half of an OstrelKeyPair."""

    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes) -> PublicKeyBundle: ...
    def to_json(self) -> str: ...
    @classmethod
    def from_json(cls, data: str) -> PublicKeyBundle: ...
    @property
    def id(self) -> str: ...
    @property
    def ml_dsa_verifying_key(self) -> bytes: ...
    @property
    def ml_kem_encapsulation_key(self) -> bytes: ...
    @property
    def ed25519_verifying_key(self) -> bytes: ...
    @property
    def x25519_public_key(self) -> bytes: ...
    @property
    def created_at(self) -> int: ...
    @property
    def expires_at(self) -> int | None: ...

@final
class AuditEntry:
    """One audit record of a decision; immutable."""

    def __new__(
        cls,
        principal_id: str,
        action_name: str,
        verdict: str,
        verdict_detail: str,
        resource: str | None = None,
        decided_by: str | None = None,
        ip: str | None = None,
        evaluation_id: str | None = None,
        session_id: str | None = None,
    ) -> AuditEntry: ...
    @property
    def id(self) -> str: ...
    @property
    def principal_id(self) -> str: ...
    @property
    def action_name(self) -> str: ...
    @property
    def verdict(self) -> str: ...

@type_check_only
class _AuditChain:
    """What the two audit chains have in common; no class of this name exists at run time."""

    def append(self, entry: AuditEntry) -> int: ...
    def __len__(self) -> int: ...
    @property
    def length(self) -> int: ...
    @property
    def is_empty(self) -> bool: ...
    @property
    def head_hash(self) -> str: ...
    @property
    def is_hybrid(self) -> bool: ...
    @property
    def base_index(self) -> int: ...
    @property
    def anchor_hash(self) -> str: ...
    @property
    def resident_entries(self) -> int: ...

@final
class SignedAuditChain(_AuditChain):
    """A signed, hash-chained audit log in memory. Signing and verification release the GIL."""

    def __new__(cls, keypair: OstrelKeyPair, hybrid: bool = True) -> SignedAuditChain: ...
    def export_jsonl(self) -> bytes: ...
    def prune_before(self, before: int) -> int: ...
    def entries_since_jsonl(self, from_: int, /) -> bytes: ...
    def verify(self, public_keys: PublicKeyBundle) -> None: ...
    @staticmethod
    def verify_jsonl(data: bytes, public_keys: PublicKeyBundle, hybrid: bool | None = None) -> int: ...
    @staticmethod
    def verify_jsonl_segments(
        segments: Sequence[bytes], public_keys: PublicKeyBundle, hybrid: bool | None = None
    ) -> int: ...

@final
class ManagedAuditChain(_AuditChain):
    """A signed audit chain whose oldest entries a worker writes to a JSON-lines file."""

    def __new__(
        cls,
        keypair: OstrelKeyPair,
        sink_path: str,
        hybrid: bool = True,
        max_entries: int | None = None,
        max_bytes: int | None = None,
        flush_interval_secs: float | None = None,
        min_retained: int = 256,
        on_sink_failure: str = "buffer",
        buffer_ceiling: int = 1000000,
    ) -> ManagedAuditChain: ...
    def flush(self) -> int: ...
    def drain(self) -> int: ...
    def export_tail_jsonl(self) -> bytes: ...
    def stats(self) -> dict[str, int | bool]: ...
    @property
    def resident_bytes(self) -> int: ...

@final
class SecureChannel:
    """One service's end of a channel to another: seals for the remote bundle, opens with the local keypair."""

    def __new__(cls, local_keypair: OstrelKeyPair, remote_public_keys: PublicKeyBundle) -> SecureChannel: ...
    def send_data(self, data: bytes) -> bytes: ...
    def send_signed(self, data: bytes, context_id: str, correlation_id: str) -> bytes: ...
    def receive_data(self, sealed: bytes) -> bytes: ...
    def receive_signed(self, sealed: bytes, expected_context_id: str) -> bytes: ...
    @property
    def local_key_id(self) -> str: ...
    @property
    def remote_key_id(self) -> str: ...

@final
class PublicKeyDirectory:
    """Key id to PublicKeyBundle, in memory or from a (signed) file."""

    @classmethod
    def in_memory(cls, bundles: Sequence[PublicKeyBundle] = ...) -> PublicKeyDirectory: ...
    @classmethod
    def from_file(cls, path: str) -> PublicKeyDirectory: ...
    @classmethod
    def from_signed_file(cls, path: str, root_ml_dsa_verifying_key: bytes | Sequence[int]) -> PublicKeyDirectory: ...
    def fetch(self, key_id: str) -> PublicKeyBundle: ...
    def insert(self, bundle: PublicKeyBundle) -> None: ...
    def remove(self, key_id: str) -> bool: ...
    def reload(self) -> None: ...
    def __len__(self) -> int: ...
    @property
    def length(self) -> int: ...
    @property
    def is_empty(self) -> bool: ...
    @staticmethod
    def build_unsigned_manifest(bundles: Sequence[PublicKeyBundle]) -> bytes: ...
    @staticmethod
    def build_signed_manifest(bundles: Sequence[PublicKeyBundle], ml_dsa_signing_key: bytes | Sequence[int]) -> bytes: ...

@final
class DirectoryTokenVerifier:
    """Verifies permit tokens against the signers' bundles in a PublicKeyDirectory."""

    def __new__(cls, directory: PublicKeyDirectory, hybrid: bool = True) -> DirectoryTokenVerifier: ...
    def verify(self, token: PermitToken, signature: bytes | Sequence[int], *, enforce_expiry: bool = True) -> None: ...

@final
class RedisRateLimitStore:
    """Rate-limit counts kept in Redis, shared by every gate and replica using the same server."""

    @classmethod
    def from_url(cls, url: str) -> RedisRateLimitStore: ...

@final
class RedisSessionStore:
    """Sessions kept in Redis, so that an invalidation holds on every replica."""

    @classmethod
    def from_url(cls, url: str) -> RedisSessionStore: ...
    @classmethod
    def from_url_with_ttl(cls, url: str, ttl_secs: int) -> RedisSessionStore: ...
    def invalidate(self, session_id: str) -> None: ...
    def is_invalidated(self, session_id: str) -> bool: ...

@final
class InMemorySessionStore:
    """Sessions kept in this process."""

    def __new__(cls) -> InMemorySessionStore: ...
    def invalidate(self, session_id: str) -> None: ...
    def is_invalidated(self, session_id: str) -> bool: ...
    @property
    def len(self) -> int: ...

@final
class RedisInvalidationBroadcaster:
    """Announces invalidations to every replica over a Redis publish/subscribe channel."""

    @classmethod
    def from_url(cls, url: str, channel: str) -> RedisInvalidationBroadcaster: ...

@final
class InMemoryInvalidationBroadcaster:
    """Announces invalidations to the listeners of this process."""

    def __new__(cls) -> InMemoryInvalidationBroadcaster: ...
    def publish(self, target_kind: str, target_id: str, reason: str, evaluator: str = ...) -> None: ...
    @property
    def subscriber_count(self) -> int: ...

@final
class InvalidationScope:
    """Whose authority is withdrawn, why, and by whom; passed to listener callbacks."""

    @property
    def target_kind(self) -> str: ...
    @property
    def target_id(self) -> str: ...
    @property
    def reason(self) -> str: ...
    @property
    def evaluator(self) -> str: ...

@final
class InvalidationListenerHandle:
    """A running invalidation listener."""

    def abort(self) -> None: ...
    @property
    def is_finished(self) -> bool: ...

def spawn_invalidation_listener(
    broadcaster: InMemoryInvalidationBroadcaster | RedisInvalidationBroadcaster,
    callback: Callable[[InvalidationScope], object]
) -> InvalidationListenerHandle: ...

# Helpers of the package outside __all__: the logging bridge (ostrel.install_logging), the
# policy checker (ostrel check) and the audit log check (ostrel audit verify).
def _log_bridge_install(
    dispatch: Callable[[list[tuple[int, str, str, str, dict[str, object]]], int], object],
    min_level: int,
    capacity: int,
) -> None: ...
def _log_bridge_remove() -> None: ...
def _log_bridge_flush() -> None: ...
def _parse_duration_secs(text: str) -> int | None: ...
def _time_window_error(text: str) -> str | None: ...
def _check_audit_segments(
    segments: Sequence[bytes | SupportsRead[bytes]],
    public_keys: PublicKeyBundle,
    hybrid: bool | None = None,
    progress: Callable[[int, int], object] | None = None,
) -> (
    tuple[int, None, tuple[str, int, str] | None]
    | tuple[None, tuple[str, str, int, int, int | None, str], None]
): ...
# The engine's fallbacks and bounds the command line states: rate_limit_default_window_secs,
# session_age_default_max_secs, key_lifetime_max_secs, audit_log_line_max_bytes.
_limits: dict[str, int]
