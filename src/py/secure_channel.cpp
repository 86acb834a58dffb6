/*
 * Gives Python SecureChannel. The constructor builds one native pq::SecureChannel from a borrowed
 * key pair and a public key bundle, and four methods seal or open messages through it and return
 * bytes. Each method reads its arguments with the lock held and runs the native call inside
 * unlocked. Any error travels out as a Failure in an Outcome; settle turns it into a Python
 * exception once the lock is back, and to_bytes builds the final object. Sealed payloads travel as
 * JSON: serialize on the way out, parse on the way in.
 */
#include "py/secure_channel.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/entry.hpp"
#include "py/interpreter_lock.hpp"
#include "py/ostrel_key_pair.hpp"
#include "py/public_key_bundle.hpp"

namespace ostrel::py {

namespace {

using common::fail;
using common::Result;

// Every method works without the interpreter lock on what the call keeps alive: the bytes and
// str arguments (immutable, referenced by the caller's frame) read in place, and the channel
// (referenced by the instance, which the call borrows). The exception is set once the lock is
// back, from what the native side reported.
struct Failure {
  // The exception class to raise. Parse failures and refused openings use Value; sealing and
  // serializing failures use Runtime.
  bind::ErrorKind kind;
  std::string message;
};
template <class T>
using Outcome = Result<T, Failure>;

// Builds "context: text"; e.g. context "send_data failed" and text "bad key" give "send_data
// failed: bad key". It only builds a value and calls no Python API, so it works without the lock.
Failure failure(bind::ErrorKind kind, std::string_view context, std::string text) {
  std::string message(context);
  message += ": ";
  message += text;
  return Failure{kind, std::move(message)};
}

// The only place an Outcome meets Python, so it must run with the lock held, after unlocked has
// returned.
template <class T>
bind::PyResult<T> settle(Outcome<T>&& r) {
  if (!r) return bind::raise(r.error().kind, r.error().message);
  return std::move(*r);
}

// Views the bytes as characters without copying; the view is valid only while the buffer it came
// from is.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// There are two failure points, both Runtime: the seal itself, tagged with the caller's context,
// and the conversion of the sealed payload into JSON text.
Outcome<std::string> serialize(Result<pq::EncryptedPayload, pq::PqError>&& sealed, std::string_view context) {
  if (!sealed) return fail(failure(bind::ErrorKind::Runtime, context, sealed.error().display()));
  auto json = pq::serialize_encrypted_payload(*sealed);
  if (!json)
    return fail(failure(bind::ErrorKind::Runtime, "sealed payload serialize failed", json.error().text));
  return std::move(*json);
}

// Text that does not parse as a sealed payload is a fault in the caller's input, so it becomes a
// ValueError.
Outcome<pq::EncryptedPayload> parse(std::span<const std::uint8_t> sealed) {
  auto payload = pq::parse_encrypted_payload(as_text(sealed));
  if (!payload)
    return fail(failure(bind::ErrorKind::Value, "sealed payload parse failed", payload.error().display()));
  return std::move(*payload);
}

// Any refusal from the channel's receive call is reported as ValueError, under the caller's
// context.
Outcome<std::vector<std::uint8_t>> opened(Result<std::vector<std::uint8_t>, pq::PqError>&& data,
                                          std::string_view context) {
  if (!data) return fail(failure(bind::ErrorKind::Value, context, data.error().display()));
  return std::move(*data);
}

// The two overloads turn the sealed JSON text and the opened data into bytes. An empty PyResult
// means settle has already raised, so null is passed through.
PyObject* to_bytes(bind::PyResult<std::string>&& json) {
  if (!json) return nullptr;
  return PyBytes_FromStringAndSize(json->data(), static_cast<Py_ssize_t>(json->size()));
}

PyObject* to_bytes(bind::PyResult<std::vector<std::uint8_t>>&& data) {
  if (!data) return nullptr;
  return bind::bytes_to_py(*data);
}

constexpr bind::Signature kNew{"SecureChannel.__new__()",
                               {bind::required("local_keypair"), bind::required("remote_public_keys")}};

bind::PyResult<SecureChannelRef> construct(bind::ArgsOf<kNew>& a) {
  auto local = a.get<bind::Borrowed<KeyPairRef>>(0);
  if (!local) return bind::pending();
  auto remote = a.get<bind::Borrowed<pq::PublicKeyBundle>>(1);
  if (!remote) return bind::pending();
  // The key pair and the bundle are borrowed from the call's arguments, which keep them alive
  // while the lock is let go for construction.
  const pq::OstrelKeyPair& keypair = *local->get().keypair;
  const pq::PublicKeyBundle& bundle = remote->get();
  // Expanding the signing and decapsulation keys is the costly part of building a channel.
  return SecureChannelRef{unlocked([&] { return std::make_shared<pq::SecureChannel>(keypair, bundle); })};
}

constexpr bind::Signature kSendData{"SecureChannel.send_data()", {bind::required("data")}};

PyObject* send_data(const SecureChannelRef& self, bind::ArgsOf<kSendData>& a) {
  // Only exact bytes are accepted, and they are read in place. These functions return a PyObject*
  // rather than a PyResult, so a failed check returns null at once.
  auto data = exact_bytes_argument(a.raw(0), "data");
  if (!data) return nullptr;
  const pq::SecureChannel& channel = *self.channel;
  // The native error becomes a Failure inside the lambda, so no Python API is touched until settle
  // runs.
  return to_bytes(settle(unlocked([&] { return serialize(channel.send_data(*data), "send_data failed"); })));
}

constexpr bind::Signature kSendSigned{
    "SecureChannel.send_signed()",
    {bind::required("data"), bind::required("context_id"), bind::required("correlation_id")}};

PyObject* send_signed(const SecureChannelRef& self, bind::ArgsOf<kSendSigned>& a) {
  auto data = exact_bytes_argument(a.raw(0), "data");
  if (!data) return nullptr;
  auto context_id = a.get<std::string_view>(1);
  if (!context_id) return nullptr;
  auto correlation_id = a.get<std::string_view>(2);
  if (!correlation_id) return nullptr;
  const pq::SecureChannel& channel = *self.channel;
  return to_bytes(settle(unlocked([&] {
    return serialize(channel.send_signed(*data, *context_id, *correlation_id), "send_signed failed");
  })));
}

constexpr bind::Signature kReceiveData{"SecureChannel.receive_data()", {bind::required("sealed")}};

PyObject* receive_data(const SecureChannelRef& self, bind::ArgsOf<kReceiveData>& a) {
  auto sealed = exact_bytes_argument(a.raw(0), "sealed");
  if (!sealed) return nullptr;
  const pq::SecureChannel& channel = *self.channel;
  return to_bytes(settle(unlocked([&]() -> Outcome<std::vector<std::uint8_t>> {
    auto payload = parse(*sealed);
    // A parse failure is returned as it is. It keeps its Value kind and its own "sealed payload
    // parse failed" prefix rather than the method's context.
    if (!payload) return fail(std::move(payload.error()));
    return opened(channel.receive_data(*payload), "receive_data failed");
  })));
}

constexpr bind::Signature kReceiveSigned{"SecureChannel.receive_signed()",
                                         {bind::required("sealed"), bind::required("expected_context_id")}};

PyObject* receive_signed(const SecureChannelRef& self, bind::ArgsOf<kReceiveSigned>& a) {
  auto sealed = exact_bytes_argument(a.raw(0), "sealed");
  if (!sealed) return nullptr;
  auto expected = a.get<std::string_view>(1);
  if (!expected) return nullptr;
  // Unlike the other methods, this one takes the channel as non-const: receive_signed changes the
  // channel's state by recording messages it has accepted.
  pq::SecureChannel& channel = *self.channel;
  return to_bytes(settle(unlocked([&]() -> Outcome<std::vector<std::uint8_t>> {
    auto payload = parse(*sealed);
    if (!payload) return fail(std::move(payload.error()));
    return opened(channel.receive_signed(*payload, *expected), "receive_signed failed");
  })));
}

// Both key ids are read by reference from the channel, which the instance keeps alive through its
// shared_ptr while the property is read.
const std::string& local_key_id(const SecureChannelRef& self) { return self.channel->local_key_id(); }
const std::string& remote_key_id(const SecureChannelRef& self) { return self.channel->remote_key_id(); }

// Shows both key ids; e.g. local "a" and remote "b" give SecureChannel(local=a, remote=b).
std::string repr(const SecureChannelRef& self) {
  return "SecureChannel(local=" + self.channel->local_key_id() + ", remote=" + self.channel->remote_key_id() +
         ")";
}

// In each docstring, the text before "--" is the signature that Python's introspection reads.
PyMethodDef methods[] = {
    {"send_data", bind::as_method(&bind::method<SecureChannelRef, kSendData, &send_data>),
     METH_FASTCALL | METH_KEYWORDS,
     "send_data($self, data)\n--\n\n"
     "The data sealed for the remote service (encryption only): JSON bytes to store or transmit as you "
     "like."},
    {"send_signed", bind::as_method(&bind::method<SecureChannelRef, kSendSigned, &send_signed>),
     METH_FASTCALL | METH_KEYWORDS,
     "send_signed($self, data, context_id, correlation_id)\n--\n\n"
     "The data signed with this side's ML-DSA-65 and Ed25519 keys, then sealed for the remote service "
     "together "
     "with the two labels. The labels are protected by the encryption only."},
    {"receive_data", bind::as_method(&bind::method<SecureChannelRef, kReceiveData, &receive_data>),
     METH_FASTCALL | METH_KEYWORDS,
     "receive_data($self, sealed)\n--\n\n"
     "The data of a payload sealed for this side. Raises ValueError when it cannot be read or opened."},
    {"receive_signed", bind::as_method(&bind::method<SecureChannelRef, kReceiveSigned, &receive_signed>),
     METH_FASTCALL | METH_KEYWORDS,
     "receive_signed($self, sealed, expected_context_id)\n--\n\n"
     "The data of a signed message from the remote service: decrypted, both signatures verified, accepted "
     "once (a replay raises ValueError), and its context compared with expected_context_id. A message "
     "refused "
     "for its context counts as seen."},
    {nullptr, nullptr, 0, nullptr},
};

// Both properties read the channel each time they are accessed; nothing is cached on the instance.
PyGetSetDef properties[] = {
    bind::property("local_key_id", &bind::computed<SecureChannelRef, &local_key_id>, "This side's key id."),
    bind::property("remote_key_id", &bind::computed<SecureChannelRef, &remote_key_id>,
                   "The remote service's key id, from its bundle."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// The constructor runs construct with kNew's argument names, and repr uses the repr function
// above.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::SecureChannelRef>::create_type() {
  return make_class<py::SecureChannelRef>({
      .qualified_name = "builtins.SecureChannel",
      .doc =
          "SecureChannel(local_keypair, remote_public_keys)\n--\n\n"
          "A channel to another service, from this side's OstrelKeyPair and the other's PublicKeyBundle. "
          "Messages are sealed with ML-KEM-768 and X25519 (HKDF-SHA-256, ChaCha20-Poly1305) and stand alone; "
          "signed ones are accepted once per channel object. Safe to use from several threads.",
      .constructor = &constructor<py::SecureChannelRef, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
      .repr = &repr<py::SecureChannelRef, &py::repr>,
  });
}
