"""ostrel keygen, public-key and manifest: key files, their public bundles, and directory
manifests signed by a root key.

Key files hold secret keys: they are written owner-only (mode 600), never printed, and never
overwritten unless asked. Public bundles and manifests are public.
"""

from __future__ import annotations

import datetime
import json
import os
import stat
import tempfile

from ostrel import OstrelKeyPair, PublicKeyBundle, PublicKeyDirectory
from ostrel import _ostrel_engine as _engine
from ostrel.cli.files import InputError, read_bytes, shown

SECRET_MAGIC = b"OTSK"
BUNDLE_MAGIC = b"OTPB"
MAX_LIFETIME_SECS = _engine._limits["key_lifetime_max_secs"]


def utc_text(seconds: int | None) -> str:
    if seconds is None:
        return "never"
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_secs() -> int:
    return int(datetime.datetime.now(datetime.timezone.utc).timestamp())


def lifetime_secs(text: str) -> int:
    """--expires-in, read as the policy engine reads durations."""
    seconds = _engine._parse_duration_secs(text)
    if seconds is None:
        raise InputError(f"--expires-in {text!r}: not a duration (a whole number with s, m, h or d, such as 90d)")
    if seconds == 0:
        raise InputError(f"--expires-in {text!r}: the key would be expired at once")
    if seconds > MAX_LIFETIME_SECS:
        raise InputError(f"--expires-in {text!r}: longer than the {MAX_LIFETIME_SECS} seconds a key can be given")
    return seconds


def sync_directory(path: str) -> None:
    """Makes a rename or a new file in the directory of `path` survive a crash."""
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_key_file(keypair: OstrelKeyPair, path: str, force: bool) -> None:
    """Writes the secret key file owner-only. Without `force` an existing path (a dangling link
    included) is left alone: it is tested and claimed in one step. The key file writer puts the
    complete new file in place in one step, so a failed write never costs an old key."""
    if not force:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            raise InputError(f"{shown(path)}: already exists; keygen does not overwrite a key file "
                             "(--force replaces it)") from None
        except OSError as e:
            raise InputError(f"{shown(path)}: cannot create: {e.strerror or e}") from None
        try:
            os.fchmod(fd, 0o600)  # whatever the umask left, the writer keeps no more than this
        finally:
            os.close(fd)
    try:
        keypair.save_to_file(path)
    except RuntimeError as e:
        if not force:
            os.unlink(path)
        raise InputError(f"{shown(path)}: cannot write the key file: {shown(str(e))}") from None


def warn_if_exposed(path: str, out) -> str | None:
    """A warning when others than the owner may read a secret key file."""
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return None
    if mode & 0o077:
        text = f"{shown(path)} is readable or writable by others (mode {mode:03o}); it holds secret keys: chmod 600 it"
        out.err(f"warning: {text}")
        return text
    return None


def load_keypair(path: str) -> OstrelKeyPair:
    try:
        return OstrelKeyPair.load_from_file(path)
    except ValueError as e:
        raise InputError(f"{shown(path)}: not a readable key file: {shown(str(e))}") from None


def read_bundle(path: str) -> PublicKeyBundle:
    """A public bundle file: its JSON (what `ostrel public-key` prints) or its binary form."""
    data = read_bytes(path)
    if data.startswith(SECRET_MAGIC):
        raise InputError(f"{shown(path)}: is a secret key file, not a public bundle; "
                         f"`ostrel public-key {shown(path)}` prints its public bundle")
    try:
        if data.startswith(BUNDLE_MAGIC):
            return PublicKeyBundle.from_bytes(data)
        return PublicKeyBundle.from_json(data.decode("utf-8"))
    except UnicodeDecodeError as e:
        raise InputError(f"{shown(path)}: not a public key bundle (not UTF-8 text: {e.reason} at byte {e.start})") from None
    except ValueError as e:
        raise InputError(f"{shown(path)}: not a public key bundle: {shown(str(e))}") from None


def key_fields(path: str, keypair_or_bundle) -> dict:
    return {"path": path, "id": keypair_or_bundle.id, "created_at": keypair_or_bundle.created_at,
            "expires_at": keypair_or_bundle.expires_at}


# keygen -----------------------------------------------------------------------------------------


