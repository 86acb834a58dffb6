/*
 * Exposes pq::PqTokenSigner to Python as PqTokenSigner, held in TokenSignerRef through a shared
 * pointer. Signers come only from class methods: from raw keys (pq_only, hybrid), from a freshly
 * generated OstrelKeyPair, or from an existing Python OstrelKeyPair. A Hybrid flag picks whether
 * the Ed25519 keys are used beside the ML-DSA-65 ones. sign and verify borrow a Python PermitToken
 * and run the native signer over it. Their failures are reported as Runtime and Value errors
 * respectively.
 */
#include "py/pq_token_signer.hpp"

#include <optional>
#include <string>

#include "py/bind/entry.hpp"
#include "py/ostrel_key_pair.hpp"
#include "py/permit_token.hpp"

namespace ostrel::py {

namespace {

using pq::PqTokenSigner;

constexpr bind::Signature kPqOnly{
    "PqTokenSigner.pq_only()",
    {bind::required("ml_dsa_signing_key"), bind::required("ml_dsa_verifying_key"), bind::required("key_id")}};
constexpr bind::Signature kHybrid{
    "PqTokenSigner.hybrid()",
    {bind::required("ml_dsa_signing_key"), bind::required("ml_dsa_verifying_key"),
     bind::required("ed25519_signing_key"), bind::required("ed25519_verifying_key"),
     bind::required("key_id")}};
// key_id is optional for the generated and keypair-based signers. An absent key_id reaches
// from_keypair as an empty optional.
constexpr bind::Signature kGeneratePqOnly{"PqTokenSigner.generate_pq_only()", {bind::optional("key_id")}};
constexpr bind::Signature kGenerateHybrid{"PqTokenSigner.generate_hybrid()", {bind::optional("key_id")}};
constexpr bind::Signature kFromKeypairPqOnly{"PqTokenSigner.from_keypair_pq_only()",
                                             {bind::required("keypair"), bind::optional("key_id")}};
constexpr bind::Signature kFromKeypairHybrid{"PqTokenSigner.from_keypair_hybrid()",
                                             {bind::required("keypair"), bind::optional("key_id")}};
constexpr bind::Signature kSign{"PqTokenSigner.sign()", {bind::required("token")}};
constexpr bind::Signature kVerify{"PqTokenSigner.verify()",
                                  {bind::required("token"), bind::required("signature")}};

// The seed is read into common::SecureBytes, while the verifying key is read into a plain vector.
// from_keys receives views over both while they are still in scope. The two nullopts leave the
// Ed25519 slots empty, and false marks the signer as ML-DSA only.
bind::PyResult<TokenSignerRef> pq_only(bind::ArgsOf<kPqOnly>& a) {
  auto seed = a.get<common::SecureBytes>(0);
  if (!seed) return bind::pending();
  auto vk = a.get<std::vector<std::uint8_t>>(1);
  if (!vk) return bind::pending();
  auto key_id = a.get<std::string>(2);
  if (!key_id) return bind::pending();
  return TokenSignerRef{
      PqTokenSigner::from_keys({seed->span(), *vk, std::nullopt, std::nullopt}, std::move(*key_id), false)};
}

// Same steps as pq_only, with the Ed25519 seed and verifying key filling the two slots pq_only
// leaves empty. true marks the signer as hybrid.
bind::PyResult<TokenSignerRef> hybrid(bind::ArgsOf<kHybrid>& a) {
  auto seed = a.get<common::SecureBytes>(0);
  if (!seed) return bind::pending();
  auto vk = a.get<std::vector<std::uint8_t>>(1);
  if (!vk) return bind::pending();
  auto ed_seed = a.get<common::SecureBytes>(2);
  if (!ed_seed) return bind::pending();
  auto ed_vk = a.get<std::vector<std::uint8_t>>(3);
  if (!ed_vk) return bind::pending();
  auto key_id = a.get<std::string>(4);
  if (!key_id) return bind::pending();
  return TokenSignerRef{PqTokenSigner::from_keys(
      {seed->span(), *vk, ed_seed->span(), std::span<const std::uint8_t>(*ed_vk)}, std::move(*key_id), true)};
}

// One template serves both generate_pq_only and generate_hybrid. Sig selects the argument list,
// and Hybrid selects the signer kind at compile time. a.template is required because ArgsOf<Sig>
// depends on a template parameter. kp is local to this call, so only what the signer takes from it
// outlives the call.
template <const auto& Sig, bool Hybrid>
bind::PyResult<TokenSignerRef> generate(bind::ArgsOf<Sig>& a) {
  auto key_id = a.template get<std::optional<std::string>>(0);
  if (!key_id) return bind::pending();
  auto kp = pq::OstrelKeyPair::generate();
  if (!kp) return bind::raise(bind::ErrorKind::Runtime, "keypair generation", kp.error());
  return TokenSignerRef{PqTokenSigner::from_keypair(*kp, Hybrid, std::move(*key_id))};
}

// Borrowed gives access to the Python OstrelKeyPair without taking it over. get().keypair is its
// shared pointer, dereferenced so from_keypair receives the const native keypair itself.
template <const auto& Sig, bool Hybrid>
bind::PyResult<TokenSignerRef> from_keypair(bind::ArgsOf<Sig>& a) {
  auto keypair = a.template get<bind::Borrowed<KeyPairRef>>(0);
  if (!keypair) return bind::pending();
  auto key_id = a.template get<std::optional<std::string>>(1);
  if (!key_id) return bind::pending();
  return TokenSignerRef{PqTokenSigner::from_keypair(*keypair->get().keypair, Hybrid, std::move(*key_id))};
}

// The token is borrowed from its Python object for the call. A signing failure is a Runtime error,
// because the token was already accepted as an argument.
bind::PyResult<std::vector<std::uint8_t>> sign(const TokenSignerRef& self, bind::ArgsOf<kSign>& a) {
  auto token = a.get<bind::Borrowed<core::PermitToken>>(0);
  if (!token) return bind::pending();
  auto sig = self.signer->sign(token->get());
  if (!sig) return bind::raise(bind::ErrorKind::Runtime, "sign failed", sig.error());
  return std::move(*sig);
}

// Both arguments are converted before anything is verified. Any verifier error, such as a
// mismatched or malformed envelope, is raised as a Value error with the "verify failed" context.
// Success returns None, so callers detect failure by catching the exception.
bind::PyResult<void> verify(const TokenSignerRef& self, bind::ArgsOf<kVerify>& a) {
  auto token = a.get<bind::Borrowed<core::PermitToken>>(0);
  if (!token) return bind::pending();
  auto signature = a.get<std::vector<std::uint8_t>>(1);
  if (!signature) return bind::pending();
  auto ok = self.signer->verify(token->get(), *signature);
  if (!ok) return bind::raise(bind::ErrorKind::Value, "verify failed", ok.error());
  return {};
}

// Returns a reference into the signer, which the property conversion reads while self still holds
// the signer.
const std::string& key_id(const TokenSignerRef& self) { return self.signer->key_id(); }
bool is_hybrid(const TokenSignerRef& self) { return self.signer->is_hybrid(); }

// Each generate and from_keypair entry pairs a Signature with its own Hybrid flag in the template
// arguments. Mismatching them would build the other kind of signer under the documented name.
PyMethodDef methods[] = {
    {"pq_only", bind::as_method(&bind::function<kPqOnly, &pq_only>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "pq_only($cls, ml_dsa_signing_key, ml_dsa_verifying_key, key_id)\n--\n\n"
     "An ML-DSA-65 signer from raw keys: the 32-byte seed and the 1952-byte verifying key. Key lengths are "
     "checked when the signer is used."},
    {"hybrid", bind::as_method(&bind::function<kHybrid, &hybrid>), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "hybrid($cls, ml_dsa_signing_key, ml_dsa_verifying_key, ed25519_signing_key, ed25519_verifying_key, "
     "key_id)\n--\n\nAn ML-DSA-65 plus Ed25519 signer from raw keys."},
    {"generate_pq_only", bind::as_method(&bind::function<kGeneratePqOnly, &generate<kGeneratePqOnly, false>>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "generate_pq_only($cls, key_id=None)\n--\n\nAn ML-DSA-65 signer with fresh keys; key_id defaults to the "
     "new keypair's id."},
    {"generate_hybrid", bind::as_method(&bind::function<kGenerateHybrid, &generate<kGenerateHybrid, true>>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "generate_hybrid($cls, key_id=None)\n--\n\nAn ML-DSA-65 plus Ed25519 signer with fresh keys."},
    {"from_keypair_pq_only",
     bind::as_method(&bind::function<kFromKeypairPqOnly, &from_keypair<kFromKeypairPqOnly, false>>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_keypair_pq_only($cls, keypair, key_id=None)\n--\n\nAn ML-DSA-65 signer with the keypair's keys; "
     "key_id defaults to the keypair's id."},
    {"from_keypair_hybrid",
     bind::as_method(&bind::function<kFromKeypairHybrid, &from_keypair<kFromKeypairHybrid, true>>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_keypair_hybrid($cls, keypair, key_id=None)\n--\n\nAn ML-DSA-65 plus Ed25519 signer with the "
     "keypair's keys."},
    {"sign", bind::as_method(&bind::method<TokenSignerRef, kSign, &sign>), METH_FASTCALL | METH_KEYWORDS,
     "sign($self, token)\n--\n\nThe signature envelope (JSON bytes) over the token's canonical bytes."},
    {"verify", bind::as_method(&bind::method<TokenSignerRef, kVerify, &verify>),
     METH_FASTCALL | METH_KEYWORDS,
     "verify($self, token, signature)\n--\n\nChecks an envelope against this signer's own keys; raises "
     "ValueError when it does not verify."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    bind::property("key_id", &bind::computed<TokenSignerRef, &key_id>,
                   "The key id stamped into every envelope."),
    bind::property("is_hybrid", &bind::computed<TokenSignerRef, &is_hybrid>,
                   "Whether envelopes carry an Ed25519 signature beside the ML-DSA-65 one."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// No constructor or repr is registered, so instances come only from the class methods above.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::TokenSignerRef>::create_type() {
  return make_class<py::TokenSignerRef>({
      .qualified_name = "builtins.PqTokenSigner",
      .doc = "Signs permit tokens with ML-DSA-65, optionally with Ed25519 beside it. Give it to a Gate as "
             "`token_signer` to have every permit signed.",
      .methods = py::methods,
      .getset = py::properties,
  });
}
