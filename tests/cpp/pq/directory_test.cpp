/*
 * Tests public key directories and the token verifier that reads keys from them. An in-memory
 * directory is driven through insert, replace and remove. A file-backed directory is loaded either
 * from plain bundle JSON or from a manifest signed by a pinned ML-DSA root key, and its reload
 * must keep the last good bundles when the new file fails. DirectoryTokenVerifier tests sign one
 * permit token with PqTokenSigner in hybrid or PQ-only mode. They then compare the exact error
 * text for algorithm mismatches, tampering, expiry, key changes in the directory, concurrent
 * reloads and random mutations. The DirectoryFiles fixture gives each file test its own temporary
 * directory, which SetUp creates and TearDown removes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/permit_token.hpp"
#include "core/policy_run_task.hpp"
#include "pq/directory/file_public_key_directory.hpp"
#include "pq/directory/in_memory_public_key_directory.hpp"
#include "pq/directory/signed_directory_manifest.hpp"
#include "pq/directory_token_verifier.hpp"
#include "pq/pq_test_support.hpp"
#include "pq/pq_token_signer.hpp"
#include "pq/record_fields.hpp"
#include "pq/signed_token_envelope.hpp"

namespace ostrel::pq {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::error_text;
using testing::other_keypair;
using testing::run_now;
using testing::shared_keypair;

class DirectoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel test processes and different tests from
    // sharing a file. The remove_all that follows clears anything a previous run with the same
    // name left behind.
    dir_ = fs::temp_directory_path() / ("ostrel-directory-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "directory.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The default ofstream mode truncates, and binary mode writes the bytes unchanged. The temporary
  // stream is destroyed at the end of the statement, so the file is flushed and closed before the
  // next load or reload reads it.
  void write(std::string_view text) const { std::ofstream(path_, std::ios::binary) << text; }

  fs::path dir_;
  std::string path_;
};

std::vector<PublicKeyBundle> two_bundles() {
  // The shared keypair comes first and the other second; the tests rely on both ids being present,
  // not on their order.
  return {shared_keypair().public_keys(), other_keypair().public_keys()};
}

TEST(InMemoryDirectory, InsertsReplacesAndRemoves) {
  // An empty bundle list gives a valid directory with no entries, and fetching from it fails with
  // a not-found error.
  auto dir = InMemoryPublicKeyDirectory::from_bundles({});
  EXPECT_EQ(dir->len(), 0u);
  EXPECT_EQ(error_text(run_now(dir->fetch("nobody"))), "public key not found for id 'nobody'");

  auto b = shared_keypair().public_keys();
  // insert returns the bundle it displaced for that id, or nothing when the id is new.
  EXPECT_FALSE(dir->insert(b));
  auto changed = b;
  // Setting 32 bytes of 9 makes a bundle that differs from b only in its X25519 key, so the later
  // equality checks show which of the two is stored.
  changed.x25519_public_key.assign(32, 9);
  auto replaced = dir->insert(changed);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, b);
  EXPECT_EQ(dir->len(), 1u);
  EXPECT_EQ(*run_now(dir->fetch(b.id)), changed);
  // remove reports whether an entry existed, so removing an unknown id returns false.
  EXPECT_FALSE(dir->remove("absent"));
  EXPECT_TRUE(dir->remove(b.id));
  EXPECT_EQ(dir->len(), 0u);

  // Of two bundles with one id, the later wins.
  auto later = b;
  later.ed25519_verifying_key.assign(32, 1);
  // Both bundles share b.id, so from_bundles keeps one entry for that id.
  auto dup = InMemoryPublicKeyDirectory::from_bundles(std::vector{b, later});
  EXPECT_EQ(dup->len(), 1u);
  EXPECT_EQ(*run_now(dup->fetch(b.id)), later);
}

TEST_F(DirectoryFiles, UnsignedFileLoadsReloadsAndKeepsTheLastGoodCache) {
  // The message begins with the quoted path and then the operating system's text, so only the
  // prefix is compared. The streamed message runs only when the check fails.
  EXPECT_TRUE(error_text(FilePublicKeyDirectory::load_unsigned(path_))
                  .starts_with("public key directory unavailable: read \"" + path_ + "\": No such file"))
      << error_text(FilePublicKeyDirectory::load_unsigned(path_));

  write(*bundles_to_json(two_bundles()));
  auto dir = FilePublicKeyDirectory::load_unsigned(path_);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ((*dir)->len(), 2u);
  EXPECT_EQ(*run_now((*dir)->fetch(other_keypair().id)), other_keypair().public_keys());

  // Unparseable content makes reload fail as corrupt, but the two bundles from the last good load
  // stay in place.
  write("garbage");
  EXPECT_TRUE(error_text((*dir)->reload()).starts_with("public key directory corrupt: bundles: "))
      << error_text((*dir)->reload());
  EXPECT_EQ((*dir)->len(), 2u);
  EXPECT_TRUE(run_now((*dir)->fetch(shared_keypair().id)));

  // A successful reload replaces the whole set rather than merging, so the other keypair's id
  // disappears.
  const std::vector one{shared_keypair().public_keys()};
  write(*bundles_to_json(one));
  ASSERT_TRUE((*dir)->reload());
  EXPECT_EQ((*dir)->len(), 1u);
  EXPECT_FALSE(run_now((*dir)->fetch(other_keypair().id)));

  // An empty JSON array is a valid file: reload succeeds and the directory becomes empty.
  write("[]");
  ASSERT_TRUE((*dir)->reload());
  EXPECT_EQ((*dir)->len(), 0u);

  // Passing the directory path itself fails at the read step, as unavailable rather than corrupt.
  EXPECT_TRUE(error_text(FilePublicKeyDirectory::load_unsigned(dir_.string()))
                  .starts_with("public key directory unavailable: read \""));
}

TEST_F(DirectoryFiles, EndlessAndOversizedFilesAreRefused) {
  const std::string fifo = (dir_ / "directory.fifo").string();
  // A FIFO with no writer would block an ordinary open; mode 0600 limits it to the test user.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("[]");
  // 64 << 20 is 67108864, so the file becomes 67108865 bytes, one past the limit quoted below.
  // resize_file extends the file without writing the extra bytes.
  fs::resize_file(path_, (std::size_t{64} << 20) + 1);  // sparse, just over the bound
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},  // no writer: opening it must not wait for one
      {path_, "larger than the limit of 67108864 bytes"},
  };
  // Each refusal must name the path and the exact reason, and none of the three may hang or read
  // without end.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(FilePublicKeyDirectory::load_unsigned(c.path)),
              "public key directory unavailable: read \"" + c.path + "\": " + c.reason);
  }
}

TEST_F(DirectoryFiles, SignedManifestIsCheckedAgainstThePinnedRoot) {
  const auto& root = shared_keypair();
  auto manifest = build_signed_manifest(two_bundles(), root.ml_dsa_signing_key.span());
  ASSERT_TRUE(manifest) << manifest.error().display();
  // 3309 bytes is the ML-DSA-65 signature size.
  EXPECT_EQ(manifest->signature.size(), 3309u);
  // Signing the same bundles with the same key twice must produce an equal manifest.
  EXPECT_EQ(*build_signed_manifest(two_bundles(), root.ml_dsa_signing_key.span()),
            *manifest);  // deterministic
  const std::string json = manifest->to_json();
  // bundles_json is a JSON string that holds the bundles' own JSON in escaped form, so the
  // signature covers those exact bytes. The signature is written as an array of numbers.
  EXPECT_TRUE(json.starts_with("{\"bundles_json\":\"[{\\\"id\\\":"));
  EXPECT_NE(json.find("\",\"signature\":["), std::string::npos);
  EXPECT_EQ(*SignedDirectoryManifest::from_json(json), *manifest);

  write(json);
  auto dir = FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ((*dir)->len(), 2u);

  const std::string invalid = "public key directory: root signature invalid";
  // Verifying against any root key other than the signer's gives this single fixed message.
  EXPECT_EQ(error_text(FilePublicKeyDirectory::load_signed(path_, other_keypair().ml_dsa_verifying_key)),
            invalid);

  // Each call copies the good manifest, applies one edit, writes it out and returns the text of a
  // fresh signed load.
  const auto load_edited = [&](auto edit) {
    SignedDirectoryManifest m = *manifest;
    edit(m);
    write(m.to_json());
    return error_text(FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key));
  };
  // One added space changes the signed bytes even though the JSON still means the same thing.
  // Shortening, lengthening, flipping one bit of, or emptying the signature all give the same
  // invalid message, not a length-specific one.
  EXPECT_EQ(load_edited([](auto& m) { m.bundles_json.insert(1, " "); }), invalid);
  EXPECT_EQ(load_edited([](auto& m) { m.signature.pop_back(); }), invalid);
  EXPECT_EQ(load_edited([](auto& m) { m.signature.push_back(0); }), invalid);
  EXPECT_EQ(load_edited([](auto& m) { m.signature[3000] ^= 0x80; }), invalid);
  EXPECT_EQ(load_edited([](auto& m) { m.signature.clear(); }), invalid);

  // Signed garbage passes the signature and fails as content.
  auto signed_garbage = SignedDirectoryManifest{"{}", {}};
  {
    // The manifest signature is made over the raw bundles_json bytes with an empty context string,
    // which this by-hand signature reproduces.
    const MlDsaSigningKey key(root.ml_dsa_signing_key.span());
    auto sig = key.sign(testing::as_bytes("{}"), "");
    signed_garbage.signature.assign(sig->begin(), sig->end());
  }
  write(signed_garbage.to_json());
  // The signature over "{}" verifies, so the failure comes afterwards, from parsing: an object
  // where a bundle array is required.
  EXPECT_TRUE(
      error_text(FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key))
          .starts_with("public key directory corrupt: bundles_json: invalid type: map, expected a sequence"))
      << error_text(FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key));

  write(json);
  // A root key one byte short fails when the key is decoded and is reported as corrupt, not as an
  // invalid signature.
  const std::vector<std::uint8_t> short_root(root.ml_dsa_verifying_key.begin(),
                                             root.ml_dsa_verifying_key.end() - 1);
  EXPECT_EQ(
      error_text(FilePublicKeyDirectory::load_signed(path_, short_root)),
      "public key directory corrupt: root VK: key generation failed: invalid ML-DSA VK bytes: could not "
      "convert slice to array");
  // A manifest without bundles_json fails while the manifest itself is parsed, before any
  // signature check.
  write("{\"signature\":[]}");
  EXPECT_TRUE(error_text(FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key))
                  .starts_with("public key directory corrupt: manifest: missing field `bundles_json`"));

  // A bad manifest after a good load keeps the good cache.
  write(json);
  // A fresh good load is taken first so that the failed reload below has a known cache to keep.
  dir = FilePublicKeyDirectory::load_signed(path_, root.ml_dsa_verifying_key);
  ASSERT_TRUE(dir);
  SignedDirectoryManifest tampered = *manifest;
  tampered.bundles_json.pop_back();
  write(tampered.to_json());
  // Dropping the last character of bundles_json breaks the signature; reload fails and both cached
  // bundles stay.
  EXPECT_EQ(error_text((*dir)->reload()), invalid);
  EXPECT_EQ((*dir)->len(), 2u);

  // A 31-byte signing seed is rejected before anything is signed.
  EXPECT_EQ(error_text(build_signed_manifest(two_bundles(), std::vector<std::uint8_t>(31, 0))),
            "key generation failed: ML-DSA seed must be 32 bytes, got 31");
}

// --- token verification through a directory ---

struct VerifierFixture {
  // The boolean selects hybrid (true) or PQ-only signing; both signers use the same keypair.
  std::shared_ptr<PqTokenSigner> hybrid_signer = PqTokenSigner::from_keypair(shared_keypair(), true);
  std::shared_ptr<PqTokenSigner> pq_signer = PqTokenSigner::from_keypair(shared_keypair(), false);
  std::shared_ptr<InMemoryPublicKeyDirectory> directory =
      InMemoryPublicKeyDirectory::from_bundles(two_bundles());
  // Both verifiers share one directory, so an insert or remove in a test changes what each of them
  // sees.
  DirectoryTokenVerifier hybrid{directory, true};
  DirectoryTokenVerifier pq_only{directory, false};
  core::PermitToken token = core::PermitToken::mint(common::Uuid::new_v4().value(), "transfer").value();

  // Returns "<success>" for an accepted token, otherwise the error's text. The default enforce
  // value checks expiry.
  std::string check(const DirectoryTokenVerifier& v, const std::vector<std::uint8_t>& sig,
                    bool enforce = true) const {
    return error_text(run_now(v.verify_with_expiry(token, sig, enforce)));
  }
  // Like check, but verifies at a fixed instant so expiry boundaries can be tested exactly.
  std::string check_at(const DirectoryTokenVerifier& v, const std::vector<std::uint8_t>& sig,
                       common::Instant now, bool enforce = true) const {
    return error_text(run_now(v.verify_at(token, sig, enforce, now)));
  }
};

TEST(DirectoryTokenVerifier, AcceptsOnlyTheAlgorithmOfItsMode) {
  VerifierFixture f;
  const auto hy = *f.hybrid_signer->sign(f.token);
  const auto pq = *f.pq_signer->sign(f.token);
  EXPECT_EQ(f.check(f.hybrid, hy), "<success>");
  EXPECT_EQ(f.check(f.pq_only, pq), "<success>");
  EXPECT_EQ(f.check(f.hybrid, pq),
            "algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'");
  EXPECT_EQ(f.check(f.pq_only, hy),
            "algorithm mismatch: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'");

  // Parses the hybrid envelope, changes one field and serializes it again without re-signing, so
  // only the changed field differs from the original.
  auto edit = [&](auto change) {
    auto e = *SignedTokenEnvelope::from_json(as_text(hy));
    change(e);
    return e.to_json_bytes();
  };
  // Stripped of Ed25519 but still claiming hybrid; then also relabelled.
  EXPECT_EQ(f.check(f.hybrid, edit([](auto& e) { e.ed25519_signature.reset(); })),
            "signature verification failed: hybrid envelope missing Ed25519 signature");
  // Once the label also says ml-dsa-65, the algorithm check fires first and the missing Ed25519
  // signature is never reached.
  EXPECT_EQ(f.check(f.hybrid, edit([](auto& e) {
                      e.ed25519_signature.reset();
                      e.algorithm = "ml-dsa-65";
                    })),
            "algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'");
  // A PQ-only verifier does not look at an Ed25519 signature it does not need.
  EXPECT_EQ(f.check(f.pq_only, edit([](auto& e) {
                      // The envelope is relabelled PQ-only while still carrying a damaged Ed25519
                      // signature.
                      e.algorithm = "ml-dsa-65";
                      (*e.ed25519_signature)[0] ^= 1;
                    })),
            "<success>");
  // The directory is not asked when the algorithm is already refused.
  EXPECT_EQ(f.check(f.hybrid, edit([](auto& e) {
                      // With an unknown key id, a directory lookup would fail as not found; the
                      // algorithm error here shows the lookup never happened.
                      e.algorithm = "none";
                      e.key_id = "unknown";
                    })),
            "algorithm mismatch: hybrid verifier rejects non-hybrid algorithm 'none'");
  // A hybrid label with an unknown key id reaches the directory and fails there.
  EXPECT_EQ(f.check(f.hybrid, edit([](auto& e) { e.key_id = "unknown"; })),
            "public key not found for id 'unknown'");
  // Another key of the directory: the signature is not its.
  EXPECT_TRUE(
      f.check(f.hybrid, edit([](auto& e) { e.key_id = other_keypair().id; }))
          .starts_with(
              "signature verification failed: ML-DSA-65: signature verification failed: ML-DSA-65: "));
  // A single flipped bit in the Ed25519 signature fails while the ML-DSA part is intact, so both
  // signatures are checked in hybrid mode.
  EXPECT_TRUE(
      f.check(f.hybrid, edit([](auto& e) { (*e.ed25519_signature)[5] ^= 1; }))
          .starts_with("signature verification failed: Ed25519: signature verification failed: Ed25519: "));
  // A lone brace fails at envelope parsing, before any algorithm or key check.
  EXPECT_TRUE(f.check(f.hybrid, std::vector<std::uint8_t>{'{'}).starts_with("token envelope parse: "));
}

TEST(DirectoryTokenVerifier, TamperedTokensFail) {
  VerifierFixture f;
  const auto hy = *f.hybrid_signer->sign(f.token);
  const std::string failure = "signature verification failed: ML-DSA-65: ";
  // Each pass changes one field of a copy of the token and checks it against the signature made
  // over the original. A fresh fixture g keeps earlier edits from carrying over. Every field must
  // be covered by the ML-DSA signature.
  for (int field = 0; field < 5; ++field) {
    VerifierFixture g;
    g.token = f.token;
    switch (field) {
      case 0:
        g.token.token_id.bytes[3] ^= 1;
        break;
      case 1:
        g.token.evaluation_id.bytes[3] ^= 1;
        break;
      case 2:
        g.token.issued_at.seconds -= 1;
        break;
      case 3:
        g.token.expires_at.seconds += 1;
        break;
      default:
        // Only the case of one letter changes, so the action name is compared byte for byte.
        g.token.action_name = "transfeR";
    }
    EXPECT_TRUE(g.check(g.hybrid, hy).starts_with(failure)) << field << ": " << g.check(g.hybrid, hy);
  }
}

TEST(DirectoryTokenVerifier, ExpiryOfBundleAndTokenUnlessSwitchedOff) {
  VerifierFixture f;
  auto expiring = shared_keypair().public_keys();
  // The 250,000,000 nanoseconds appear in the message below as a three-digit fraction.
  expiring.expires_at = common::Instant{1735787045, 250'000'000};  // 2025-01-02 03:04:05.250 UTC
  // Replaces the shared keypair's bundle under the same id, so the verifier now sees a bundle that
  // has expired.
  f.directory->insert(expiring);
  const auto hy = *f.hybrid_signer->sign(f.token);

  EXPECT_EQ(f.check(f.hybrid, hy),
            "keypair expired: bundle '" + expiring.id + "' expired at 2025-01-02 03:04:05.250 UTC");
  // With enforcement off, neither the bundle's expiry nor the token's is checked.
  EXPECT_EQ(f.check(f.hybrid, hy, false), "<success>");
  // Expiring exactly now still passes.
  EXPECT_EQ(f.check_at(f.hybrid, hy, *expiring.expires_at), "<success>");

  // Restores the bundle without an expiry, so only the token's own lifetime matters below.
  f.directory->insert(shared_keypair().public_keys());
  // The token's own lifetime: one second past it refuses, the last instant still passes.
  const auto after = f.token.expires_at.plus_seconds(1);
  EXPECT_EQ(f.check_at(f.hybrid, hy, after), "permit token expired: token '" + f.token.token_id.to_string() +
                                                 "' expired at " + utc_display(f.token.expires_at));
  EXPECT_EQ(f.check_at(f.hybrid, hy, f.token.expires_at), "<success>");
  EXPECT_EQ(f.check_at(f.hybrid, hy, after, false), "<success>");

  // A rebuilt token has whole seconds; its display shows no fraction.
  VerifierFixture g;
  // issued_at is 30 seconds before expires_at, and both have a zero fraction.
  g.token.expires_at = common::Instant{1735787045, 0};
  g.token.issued_at = common::Instant{1735787015, 0};
  const auto sig = *g.hybrid_signer->sign(g.token);
  EXPECT_EQ(g.check(g.hybrid, sig), "permit token expired: token '" + g.token.token_id.to_string() +
                                        "' expired at 2025-01-02 03:04:05 UTC");
}

TEST(DirectoryTokenVerifier, FollowsKeyChangesInTheDirectory) {
  VerifierFixture f;
  const auto hy = *f.hybrid_signer->sign(f.token);
  EXPECT_EQ(f.check(f.hybrid, hy), "<success>");
  // The same id now serves another key: the cached decoding must not be reused.
  auto swapped = other_keypair().public_keys();
  // Same id, different key bytes. A decoding cached by id alone would wrongly accept the token
  // here.
  swapped.id = shared_keypair().id;
  f.directory->insert(swapped);
  EXPECT_TRUE(f.check(f.hybrid, hy).starts_with("signature verification failed: ML-DSA-65: "));
  f.directory->insert(shared_keypair().public_keys());
  EXPECT_EQ(f.check(f.hybrid, hy), "<success>");
  f.directory->remove(shared_keypair().id);
  EXPECT_EQ(f.check(f.hybrid, hy), "public key not found for id '" + shared_keypair().id + "'");
  // A bundle with a short key is refused, not trusted.
  auto broken = shared_keypair().public_keys();
  // The bundle's ML-DSA key becomes one byte short, so decoding it fails during verification.
  broken.ml_dsa_verifying_key.pop_back();
  f.directory->insert(broken);
  EXPECT_EQ(
      f.check(f.hybrid, hy),
      "signature verification failed: ML-DSA-65: key generation failed: invalid ML-DSA VK bytes: could not "
      "convert slice to array");
}

// One verifier serves every thread of a process, while its directory reloads underneath it: each
// check sees one whole key, the right one or the replacement, and the decoded-key cache never
// hands out a decoding of other bytes than the directory serves.
TEST_F(DirectoryFiles, OneVerifierChecksFromManyThreadsWhileTheFileReloads) {
  // right and wrong share one id and differ only in their keys, so a reload flips which key a
  // check sees.
  const std::vector right{shared_keypair().public_keys()};
  auto wrong_bundle = other_keypair().public_keys();
  wrong_bundle.id = shared_keypair().id;
  const std::vector wrong{wrong_bundle};
  const std::string right_json = *bundles_to_json(right);
  const std::string wrong_json = *bundles_to_json(wrong);
  write(right_json);
  auto loaded = FilePublicKeyDirectory::load_unsigned(path_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The verifier and the reload loop must hold the same directory object for the reloads to be
  // seen by the checkers.
  const std::shared_ptr<FilePublicKeyDirectory> dir = std::move(*loaded);
  const DirectoryTokenVerifier verifier(dir, true);
  const auto token = core::PermitToken::mint(common::Uuid::new_v4().value(), "transfer").value();
  const auto sig = *PqTokenSigner::from_keypair(shared_keypair(), true)->sign(token);
  const std::string refused = "signature verification failed: ML-DSA-65: ";

  std::atomic<bool> reloading{true};
  std::atomic<int> accepted{0};
  std::atomic<int> refusals{0};
  std::vector<std::string> unexpected;
  std::mutex unexpected_mu;
  {
    std::vector<std::jthread> checkers;
    for (int t = 0; t < 3; ++t) {
      checkers.emplace_back([&] {
        // At least a few checks each, however the threads are scheduled.
        for (int i = 0; i < 4 || reloading.load(); ++i) {
          // A check may only succeed or fail at ML-DSA. Any other text, such as not-found or a key
          // decoding error, would show a torn key and is collected.
          const std::string r = error_text(run_now(verifier.verify_with_expiry(token, sig, true)));
          if (r == "<success>") {
            ++accepted;
          } else if (r.starts_with(refused)) {
            ++refusals;
          } else {
            // Several threads append to unexpected, so pushes are serialized by the mutex.
            std::lock_guard lock(unexpected_mu);
            unexpected.push_back(r);
          }
        }
      });
    }
    // Twelve writes alternate, starting with wrong. The last one (swap 11) writes right, which is
    // why the check after the loop expects success.
    for (int swap = 0; swap < 12; ++swap) {
      write(swap % 2 == 0 ? wrong_json : right_json);
      EXPECT_TRUE(dir->reload());
    }
    // This must be set before the block ends: the jthread destructors join the threads, and a
    // thread still seeing true would loop forever.
    reloading = false;
  }
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // Three threads with at least four checks each give at least 12 classified results.
  EXPECT_GE(accepted + refusals, 12);
  // After the churn the cache still follows the directory, either way.
  EXPECT_EQ(error_text(run_now(verifier.verify_with_expiry(token, sig, true))), "<success>");
  // Reloading to the wrong key must be followed by a refusal, showing the cache did not keep the
  // earlier decoding.
  write(wrong_json);
  ASSERT_TRUE(dir->reload());
  EXPECT_TRUE(error_text(run_now(verifier.verify_with_expiry(token, sig, true))).starts_with(refused));
}

// Fixed-seed mutations of an envelope and of a manifest: never a crash, never an accepted forgery.
TEST(DirectoryTokenVerifier, MutatedEnvelopesAndManifestsNeverVerify) {
  VerifierFixture f;
  const auto hy = *f.hybrid_signer->sign(f.token);
  const std::string manifest =
      build_signed_manifest(two_bundles(), shared_keypair().ml_dsa_signing_key.span())->to_json();
  // A fixed seed makes the mutation sequence the same on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(0x656e76656c6f7065ull);
  // The fragments cover JSON structure, numbers outside the byte range, a non-UTF-8 byte, an
  // escaped NUL and a null Ed25519 signature field.
  static constexpr std::string_view kTokens[] = {
      "\"",   "{",   "}",      "[", "]", ",", ":", "256", "-1", "null", "\xff", "\"ed25519_signature\":null,",
      "[[[[", "1e2", "\\u0000"};
  const std::string dir =
      (fs::temp_directory_path() / ("ostrel-mutated-" + std::to_string(::getpid()))).string();
  // Even iterations mutate the signed envelope, odd ones the signed manifest.
  for (int i = 0; i < 1500; ++i) {
    std::string text = i % 2 == 0 ? as_text(hy) : manifest;
    // One to three edits per text.
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits; ++e) {
      // at lies in [0, size], so it can serve as an insertion point or as a truncation length.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0:
          // Flips one randomly chosen bit of one randomly chosen byte.
          if (!text.empty()) text[rng() % text.size()] ^= static_cast<char>(1u << (rng() % 8));
          break;
        case 1:
          text.insert(at, kTokens[rng() % std::size(kTokens)]);
          break;
        case 2:
          text.resize(at);
          break;
        default:
          // Deletes one character only when at points inside the text.
          if (at < text.size()) text.erase(at, 1);
      }
    }
    if (i % 2 == 0) {
      std::vector<std::uint8_t> sig(text.begin(), text.end());
      auto r = run_now(f.hybrid.verify_with_expiry(f.token, sig, true));
      // An accepted envelope must still parse and must carry both original signatures unchanged.
      if (r) {
        // Only edits outside the signatures (key order, unknown keys, whitespace) may pass.
        auto e = SignedTokenEnvelope::from_json(text);
        ASSERT_TRUE(e);
        auto original = *SignedTokenEnvelope::from_json(as_text(hy));
        EXPECT_EQ(e->ml_dsa_signature, original.ml_dsa_signature) << text;
        EXPECT_EQ(e->ed25519_signature, original.ed25519_signature) << text;
      }
    } else {
      // trunc ensures a shorter mutation fully replaces the previous file content.
      std::ofstream(dir, std::ios::binary | std::ios::trunc) << text;
      auto d = FilePublicKeyDirectory::load_signed(dir, shared_keypair().ml_dsa_verifying_key);
      // An accepted manifest must hold exactly the signed bundles_json.
      if (d) {
        auto m = SignedDirectoryManifest::from_json(text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->bundles_json, SignedDirectoryManifest::from_json(manifest)->bundles_json) << text;
      }
    }
  }
  // This test is not in the fixture, so it removes its own file.
  fs::remove(dir);
}

}  // namespace
}  // namespace ostrel::pq
