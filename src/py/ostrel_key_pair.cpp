/*
 * Exposes a native OstrelKeyPair to Python as the OstrelKeyPair class. Each factory (generate,
 * generate_with_expiry, from_secret_bytes, load_from_file) builds a native keypair and passes it
 * to share, which stores it behind a shared pointer to const inside KeyPairRef. Every later method
 * and property only reads through self.keypair. Methods convert their arguments first and end the
 * call through bind::pending() when a conversion fails. Native errors become Python exceptions
 * through bind::raise: Runtime for failures of the keypair itself, and Value for bad blobs or key
 * files. File work runs inside unlocked, away from the interpreter lock.
 */
#include "py/ostrel_key_pair.hpp"

#include <chrono>
#include <string>

#include "pq/directory/signed_directory_manifest.hpp"
#include "py/bind/entry.hpp"
#include "py/interpreter_lock.hpp"
#include "py/public_key_bundle.hpp"

namespace ostrel::py {

namespace {

using pq::OstrelKeyPair;

// Every factory ends here, so each reports errors in the same way. A failed Result becomes an
// exception of the kind the caller chose, with context naming the operation. A successful one is
// moved, not copied, into a new shared_ptr<const>, so no path leaves a mutable keypair reachable
// from Python.
bind::PyResult<KeyPairRef> share(common::Result<OstrelKeyPair, pq::PqError> kp, bind::ErrorKind kind,
                                 std::string_view context) {
  if (!kp) return bind::raise(kind, context, kp.error());
  return KeyPairRef{std::make_shared<const OstrelKeyPair>(std::move(*kp))};
}

// Each signature carries the name used in error messages and its parameters in order. The index
// given to a.get or a.raw below is a position in this list, so reordering parameters here means
// changing those indexes too.
constexpr bind::NoParams kGenerate{"OstrelKeyPair.generate()"};
constexpr bind::Signature kGenerateWithExpiry{"OstrelKeyPair.generate_with_expiry()",
                                              {bind::required("seconds")}};
constexpr bind::NoParams kPublicKeys{"OstrelKeyPair.public_keys()"};
constexpr bind::NoParams kToSecretBytes{"OstrelKeyPair.to_secret_bytes()"};
constexpr bind::Signature kFromSecretBytes{"OstrelKeyPair.from_secret_bytes()", {bind::required("data")}};
constexpr bind::Signature kSaveToFile{"OstrelKeyPair.save_to_file()", {bind::required("path")}};
constexpr bind::Signature kLoadFromFile{"OstrelKeyPair.load_from_file()", {bind::required("path")}};
constexpr bind::Signature kBuildSignedManifest{"OstrelKeyPair.build_signed_manifest()",
                                               {bind::required("bundles")}};

// With no parameters to read, the only possible failure is native generation, which is reported as
// a Runtime error.
bind::PyResult<KeyPairRef> generate(bind::ArgsOf<kGenerate>&) {
  return share(OstrelKeyPair::generate(), bind::ErrorKind::Runtime, "keypair generation");
}

// seconds arrives as a signed 64-bit integer and is passed to std::chrono::seconds unchanged. Any
// rule about zero or negative values is left to OstrelKeyPair::generate_with_expiry. Its error is
// reported under the same context as plain generation.
bind::PyResult<KeyPairRef> generate_with_expiry(bind::ArgsOf<kGenerateWithExpiry>& a) {
  auto seconds = a.get<std::int64_t>(0);
  if (!seconds) return bind::pending();
  return share(OstrelKeyPair::generate_with_expiry(std::chrono::seconds(*seconds)), bind::ErrorKind::Runtime,
               "keypair generation");
}

// Returns the bundle by value, so the Python PublicKeyBundle built from it does not depend on this
// keypair staying alive.
pq::PublicKeyBundle public_keys(const KeyPairRef& self) { return self.keypair->public_keys(); }

bind::PyResult<bind::Ref> to_secret_bytes(const KeyPairRef& self) {
  auto blob = self.keypair->to_secret_bytes();
  if (!blob) return bind::raise(bind::ErrorKind::Runtime, "keypair to_secret_bytes", blob.error());
  // Ref::steal takes ownership of the new bytes object without adding a reference. If bytes_to_py
  // fails, the Ref is empty and the call ends through pending().
  bind::Ref out = bind::Ref::steal(bind::bytes_to_py(blob->span()));
  if (!out) return bind::pending();
  return out;
}

// data must be a real bytes object, read in place for the duration of this call. A blob that does
// not parse is bad input from the caller, hence a Value error rather than Runtime.
bind::PyResult<KeyPairRef> from_secret_bytes(bind::ArgsOf<kFromSecretBytes>& a) {
  auto data = exact_bytes_argument(a.raw(0), "data");
  if (!data) return bind::pending();
  return share(OstrelKeyPair::from_secret_bytes(*data), bind::ErrorKind::Value, "keypair from_secret_bytes");
}

// Waits on: the file system (write, fsync, rename), without the interpreter lock.
bind::PyResult<void> save_to_file(const KeyPairRef& self, bind::ArgsOf<kSaveToFile>& a) {
  // The path is converted to a std::string while the lock is still held. The lambda below then
  // reads only native data.
  auto path = a.get<std::string>(0);
  if (!path) return bind::pending();
  // unlocked runs the lambda with the interpreter lock released and returns its Result. The write
  // is reported as a Runtime error on failure, because the caller's input was already accepted.
  auto saved = unlocked([&] { return self.keypair->save_to_file(*path); });
  if (!saved) return bind::raise(bind::ErrorKind::Runtime, "keypair save_to_file", saved.error());
  return {};
}

// Waits on: the file system, without the interpreter lock.
bind::PyResult<KeyPairRef> load_from_file(bind::ArgsOf<kLoadFromFile>& a) {
  // Same pattern as save_to_file, but a load failure is reported as a Value error, since a missing
  // or malformed key file counts as bad input.
  auto path = a.get<std::string>(0);
  if (!path) return bind::pending();
  return share(unlocked([&] { return OstrelKeyPair::load_from_file(*path); }), bind::ErrorKind::Value,
               "keypair load_from_file");
}

bind::PyResult<std::vector<std::uint8_t>> build_signed_manifest(const KeyPairRef& self,
                                                                bind::ArgsOf<kBuildSignedManifest>& a) {
  auto bundles = a.get<std::vector<pq::PublicKeyBundle>>(0);
  if (!bundles) return bind::pending();
  // The signing key is passed as a span over the keypair's own storage. Its bytes are not copied
  // here.
  auto manifest = pq::build_signed_manifest(*bundles, self.keypair->ml_dsa_signing_key.span());
  if (!manifest) return bind::raise(bind::ErrorKind::Runtime, "build manifest", manifest.error());
  // The manifest's JSON text is copied char by char into a byte vector, so Python receives bytes
  // rather than a str.
  const std::string json = manifest->to_json();
  return std::vector<std::uint8_t>(json.begin(), json.end());
}

// Each property getter reads the shared const keypair. is_expired asks the keypair on every read
// instead of storing a flag.
const std::string& id(const KeyPairRef& self) { return self.keypair->id; }
common::Instant created_at(const KeyPairRef& self) { return self.keypair->created_at; }
std::optional<common::Instant> expires_at(const KeyPairRef& self) { return self.keypair->expires_at; }
bool is_expired(const KeyPairRef& self) { return self.keypair->is_expired(); }

// Shows the id and expiry state only, never key material; for example
// "OstrelKeyPair(id=ostrel-key-..., expired=false)".
std::string repr_text(const KeyPairRef& self) {
  return "OstrelKeyPair(id=" + self.keypair->id +
         ", expired=" + (self.keypair->is_expired() ? "true" : "false") + ")";
}

// Entries flagged METH_CLASS are factories called on the class; the rest receive self. In each doc
// string, the text before "\n--\n" is the signature CPython reports for help(). The all-null last
// entry is the sentinel CPython needs to find the end of the table.
PyMethodDef methods[] = {
    {"generate", bind::as_method(&bind::function<kGenerate, &generate>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "generate($cls)\n--\n\nA new keypair (ML-DSA-65, ML-KEM-768, Ed25519, X25519) that never expires."},
    {"generate_with_expiry", bind::as_method(&bind::function<kGenerateWithExpiry, &generate_with_expiry>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "generate_with_expiry($cls, seconds)\n--\n\nA new keypair expiring `seconds` after its creation."},
    {"public_keys", bind::as_method(&bind::method<KeyPairRef, kPublicKeys, &public_keys>),
     METH_FASTCALL | METH_KEYWORDS, "public_keys($self)\n--\n\nThe public half, safe to share."},
    {"to_secret_bytes", bind::as_method(&bind::method<KeyPairRef, kToSecretBytes, &to_secret_bytes>),
     METH_FASTCALL | METH_KEYWORDS,
     "to_secret_bytes($self)\n--\n\nThe secret keypair blob (\"OTSK\"). It holds every secret key: keep it "
     "secret."},
    {"from_secret_bytes", bind::as_method(&bind::function<kFromSecretBytes, &from_secret_bytes>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_secret_bytes($cls, data)\n--\n\nThe keypair of a secret keypair blob; data must be bytes."},
    {"save_to_file", bind::as_method(&bind::method<KeyPairRef, kSaveToFile, &save_to_file>),
     METH_FASTCALL | METH_KEYWORDS,
     "save_to_file($self, path)\n--\n\nWrites the secret blob to an owner-only key file, replacing any "
     "previous "
     "one atomically."},
    {"load_from_file", bind::as_method(&bind::function<kLoadFromFile, &load_from_file>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load_from_file($cls, path)\n--\n\nThe keypair of a key file written by save_to_file."},
    {"build_signed_manifest",
     bind::as_method(&bind::method<KeyPairRef, kBuildSignedManifest, &build_signed_manifest>),
     METH_FASTCALL | METH_KEYWORDS,
     "build_signed_manifest($self, bundles)\n--\n\nA key-directory manifest over the bundles, signed with "
     "this "
     "keypair's ML-DSA-65 key; load it with PublicKeyDirectory.from_signed_file and this keypair's "
     "ml_dsa_verifying_key."},
    {nullptr, nullptr, 0, nullptr},
};

// Each property is computed through one of the getters above. The all-null entry terminates the
// table for CPython.
PyGetSetDef properties[] = {
    bind::property("id", &bind::computed<KeyPairRef, &id>, "Key id, \"ostrel-key-\" and a UUID."),
    bind::property("created_at", &bind::computed<KeyPairRef, &created_at>,
                   "Creation time, whole Unix seconds."),
    bind::property("expires_at", &bind::computed<KeyPairRef, &expires_at>,
                   "Expiry time, whole Unix seconds, or None for a keypair that never expires."),
    bind::property("is_expired", &bind::computed<KeyPairRef, &is_expired>,
                   "Whether the expiry time has passed."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// Assembles the Python type from the tables above and routes repr to repr_text. Unlike
// PermitToken, no constructor is registered, so the class-method factories are the way to get an
// instance.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::KeyPairRef>::create_type() {
  return make_class<py::KeyPairRef>({
      .qualified_name = "builtins.OstrelKeyPair",
      .doc = "A keypair holds both secret and public keys (ML-DSA-65, ML-KEM-768, Ed25519, X25519) under one "
             "id; "
             "share only public_keys().",
      .methods = py::methods,
      .getset = py::properties,
      .repr = &repr<py::KeyPairRef, &py::repr_text>,
  });
}
