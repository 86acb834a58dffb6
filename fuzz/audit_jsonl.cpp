// Exported audit logs (JSON lines), read whole by the reference parse_jsonl and checked in windows by the log
// check. Properties: a log that parses is exported as lines that parse to equal entries, and
// exporting those gives the same text; the log check refuses at its parse stage exactly when
// parsing or the log's own mode fails, with the same text; a log that checks against the fixed
// key is a prefix of the fixed chain (key_id aside, which is neither signed nor hashed), and
// the in-memory chain check agrees with the log check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pq/audit/log_check.hpp"
#include "pq/audit/verify.hpp"
#include "support/audit_reference.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

namespace audit = ostrel::pq::audit;
using ostrel::pq::Verifier;

struct Fixture {
  std::vector<audit::SignedAuditEntry> original = ostrel::fuzz::audit_entries();
  ostrel::pq::PublicKeyBundle keys = ostrel::fuzz::fixed_keypair().public_keys();
  Verifier pq_only = Verifier::from_bundle(keys, false);
  Verifier hybrid = Verifier::from_bundle(keys, true);
  // A property over accepted logs means nothing unless the fixed one is accepted.
  Fixture() {
    const auto checked = audit::check_jsonl(ostrel::fuzz::audit_jsonl(), keys, std::nullopt);
    OSTREL_FUZZ_CHECK(checked && *checked == original.size(), "the fixed log does not check");
  }
};

bool same_entry(const audit::SignedAuditEntry& a, const audit::SignedAuditEntry& b) {
  return a.index == b.index && a.previous_hash == b.previous_hash && a.entry_hash == b.entry_hash &&
         ostrel::fuzz::same_signed_content(a.signed_payload, b.signed_payload, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = audit::parse_jsonl(text);
  const auto checked = audit::check_jsonl(text, fx.keys, std::nullopt);
  using Stage = audit::LogCheckFailure::Stage;

  if (!parsed) {
    OSTREL_FUZZ_CHECK(!parsed.error().display().empty(), "a refusal without a text");
    OSTREL_FUZZ_CHECK(!checked && checked.error().stage == Stage::Parse,
                      "the log check reads what parsing refuses");
    OSTREL_FUZZ_CHECK(checked.error().error.display() == parsed.error().display(),
                      "the log check words a parse failure differently");
    return 0;
  }
  const auto exported = audit::export_jsonl(*parsed);
  OSTREL_FUZZ_CHECK(exported.has_value(), "entries that read cannot be exported");
  const auto reparsed = audit::parse_jsonl(*exported);
  OSTREL_FUZZ_CHECK(reparsed && *reparsed == *parsed, "exported entries read back different");
  const auto again = audit::export_jsonl(*reparsed);
  OSTREL_FUZZ_CHECK(again && *again == *exported, "exporting not stable");

  const auto mode = audit::detect_mode(*parsed);
  if (!mode) {
    OSTREL_FUZZ_CHECK(!checked && checked.error().stage == Stage::Parse &&
                          checked.error().error.display() == mode.error().display(),
                      "the log check takes a log of mixed modes differently");
    return 0;
  }
  OSTREL_FUZZ_CHECK(checked || checked.error().stage == Stage::Verification,
                    "the log check refuses a log that reads at another stage");
  const Verifier& verifier = *mode == std::optional(audit::ChainMode::PqOnly) ? fx.pq_only : fx.hybrid;
  const auto chain = audit::verify_chain(*parsed, verifier);
  if (!checked) {
    OSTREL_FUZZ_CHECK(!chain && chain.error().display() == checked.error().error.display(),
                      "the log check and the chain check disagree on a refusal");
    return 0;
  }
  OSTREL_FUZZ_CHECK(chain.has_value(), "the chain check refuses what the log check accepts");
  OSTREL_FUZZ_CHECK(*checked == parsed->size(), "the log check counts other entries");
  OSTREL_FUZZ_CHECK(parsed->size() <= fx.original.size(), "a log longer than the signed chain checks");
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    OSTREL_FUZZ_CHECK(same_entry((*parsed)[i], fx.original[i]), "an altered log checks");
  }
  return 0;
}
