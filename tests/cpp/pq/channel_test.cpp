/*
 * Tests SecureChannel, which encrypts data to a remote public key and, for signed messages, wraps
 * signed bytes with a context id and a correlation id before sealing. Tests also cover
 * NonceWindow, the bounded record of nonces that refuses replays, and the JSON form of
 * SignedBytes. A receiving channel decrypts, parses, verifies the signature, admits the nonce into
 * its window and only then compares the context, so a refusal at any earlier step leaves the
 * window unchanged. The window forgets its oldest nonce when full, and from then on it refuses
 * anything signed no later than the latest evicted time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "log_capture.hpp"
#include "pq/nonce_window.hpp"
#include "pq/pq_test_support.hpp"
#include "pq/secure_channel.hpp"
#include "pq/signed_bytes.hpp"

namespace ostrel::pq {
namespace {

using testing::as_bytes;
using testing::as_text;
using testing::error_text;
using testing::other_keypair;
using testing::shared_keypair;

// A sends to B: A is the shared keypair, B the other one.
const OstrelKeyPair& a_keys() { return shared_keypair(); }
const OstrelKeyPair& b_keys() { return other_keypair(); }

// A's channel holds A's full keypair and B's public keys, so it seals messages for B.
SecureChannel a_to_b() { return SecureChannel(a_keys(), b_keys().public_keys()); }

// Turns a failed seal into an exception so the test stops instead of reading an empty result.
EncryptedPayload must(common::Result<EncryptedPayload, PqError> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

std::string replay_text(const std::string& nonce) {
  return "replay detected: nonce " + nonce + " already seen";
}

// The nonce of a signed message, read the way the receiver reads it.
std::string nonce_of(const EncryptedPayload& sealed, const OstrelKeyPair& recipient) {
  // Opens the payload with the recipient's keys directly, so reading the nonce records nothing in
  // any channel's window.
  auto plain = Decryptor::from_keypair(recipient, true).decrypt(sealed);
  if (!plain) throw std::runtime_error(plain.error().display());
  return SignedBytes::from_json(as_text(*plain))->signed_payload.nonce;
}

TEST(SecureChannel, SignedMessageIsAcceptedOnceThenRefusedAsAReplay) {
  const SecureChannel a = a_to_b();
  SecureChannel b(b_keys(), a_keys().public_keys());
  EXPECT_EQ(a.local_key_id(), a_keys().id);
  EXPECT_EQ(a.remote_key_id(), b_keys().id);

  const EncryptedPayload sealed = must(a.send_signed(as_bytes("permit?"), "ctx", "c1"));
  EXPECT_EQ(sealed.recipient_key_id, b_keys().id);
  auto data = b.receive_signed(sealed, "ctx");
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(as_text(*data), "permit?");
  // The second delivery of the same payload is refused, and the error names its nonce.
  EXPECT_EQ(error_text(b.receive_signed(sealed, "ctx")), replay_text(nonce_of(sealed, b_keys())));
  // Only the accepted delivery added a nonce.
  EXPECT_EQ(b.nonces().size(), 1u);

  // A second channel object keeps its own window.
  SecureChannel b2(b_keys(), a_keys().public_keys());
  // b2 never saw the message, so it accepts it again.
  EXPECT_TRUE(b2.receive_signed(sealed, "ctx"));
}

TEST(SecureChannel, ContextIsCheckedAfterTheNonceIsRecorded) {
  const SecureChannel a = a_to_b();
  SecureChannel b(b_keys(), a_keys().public_keys());
  const EncryptedPayload sealed = must(a.send_signed(as_bytes("d"), "ctx", "c1"));
  // The context is refused after the nonce is admitted, so even the right context cannot open this
  // message afterward.
  EXPECT_EQ(error_text(b.receive_signed(sealed, "other")),
            "signature verification failed: signed payload context is 'ctx', expected 'other'");
  EXPECT_EQ(error_text(b.receive_signed(sealed, "ctx")), replay_text(nonce_of(sealed, b_keys())));
  // Compared byte for byte.
  const EncryptedPayload s2 = must(a.send_signed(as_bytes("d"), "ctx", "c2"));
  // Contexts are compared byte for byte, so "Ctx" does not match "ctx".
  EXPECT_EQ(error_text(b.receive_signed(s2, "Ctx")),
            "signature verification failed: signed payload context is 'ctx', expected 'Ctx'");
  const EncryptedPayload s3 = must(a.send_signed(as_bytes("d"), "", ""));
  // An empty context and an empty correlation id are accepted when they match.
  EXPECT_TRUE(b.receive_signed(s3, ""));
}

TEST(SecureChannel, FlowsDoNotMix) {
  const SecureChannel a = a_to_b();
  SecureChannel b(b_keys(), a_keys().public_keys());
  auto plain = b.receive_data(must(a.send_data(as_bytes("raw"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(*plain), "raw");

  // Plain data is not SignedBytes JSON.
  EXPECT_TRUE(error_text(b.receive_signed(must(a.send_data(as_bytes("raw"))), "ctx"))
                  .starts_with("serialization error: unexpected character `r` at line 1 column 1"))
      << error_text(b.receive_signed(must(a.send_data(as_bytes("raw"))), "ctx"));
  // A signed message opened as data is its SignedBytes JSON.
  const EncryptedPayload sealed = must(a.send_signed(as_bytes("d"), "ctx", "corr"));
  auto json = b.receive_data(sealed);
  ASSERT_TRUE(json);
  auto message = SignedBytes::from_json(as_text(*json));
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->context_id, "ctx");
  EXPECT_EQ(message->correlation_id, "corr");
  EXPECT_EQ(as_text(message->signed_payload.data), "d");
  EXPECT_EQ(message->signed_payload.key_id, a_keys().id);
  // receive_data records nothing: the message is still accepted once.
  EXPECT_TRUE(b.receive_signed(sealed, "ctx"));
  // Sealed for B, opened by A's channel (which holds A's keys).
  EXPECT_EQ(error_text(SecureChannel(a_keys(), b_keys().public_keys()).receive_data(sealed)),
            "decryption failed: recipient key id mismatch: payload targeted '" + b_keys().id +
                "', decryptor holds '" + a_keys().id + "'");
}

// Seals `message` for B as A's channel would, for records A's signer would not produce.
EncryptedPayload seal_for_b(const SignedBytes& message) {
  // Encrypts the JSON straight to B, so a test can seal records that A's signer would never
  // produce.
  return must(Encryptor::to_bundle(b_keys().public_keys(), true).encrypt(as_bytes(*message.to_json())));
}

TEST(SecureChannel, RefusedMessagesLeaveTheWindowUntouched) {
  const SecureChannel a = a_to_b();
  SecureChannel b(b_keys(), a_keys().public_keys());
  const EncryptedPayload good = must(a.send_signed(as_bytes("d"), "ctx", "c"));
  const auto plain = b.receive_data(good);
  ASSERT_TRUE(plain);
  const SignedBytes original = *SignedBytes::from_json(as_text(*plain));

  struct Case {
    const char* name;
    EncryptedPayload sealed;
    std::string expected;  // beginning of the error's display
  };
  std::vector<Case> cases;
  {
    // Each case below changes one thing in a copy of the good message, which still carries the
    // good message's nonce.
    SignedBytes m = original;
    m.signed_payload.ed25519_signature.reset();
    cases.push_back({"stripped of Ed25519", seal_for_b(m),
                     "signature verification failed: hybrid mode requires Ed25519 signature"});
  }
  {
    SignedBytes m = original;
    m.signed_payload.data[0] ^= 1;
    cases.push_back({"data altered", seal_for_b(m), "signature verification failed: ML-DSA: "});
  }
  {
    SignedBytes m = original;
    // A valid signature, but made with B's keys over the same data.
    m.signed_payload = *Signer::from_keypair(b_keys(), true).sign(as_bytes("d"));
    cases.push_back({"signed by someone else", seal_for_b(m), "signature verification failed: ML-DSA: "});
  }
  cases.push_back({"not SignedBytes",
                   must(Encryptor::to_bundle(b_keys().public_keys(), true)
                            .encrypt(as_bytes(R"({"signed_payload":{},"context_id":"c"})"))),
                   "serialization error: missing field `data`"});
  {
    EncryptedPayload p = good;
    p.encrypted_data[3] ^= 1;
    cases.push_back({"ciphertext byte", p, "decryption failed: AEAD decrypt: "});
  }
  {
    EncryptedPayload p = good;
    p.ephemeral_x25519_pk.clear();
    cases.push_back({"stripped to ML-KEM", p, "decryption failed: AEAD decrypt: "});
  }
  {
    // X25519 alone would ignore this bit and open the copy to the good message's data.
    EncryptedPayload p = good;
    // back() is the last byte of the ephemeral public key, and 0x80 is its top bit.
    p.ephemeral_x25519_pk.back() ^= 0x80;
    cases.push_back({"ephemeral key top bit flipped", p,
                     "decryption failed: X25519 public key must have its top bit clear"});
  }
  for (const auto& c : cases) {
    // Errors are compared by their beginning, since the detail from the cryptographic layers may
    // vary.
    EXPECT_TRUE(error_text(b.receive_signed(c.sealed, "ctx")).starts_with(c.expected))
        << c.name << ": " << error_text(b.receive_signed(c.sealed, "ctx"));
    // None of the refused deliveries reaches nonce admission, so the window stays empty.
    EXPECT_EQ(b.nonces().size(), 0u) << c.name;
  }
  // Each of those carried the good message's nonce; it is still accepted once.
  EXPECT_TRUE(b.receive_signed(good, "ctx"));
  EXPECT_EQ(b.nonces().size(), 1u);
}

TEST(SecureChannel, ConcurrentDeliveriesOfOneMessageAreAcceptedOnce) {
  const SecureChannel a = a_to_b();
  SecureChannel b(b_keys(), a_keys().public_keys());
  // Each round seals a fresh message, so every round starts with a nonce the window has not seen.
  for (int round = 0; round < 3; ++round) {
    const EncryptedPayload sealed = must(a.send_signed(as_bytes("once"), "ctx", "c"));
    std::atomic<int> accepted{0}, replays{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        auto r = b.receive_signed(sealed, "ctx");
        if (r) ++accepted;
        if (!r && r.error().kind == PqError::Kind::Replay) ++replays;
      });
    }
    for (auto& t : threads) t.join();
    // Six simultaneous deliveries of one message yield exactly one acceptance and five refusals of
    // kind Replay, so nonce admission does not let two threads both accept.
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(replays.load(), 5);
  }
}

TEST(SecureChannel, AFullWindowEvictsItsOldestAndRefusesWhatItCanNoLongerTellApart) {
  common::log::ScopedCapture capture;
  const SecureChannel a = a_to_b();
  // A window of capacity 3, so the fourth acceptance evicts the first nonce.
  SecureChannel b(b_keys(), a_keys().public_keys(), 3);
  std::vector<EncryptedPayload> sent;
  for (int i = 0; i < 4; ++i) {
    sent.push_back(must(a.send_signed(as_bytes("m"), "ctx", std::to_string(i))));
    ASSERT_TRUE(b.receive_signed(sent.back(), "ctx")) << i;
  }
  EXPECT_EQ(b.nonces().size(), 3u);
  // The first nonce was evicted; its message is refused by the watermark, the others by the set.
  for (const auto& s : sent)
    EXPECT_EQ(error_text(b.receive_signed(s, "ctx")), replay_text(nonce_of(s, b_keys())));
  const auto events = capture.collector().take();
  // Only the first eviction logs a warning, with no structured fields.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::log::Level::Warn);
  EXPECT_EQ(events[0].target, "ostrel_pq::verdict");
  EXPECT_NE(events[0].message.find("oldest nonces are now evicted"), std::string::npos);
  EXPECT_TRUE(events[0].fields.empty());
  // Messages signed later are still accepted, and further evictions are not reported again.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(b.receive_signed(must(a.send_signed(as_bytes("m"), "ctx", "n")), "ctx"));
  EXPECT_TRUE(capture.collector().take().empty());
}

TEST(NonceWindow, AtItsFullSizeTheFirstNonceIsNeverAcceptedAgain) {
  common::log::ScopedCapture capture;
  NonceWindow w;
  // The default capacity is 100,000 nonces.
  ASSERT_EQ(w.capacity(), 100'000u);
  const common::Instant t0{1'700'000'000, 0};
  const auto nonce = [](std::size_t i) { return "n-" + std::to_string(i); };
  // Nonce i is signed at t0 plus i seconds, so the first nonce is also the oldest.
  for (std::size_t i = 0; i < 100'000; ++i)
    ASSERT_TRUE(w.admit(nonce(i), common::Instant{t0.seconds + static_cast<std::int64_t>(i), 0}));
  // No watermark exists until the first eviction.
  EXPECT_FALSE(w.watermark());
  EXPECT_TRUE(capture.collector().take().empty());
  // The 100,001st acceptance evicts the first nonce only.
  ASSERT_TRUE(w.admit(nonce(100'000), common::Instant{t0.seconds + 100'000, 0}));
  EXPECT_EQ(w.size(), 100'000u);
  // The watermark becomes the evicted nonce's time, which is t0.
  EXPECT_EQ(w.watermark(), t0);
  EXPECT_EQ(capture.collector().take().size(), 1u);
  EXPECT_EQ(error_text(w.admit(nonce(0), t0)), replay_text(nonce(0)));
  // Nonce 1 is still in the set and is refused there.
  EXPECT_EQ(error_text(w.admit(nonce(1), common::Instant{t0.seconds + 1, 0})), replay_text(nonce(1)));
  EXPECT_EQ(error_text(w.admit(nonce(100'000), common::Instant{t0.seconds + 100'000, 0})),
            replay_text(nonce(100'000)));
  // A fresh nonce signed at the watermark is as old as an evicted one; one nanosecond later is not.
  EXPECT_EQ(error_text(w.admit("fresh", t0)), replay_text("fresh"));
  EXPECT_TRUE(w.admit("fresh", common::Instant{t0.seconds, 1}));
}

TEST(NonceWindow, TheWatermarkIsTheLatestEvictedTimeNotTheLastOne) {
  NonceWindow w(2);
  const common::Instant late{2000, 0}, early{1000, 0};
  ASSERT_TRUE(w.admit("late", late));
  ASSERT_TRUE(w.admit("early", early));
  // Eviction follows order of admission, not signing time, so "late", admitted first, goes first.
  ASSERT_TRUE(w.admit("x", common::Instant{3000, 0}));  // evicts "late"
  EXPECT_EQ(w.watermark(), late);
  // Evicting "early" (1000) cannot lower the watermark below 2000; the watermark is the maximum
  // evicted time.
  ASSERT_TRUE(w.admit("y", common::Instant{3001, 0}));  // evicts "early": the watermark stays
  EXPECT_EQ(w.watermark(), late);
  // 1500 is before the watermark of 2000, so this new nonce is refused.
  EXPECT_FALSE(w.admit("z", common::Instant{1500, 0}));
}

TEST(SignedBytesJson, WritesItsThreeKeysAndRequiresThem) {
  SignedBytes m;
  m.signed_payload.data = {1};
  m.signed_payload.ml_dsa_signature = {2};
  m.signed_payload.key_id = "k";
  m.signed_payload.signed_at = common::Instant{0, 0};
  m.signed_payload.nonce = "n";
  m.context_id = "ctx";
  m.correlation_id = "c\"1";
  auto json = m.to_json();
  ASSERT_TRUE(json);
  // An absent Ed25519 signature is written as null, signed_at is written as UTC text, and the
  // quote in the correlation id is escaped.
  EXPECT_EQ(*json,
            R"({"signed_payload":{"data":[1],"ml_dsa_signature":[2],"ed25519_signature":null,"key_id":"k",)"
            R"("signed_at":"1970-01-01T00:00:00Z","nonce":"n"},"context_id":"ctx","correlation_id":"c\"1"})");
  auto back = SignedBytes::from_json(*json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
  // The JSON is cut just before correlation_id, so that key is missing.
  auto no_correlation = SignedBytes::from_json(json->substr(0, json->find(",\"correlation_id\"")) + "}");
  ASSERT_FALSE(no_correlation);
  EXPECT_TRUE(no_correlation.error().display().starts_with("missing field `correlation_id`"));
  // An unknown leading key is skipped, and the result equals the original message.
  auto extra = SignedBytes::from_json(R"({"x":1,)" + json->substr(1));
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, m);
  // A context that is not valid UTF-8 is refused when writing the JSON.
  m.context_id = "\xc3";
  EXPECT_EQ(error_text(m.to_json()), "serialization error: signed message text is not valid UTF-8");
}

}  // namespace
}  // namespace ostrel::pq