def run_keygen(args, out) -> int:
    seconds = None if args.expires_in is None else lifetime_secs(args.expires_in)
    try:
        keypair = OstrelKeyPair.generate() if seconds is None else OstrelKeyPair.generate_with_expiry(seconds)
    except RuntimeError as e:
        raise InputError(f"cannot generate a keypair: {e}") from None
    write_key_file(keypair, args.out, args.force)
    if args.json:
        out.json({**key_fields(args.out, keypair), "mode": "600"})
        return 0
    out.line(f"wrote {shown(keypair.id)} to {shown(args.out)} (mode 600, secret: share only its public bundle)")
    out.line(f"  created: {utc_text(keypair.created_at)}")
    out.line(f"  expires: {utc_text(keypair.expires_at)}")
    out.line(f"  public bundle: ostrel public-key {shown(args.out)}")
    return 0


# public-key -------------------------------------------------------------------------------------


def run_public_key(args, out) -> int:
    keypair = load_keypair(args.keyfile)
    warning = warn_if_exposed(args.keyfile, out)
    bundle = keypair.public_keys()
    text = bundle.to_json()
    if args.json:
        out.json({**key_fields(args.keyfile, bundle), "expired": keypair.is_expired,
                  "warnings": [warning] if warning else [], "bundle": json.loads(text)})
    else:
        out.line(text)
    return 0


# manifest ---------------------------------------------------------------------------------------


def write_public_file(path: str, data: bytes, check) -> None:
    """Writes `data` beside `path`, runs `check` on the new file, then puts it in place in one
    step, so that a directory reloading `path` reads the old manifest or the new, never a part."""
    if os.path.isdir(path):
        raise InputError(f"{shown(path)}: is a directory")
    try:
        fd, tmp = tempfile.mkstemp(prefix=".ostrel-manifest-", dir=os.path.dirname(os.path.abspath(path)))
    except OSError as e:
        raise InputError(f"{shown(path)}: cannot create: {e.strerror or e}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        check(tmp)
        os.replace(tmp, path)
    except OSError as e:
        os.unlink(tmp)
        raise InputError(f"{shown(path)}: cannot write: {e.strerror or e}") from None
    except BaseException:
        os.unlink(tmp)
        raise
    sync_directory(path)


def run_manifest(args, out) -> int:
    warnings = []
    root = load_keypair(args.root)
    exposed = warn_if_exposed(args.root, out)
    if exposed:
        warnings.append(exposed)
    bundles = [read_bundle(p) for p in args.bundles]

    def warn(text):
        warnings.append(text)
        out.err(f"warning: {text}")

    if root.is_expired:
        warn(f"the root key {shown(root.id)} expired at {utc_text(root.expires_at)}")
    seen = {}
    for path, bundle in zip(args.bundles, bundles):
        if bundle.id in seen:
            warn(f"{shown(path)}: {shown(bundle.id)} is also in {shown(seen[bundle.id])}; a directory serves the later one")
        seen[bundle.id] = path
        if bundle.expires_at is not None and bundle.expires_at < now_secs():
            warn(f"{shown(path)}: {shown(bundle.id)} expired at {utc_text(bundle.expires_at)}; verifiers that enforce expiry "
                 "refuse its tokens")
    try:
        manifest = root.build_signed_manifest(bundles)
    except RuntimeError as e:
        raise InputError(f"cannot build the manifest: {e}") from None
    root_key = root.public_keys().ml_dsa_verifying_key

    def loads_as_signed(path):
        # The manifest must load the way a verifier pinned to this root loads it.
        try:
            directory = PublicKeyDirectory.from_signed_file(path, root_key)
        except ValueError as e:
            raise InputError(f"{shown(args.out)}: the new manifest does not load: {shown(str(e))}") from None
        if len(directory) != len(seen):
            raise InputError(f"{shown(args.out)}: the new manifest holds {len(directory)} keys, not {len(seen)}")

    write_public_file(args.out, manifest, loads_as_signed)
    if args.json:
        out.json({"path": args.out, "root_id": root.id, "keys": list(seen), "bytes": len(manifest),
                  "warnings": warnings})
        return 0
    out.line(f"wrote {shown(args.out)}: {len(seen)} {'key' if len(seen) == 1 else 'keys'} signed by the root {shown(root.id)}")
    for key_id, path in seen.items():
        out.line(f"  {shown(key_id)}  ({shown(path)})")
    out.line(f"  verifiers pin the root's ml_dsa_verifying_key: ostrel public-key {shown(args.root)}")
    return 0
