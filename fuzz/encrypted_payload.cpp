// EncryptedPayload JSON, the sealed bytes of the secure channel. Properties: a payload that reads
// is written back as JSON that reads to an equal payload, and writing that one gives the same
// text; a payload that the fixed keypair's decryptor opens is the fixed payload in every field
// the cryptography covers (payload_id and auth_tag are not), and opens to its plaintext.
#include "pq/encrypted_payload.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq/hybrid_encryption.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

using ostrel::pq::EncryptedPayload;

struct Fixture {
  EncryptedPayload original = ostrel::fuzz::sealed_payload();
  ostrel::pq::Decryptor hybrid = ostrel::pq::Decryptor::from_keypair(ostrel::fuzz::fixed_keypair(), true);
};

bool same_sealed_content(const EncryptedPayload& a, const EncryptedPayload& b) {
  return a.kem_ciphertext == b.kem_ciphertext && a.encrypted_data == b.encrypted_data && a.nonce == b.nonce &&
         a.ephemeral_x25519_pk == b.ephemeral_x25519_pk && a.recipient_key_id == b.recipient_key_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const auto first = ostrel::pq::parse_encrypted_payload({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  // The reader takes only UTF-8 text, so nothing it read can be refused by the writer.
  const auto written = ostrel::pq::serialize_encrypted_payload(*first);
  OSTREL_FUZZ_CHECK(written.has_value(), "a payload that read cannot be written");
  const auto second = ostrel::pq::parse_encrypted_payload(*written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written payload refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written payload reads back different");
  const auto again = ostrel::pq::serialize_encrypted_payload(*second);
  OSTREL_FUZZ_CHECK(again && *again == *written, "writing not stable");

  // A hybrid decryptor also opens ML-KEM-only payloads, so it covers both forms.
  if (const auto plain = fx.hybrid.decrypt(*first)) {
    OSTREL_FUZZ_CHECK(same_sealed_content(*first, fx.original), "an altered payload opens (hybrid)");
    OSTREL_FUZZ_CHECK(ostrel::fuzz::text_of(*plain) == ostrel::fuzz::kSealedPlaintext,
                      "the payload opens to another plaintext");
  }
  return 0;
}
