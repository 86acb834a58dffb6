// Permit-token signing and verification against the raw signature operations they are made of.
//
// The raw figures sign or check a token's canonical bytes with ML-DSA-65 and Ed25519 on keys
// decoded once; the others add what the token layer does on top: the envelope JSON, the
// algorithm check, the directory lookup and the expiry checks. Signing time depends on the
// number of rejected candidates, which depends on the message, so every benchmark cycles through
// the same kTokens tokens.
//
//   build/bench/token_bench                  # the ratios below are taken within one run
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/permit_token.hpp"
#include "crypto/classical/ed25519.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "pq/directory/in_memory_public_key_directory.hpp"
#include "pq/directory_token_verifier.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_token_signer.hpp"
#include "pq/signed_token_envelope.hpp"
#include "runtime/block_on.hpp"

namespace {

using namespace ostrel;

constexpr std::size_t kTokens = 64;

struct Fixture {
  pq::OstrelKeyPair keypair;
  crypto::MlDsa65PrivateKey ml_dsa;
  crypto::Ed25519PrivateKey ed25519;
  std::shared_ptr<pq::PqTokenSigner> signer;
  std::vector<core::PermitToken> tokens;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::vector<std::uint8_t>> envelopes;
  std::vector<crypto::MlDsa65Signature> ml_dsa_sigs;
  std::vector<crypto::Ed25519Signature> ed25519_sigs;
};

template <class R>
auto value_or_abort(R r) {
  if (!r) std::abort();
  return std::move(*r);
}

const Fixture& fixture() {
  static const Fixture f = [] {
    auto kp = value_or_abort(pq::OstrelKeyPair::generate());
    auto ml = value_or_abort(crypto::MlDsa65PrivateKey::from_seed(kp.ml_dsa_signing_key.span()));
    auto ed = value_or_abort(crypto::Ed25519PrivateKey::from_seed(kp.ed25519_signing_key.span()));
    auto signer = pq::PqTokenSigner::from_keypair(kp, true);
    Fixture x{std::move(kp), std::move(ml), std::move(ed), signer, {}, {}, {}, {}, {}};
    for (std::size_t i = 0; i < kTokens; ++i) {
      x.tokens.push_back(
          core::PermitToken::mint(common::Uuid::new_v4().value(), "payments.transfer").value());
      x.messages.push_back(x.tokens.back().canonical_bytes());
      x.envelopes.push_back(value_or_abort(signer->sign(x.tokens.back())));
      x.ml_dsa_sigs.push_back(value_or_abort(x.ml_dsa.sign_deterministic(x.messages.back())));
      x.ed25519_sigs.push_back(value_or_abort(x.ed25519.sign(x.messages.back())));
    }
    return x;
  }();
  return f;
}

void BM_RawSign(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = f.messages[i++ % kTokens];
    benchmark::DoNotOptimize(f.ml_dsa.sign_deterministic(m));
    benchmark::DoNotOptimize(f.ed25519.sign(m));
  }
}
BENCHMARK(BM_RawSign);

void BM_PqTokenSignerSign(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.signer->sign(f.tokens[i++ % kTokens]));
}
BENCHMARK(BM_PqTokenSignerSign);

void BM_RawVerify(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kTokens;
    benchmark::DoNotOptimize(f.ml_dsa.public_key().verify(f.messages[k], f.ml_dsa_sigs[k]));
    benchmark::DoNotOptimize(f.ed25519.verifying_key().verify(f.messages[k], f.ed25519_sigs[k]));
  }
}
BENCHMARK(BM_RawVerify);

void BM_PqTokenSignerVerify(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kTokens;
    if (!f.signer->verify(f.tokens[k], f.envelopes[k])) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_PqTokenSignerVerify);

void BM_EnvelopeParse(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = f.envelopes[i++ % kTokens];
    benchmark::DoNotOptimize(pq::SignedTokenEnvelope::from_json(
        std::string_view(reinterpret_cast<const char*>(e.data()), e.size())));
  }
}
BENCHMARK(BM_EnvelopeParse);

// The directory holds state.range(0) bundles; the tokens are all signed by one of them.
void BM_DirectoryVerify(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<pq::PublicKeyBundle> bundles;
  auto mine = f.keypair.public_keys();
  for (std::int64_t n = 1; n < state.range(0); ++n) {
    auto other = mine;
    other.id = "ostrel-key-" + common::Uuid::new_v4().value().to_string();
    bundles.push_back(std::move(other));
  }
  bundles.push_back(mine);
  auto directory = pq::InMemoryPublicKeyDirectory::from_bundles(bundles);
  const pq::DirectoryTokenVerifier verifier(directory, true);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % kTokens;
    // Checked at the tokens' issue time: both expiry checks run, and none has expired.
    auto r = runtime::block_on(verifier.verify_at(f.tokens[k], f.envelopes[k], true, f.tokens[k].issued_at));
    if (!r || !*r) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_DirectoryVerify)->Arg(1)->Arg(1000);

void BM_KeyPairGenerate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pq::OstrelKeyPair::generate());
}
BENCHMARK(BM_KeyPairGenerate);

void BM_SecretBlobRoundTrip(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto blob = value_or_abort(f.keypair.to_secret_bytes());
    benchmark::DoNotOptimize(pq::OstrelKeyPair::from_secret_bytes(blob.span()));
  }
}
BENCHMARK(BM_SecretBlobRoundTrip);

}  // namespace

BENCHMARK_MAIN();
