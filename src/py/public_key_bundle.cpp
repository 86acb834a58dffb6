/*
 * Exposes pq::PublicKeyBundle to Python as PublicKeyBundle, held as a value. It also defines
 * exact_bytes_argument, which the keypair binding uses as well. Bundles round-trip through two
 * encodings, a binary blob and JSON. The from_ class methods parse the caller's data and raise
 * Value errors on bad input. The to_ methods raise Runtime errors, because a failure there comes
 * from the bundle, not the caller.
 */
#include "py/public_key_bundle.hpp"

#include <string>

#include "py/bind/entry.hpp"

namespace ostrel::py {

// PyBytes_Check accepts bytes and its subclasses, but rejects bytearray, memoryview and str.
// PyBytes_AsStringAndSize yields a pointer into the object's own buffer, so the returned span
// borrows it. The span stays usable only while obj is alive, which holds for the call that passed
// it.
bind::PyResult<std::span<const std::uint8_t>> exact_bytes_argument(PyObject* obj, std::string_view param) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // A failed type check sets no error, so wrong_type supplies one. A failure inside
  // PyBytes_AsStringAndSize has already set its own error, which is kept. In both cases
  // prefix_argument_error is then given the parameter name.
  if (!PyBytes_Check(obj) || PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
    if (!PyErr_Occurred()) bind::wrong_type(obj, "PyBytes");
    bind::prefix_argument_error(param);
    return bind::pending();
  }
  // Reading object bytes through uint8_t* is allowed by the aliasing rules. size is non-negative
  // after a successful call, so the cast to size_t keeps its value.
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(size));
}

namespace {

using pq::PublicKeyBundle;

constexpr bind::NoParams kToBytes{"PublicKeyBundle.to_bytes()"};
constexpr bind::Signature kFromBytes{"PublicKeyBundle.from_bytes()", {bind::required("data")}};
constexpr bind::NoParams kToJson{"PublicKeyBundle.to_json()"};
constexpr bind::Signature kFromJson{"PublicKeyBundle.from_json()", {bind::required("data")}};

// Serializing a bundle that was already accepted can only fail inside the bundle, hence a Runtime
// error.
bind::PyResult<std::vector<std::uint8_t>> to_bytes(const PublicKeyBundle& b) {
  auto blob = b.to_bytes();
  if (!blob) return bind::raise(bind::ErrorKind::Runtime, "bundle to_bytes", blob.error());
  return std::move(*blob);
}

// The blob is parsed directly from the caller's bytes buffer. A blob that does not parse is
// reported as a Value error.
bind::PyResult<PublicKeyBundle> from_bytes(bind::ArgsOf<kFromBytes>& a) {
  auto data = exact_bytes_argument(a.raw(0), "data");
  if (!data) return bind::pending();
  auto b = PublicKeyBundle::from_bytes(*data);
  if (!b) return bind::raise(bind::ErrorKind::Value, "bundle from_bytes", b.error());
  return std::move(*b);
}

bind::PyResult<std::string> to_json(const PublicKeyBundle& b) {
  auto text = b.to_json();
  if (!text) return bind::raise(bind::ErrorKind::Runtime, "bundle to_json", text.error());
  return std::move(*text);
}

// data is read as text, not bytes, unlike from_bytes. A parse failure is a Value error.
bind::PyResult<PublicKeyBundle> from_json(bind::ArgsOf<kFromJson>& a) {
  auto text = a.get<std::string_view>(0);
  if (!text) return bind::pending();
  auto b = PublicKeyBundle::from_json(*text);
  if (!b) return bind::raise(bind::ErrorKind::Value, "bundle from_json", b.error());
  return std::move(*b);
}

// Reports key sizes, not key contents. A generated bundle would show "ml_dsa_vk=1952B,
// ml_kem_ek=1184B, ed25519_vk=32B, x25519_pk=32B", and a missing key shows 0B.
std::string repr_text(const PublicKeyBundle& b) {
  return "PublicKeyBundle(id=" + b.id + ", ml_dsa_vk=" + std::to_string(b.ml_dsa_verifying_key.size()) +
         "B, ml_kem_ek=" + std::to_string(b.ml_kem_encapsulation_key.size()) +
         "B, ed25519_vk=" + std::to_string(b.ed25519_verifying_key.size()) +
         "B, x25519_pk=" + std::to_string(b.x25519_public_key.size()) + "B)";
}

PyMethodDef methods[] = {
    {"to_bytes", bind::as_method(&bind::method<PublicKeyBundle, kToBytes, &to_bytes>),
     METH_FASTCALL | METH_KEYWORDS,
     "to_bytes($self)\n--\n\nThe public bundle blob: \"OTPB\", version 1, the bundle JSON."},
    {"from_bytes", bind::as_method(&bind::function<kFromBytes, &from_bytes>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_bytes($cls, data)\n--\n\nThe bundle of a public bundle blob; data must be bytes."},
    {"to_json", bind::as_method(&bind::method<PublicKeyBundle, kToJson, &to_json>),
     METH_FASTCALL | METH_KEYWORDS,
     "to_json($self)\n--\n\nCompact JSON; keys are arrays of integers 0 to 255, times RFC 3339 in UTC."},
    {"from_json", bind::as_method(&bind::function<kFromJson, &from_json>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_json($cls, data)\n--\n\nThe bundle of its JSON object (or an array of the seven values in "
     "order)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every property reads a PublicKeyBundle member directly through bind::field.
PyGetSetDef properties[] = {
    bind::property("id", &bind::field<&PublicKeyBundle::id>,
                   "Key id, \"ostrel-key-\" and a UUID when generated here."),
    bind::property("ml_dsa_verifying_key", &bind::field<&PublicKeyBundle::ml_dsa_verifying_key>,
                   "ML-DSA-65 verifying key (1952 bytes)."),
    bind::property("ml_kem_encapsulation_key", &bind::field<&PublicKeyBundle::ml_kem_encapsulation_key>,
                   "ML-KEM-768 encapsulation key (1184 bytes)."),
    bind::property("ed25519_verifying_key", &bind::field<&PublicKeyBundle::ed25519_verifying_key>,
                   "Ed25519 verifying key (32 bytes)."),
    bind::property("x25519_public_key", &bind::field<&PublicKeyBundle::x25519_public_key>,
                   "X25519 public key (32 bytes)."),
    bind::property("created_at", &bind::field<&PublicKeyBundle::created_at>,
                   "Creation time, whole Unix seconds."),
    bind::property("expires_at", &bind::field<&PublicKeyBundle::expires_at>,
                   "Expiry time, whole Unix seconds, or None for a key that never expires."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// No constructor is registered, so bundles come from from_bytes, from_json,
// OstrelKeyPair.public_keys or a directory fetch.
PyObject* ostrel::py::bind::ClassInfo<ostrel::pq::PublicKeyBundle>::create_type() {
  return make_class<pq::PublicKeyBundle>({
      .qualified_name = "builtins.PublicKeyBundle",
      .doc = "The public half of an OstrelKeyPair: its id, four public keys and timestamps. What verifiers "
             "and senders get; safe to publish.",
      .methods = py::methods,
      .getset = py::properties,
      .repr = &repr<pq::PublicKeyBundle, &py::repr_text>,
  });
}
