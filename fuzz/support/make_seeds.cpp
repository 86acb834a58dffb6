// Writes the valid objects of the signed, sealed and key targets into their seed corpora:
//   build/tests/fuzz_make_seeds fuzz/corpus
// Each is the object its target builds at start-up (or the key material it builds them from), so
// a target's seeds start at the one input that passes its check. Hand-written seeds (malformed
// inputs, URLs, reply streams) sit beside them and are not touched.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "common/json/writer.hpp"
#include "support/signed_objects.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;

void put(const fs::path& root, std::string_view target, std::string_view name, std::string_view bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%.*s\n", (root / target).c_str(), static_cast<int>(name.size()),
                 name.data());
    std::exit(1);
  }
}
void put(const fs::path& root, std::string_view target, std::string_view name,
         std::span<const std::uint8_t> bytes) {
  put(root, target, name, fuzz::text_of(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const auto& kp = fuzz::fixed_keypair();

  auto expiring = fuzz::make_fixed_keypair("ostrel-key-expiring");
  expiring.expires_at = common::Instant{1767323045, 250000000};
  put(root, "secret_key_blob", "fixed", fuzz::value_of(kp.to_secret_bytes(), "blob").span());
  put(root, "secret_key_blob", "expiring", fuzz::value_of(expiring.to_secret_bytes(), "blob").span());

  put(root, "public_key_blob", "fixed", fuzz::value_of(kp.public_keys().to_bytes(), "blob"));
  put(root, "public_key_blob", "expiring", fuzz::value_of(expiring.public_keys().to_bytes(), "blob"));

  const auto bundles = fuzz::manifest_bundles();
  put(root, "public_key_bundle_json", "bundle", fuzz::value_of(bundles[1].to_json(), "bundle"));
  put(root, "public_key_bundle_json", "bundle_array",
      fuzz::value_of(ostrel::pq::bundles_to_json(bundles), "bundles"));
  {
    // The positional form: the seven values in field order.
    common::json::Writer w;
    w.begin_array().string(bundles[0].id);
    w.bytes(bundles[0].ml_dsa_verifying_key).bytes(bundles[0].ml_kem_encapsulation_key);
    w.bytes(bundles[0].ed25519_verifying_key).bytes(bundles[0].x25519_public_key);
    w.string(common::format_rfc3339(bundles[0].created_at)).null().end_array();
    put(root, "public_key_bundle_json", "bundle_positional", std::move(w).take());
  }

  put(root, "directory_manifest", "signed", fuzz::directory_manifest().to_json());

  put(root, "token_envelope", "hybrid", fuzz::token_envelope(true));
  put(root, "token_envelope", "pq_only", fuzz::token_envelope(false));

  put(root, "signed_payload", "hybrid",
      fuzz::signed_payload("{\"amount\":100,\"to\":\"acct-7\"}", true).to_json());
  put(root, "signed_payload", "pq_only",
      fuzz::signed_payload("{\"amount\":100,\"to\":\"acct-7\"}", false).to_json());

  put(root, "signed_bytes", "hybrid", fuzz::value_of(fuzz::signed_bytes().to_json(), "message"));

  put(root, "audit_jsonl", "chain", fuzz::audit_jsonl());

  auto sealed = fuzz::sealed_payload();
  put(root, "encrypted_payload", "hybrid",
      fuzz::value_of(ostrel::pq::serialize_encrypted_payload(sealed), "sealed"));
  std::printf("seeds written under %s\n", root.c_str());
  return 0;
}
