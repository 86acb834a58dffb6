/*
 * Checks the four drift detectors and the evaluator that chains them, each fed a fresh
 * ActionContext whose session side holds what was seen when the session began and whose env side
 * holds what is seen now. Every detector returns a DriftSignal, and describe flattens it to one
 * string, so each expectation pins the kind, the detector name and the exact wording and number
 * formatting at once. Time-based detectors are driven through signal_at with an explicit instant,
 * while detect reads the clock. The evaluator tests build FixedDetector chains to watch call
 * order, early exit and logged events, and the factory tests check the gate's default chain of
 * real detectors.
 */
#include "core/drift/drift_evaluator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "log_capture.hpp"
#include "core/drift/behavior_drift.hpp"
#include "core/drift/device_drift.hpp"
#include "core/drift/geo_location_drift.hpp"
#include "core/drift/session_age_drift.hpp"
#include "runtime/block_on.hpp"

namespace ostrel::core {
namespace {

using common::Instant;
using common::IpAddr;

// Builds a context for an agent principal performing "transfer" in a brand-new session with an
// empty environment. Both value() calls assume creation succeeds, so each test starts with no
// addresses, locations, devices or action history and sets only the fields it needs.
ActionContext make_ctx() {
  ActionDescriptor descriptor;
  descriptor.name = "transfer";
  return ActionContext::create(Principal{"agent-7", PrincipalKind::Agent, {}}, std::move(descriptor),
                               SessionState::new_session().value(), EnvContext{})
      .value();
}

// Records a non-fatal failure naming the text when it does not parse, then returns a default
// IpAddr so the test keeps running and reports every bad literal.
IpAddr ip(const char* text) {
  auto parsed = IpAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddr{});
}

// Leaves the region empty; the strict-mode test shows that region never appears in a reason, even
// when it is set.
GeoLocation geo(const char* country, std::optional<std::string> city, std::optional<double> lat,
                std::optional<double> lon) {
  return GeoLocation{country, std::nullopt, std::move(city), lat, lon};
}

// Gives the context both an origin and a current address, which is the precondition for any geo
// drift signal other than none.
ActionContext ip_change(const char* origin, const char* current) {
  ActionContext ctx = make_ctx();
  ctx.session.origin_ip = ip(origin);
  ctx.env.ip = ip(current);
  return ctx;
}

// Blocks the calling thread until the eventual completes, then unwraps it; value() assumes it
// finished without an error.
template <class T>
T run(runtime::Eventual<T> eventual) {
  return runtime::block_on(std::move(eventual)).value();
}

// Produces "none", "warning[detector]: message" or "violation[detector]: reason". Any other
// variant would fall to std::get<DriftViolation> and throw.
std::string describe(const DriftSignal& s) {
  if (std::holds_alternative<NoDrift>(s)) return "none";
  if (const auto* w = std::get_if<DriftWarning>(&s)) return "warning[" + w->detector + "]: " + w->message;
  const auto& v = std::get<DriftViolation>(s);
  return "violation[" + v.detector + "]: " + v.reason;
}

// Used both as a coordinate and as a distance limit to show how non-finite values are treated.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The strict detector stays silent in every case here: no address at all, only the current one,
// only the origin, equal addresses, and the same IPv6 address in two spellings. The last case
// shows that addresses are compared by parsed value, not as text.
TEST(DriftGeo, NoDriftUnlessBothAddressesArePresentAndDiffer) {
  const GeoLocationDrift strict;
  ActionContext ctx = make_ctx();
  // Locations on different continents do not matter without an address change.
  ctx.session.origin_geo = geo("US", "Denver", 39.7, -104.9);
  ctx.env.current_geo = geo("JP", "Tokyo", 35.6, 139.6);
  EXPECT_EQ(describe(strict.signal(ctx)), "none");
  // Only the current address is known.
  ctx.env.ip = ip("10.0.0.2");
  EXPECT_EQ(describe(strict.signal(ctx)), "none");
  ctx.env.ip.reset();
  // Only the origin address is known.
  ctx.session.origin_ip = ip("10.0.0.1");
  EXPECT_EQ(describe(strict.signal(ctx)), "none");
  ctx.env.ip = ip("10.0.0.1");
  EXPECT_EQ(describe(strict.signal(ctx)), "none");
  // The compressed and the full spelling parse to the same address, so there is no change.
  ctx.session.origin_ip = ip("2001:db8::1");
  ctx.env.ip = ip("2001:0db8:0:0:0:0:0:1");
  EXPECT_EQ(describe(strict.signal(ctx)), "none");
}

// With no distance limit, any address change is a violation. When a current location is known, the
// reason appends the country and, if present, the city, joined by a slash.
TEST(DriftGeo, StrictModeReasonsNameBothAddressesAndTheCurrentPlace) {
  const GeoLocationDrift strict;
  ActionContext ctx = ip_change("10.0.0.1", "10.0.0.2");
  EXPECT_EQ(describe(strict.signal(ctx)),
            "violation[geo_drift]: IP changed mid-session: 10.0.0.1 → 10.0.0.2");
  ctx.env.current_geo = geo("US", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(describe(strict.signal(ctx)),
            "violation[geo_drift]: IP changed mid-session: 10.0.0.1 → 10.0.0.2 (current geo: US)");
  ctx.env.current_geo = geo("US", "Denver", std::nullopt, std::nullopt);
  ctx.env.current_geo->region = "CO";  // never shown
  EXPECT_EQ(describe(strict.signal(ctx)),
            "violation[geo_drift]: IP changed mid-session: 10.0.0.1 → 10.0.0.2 (current geo: US/Denver)");

  // Families differ: changed, even for the IPv4-mapped form of the same address.
  EXPECT_EQ(describe(strict.signal(ip_change("10.0.0.1", "2001:db8:0:0:0:0:0:1"))),
            "violation[geo_drift]: IP changed mid-session: 10.0.0.1 → 2001:db8::1");
  EXPECT_EQ(describe(strict.signal(ip_change("10.0.0.1", "::ffff:10.0.0.1"))),
            "violation[geo_drift]: IP changed mid-session: 10.0.0.1 → ::ffff:10.0.0.1");
}

// With a 500 km limit the detector measures the distance between origin and current coordinates. A
// move within the limit, or exactly at it, is a warning, and a move beyond it is a violation. A
// missing or NaN coordinate, or a missing location on either side, makes the distance
// unverifiable, which is a violation. Worked: 1° of longitude on the equator is 111.2 km, which is
// within the limit, and 6° is 6 × 111.19 = 667.2 km, which is beyond it.
TEST(DriftGeo, TolerantModeMeasuresTheDistance) {
  const GeoLocationDrift tolerant(500.0);
  // The origin is fixed at 0,0 and only the current coordinates vary. The current location always
  // has city Accra, so every reason ends with "GH/Accra".
  const auto at = [](std::optional<double> lat, std::optional<double> lon) {
    ActionContext ctx = ip_change("10.0.0.1", "10.0.0.2");
    ctx.session.origin_geo = geo("GH", std::nullopt, 0.0, 0.0);
    ctx.env.current_geo = geo("GH", "Accra", lat, lon);
    return ctx;
  };
  // Every tolerant-mode reason ends with both addresses and the current place, whatever the
  // verdict.
  const std::string tail = ": 10.0.0.1 → 10.0.0.2 (current geo: GH/Accra)";
  const std::string unverifiable =
      "violation[geo_drift]: IP changed mid-session and geo distance is unverifiable" + tail;
  const struct {
    const char* label;
    ActionContext ctx;
    std::string expected;
  } cases[] = {
      // One degree of longitude on the equator is 111.19 km.
      {"within", at(0.0, 1.0),
       "warning[geo_drift]: IP changed mid-session but within 500.0km threshold (111.2km)" + tail},
      {"beyond", at(0.0, 6.0),
       "violation[geo_drift]: IP changed mid-session and moved 667.2km (> 500.0km threshold)" + tail},
      {"no current longitude", at(0.0, std::nullopt), unverifiable},
      {"no current latitude", at(std::nullopt, 1.0), unverifiable},
      {"NaN coordinate", at(kNaN, 1.0), unverifiable},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(tolerant.signal(c.ctx)), c.expected) << c.label;

  // The current location is complete, but without the origin location the distance cannot be
  // computed.
  ActionContext no_origin_geo = at(0.0, 1.0);
  no_origin_geo.session.origin_geo.reset();
  EXPECT_EQ(describe(tolerant.signal(no_origin_geo)), unverifiable);
  // With no current location the reason loses its "(current geo: ...)" suffix and ends at the
  // addresses.
  ActionContext no_current_geo = at(0.0, 1.0);
  no_current_geo.env.current_geo.reset();
  EXPECT_EQ(describe(tolerant.signal(no_current_geo)),
            "violation[geo_drift]: IP changed mid-session and geo distance is unverifiable: "
            "10.0.0.1 → 10.0.0.2");

  // Exactly at the limit is still within it.
  const ActionContext same_place = at(0.0, 0.0);
  // Zero distance against a zero limit still warns, so only a distance strictly greater than the
  // limit is a violation.
  EXPECT_EQ(describe(GeoLocationDrift(0.0).signal(same_place)),
            "warning[geo_drift]: IP changed mid-session but within 0.0km threshold (0.0km)" + tail);
  // A NaN limit tolerates nothing.
  EXPECT_EQ(describe(GeoLocationDrift(kNaN).signal(at(0.0, 1.0))),
            "violation[geo_drift]: IP changed mid-session and moved 111.2km (> NaNkm threshold)" + tail);
}

// A 14400 s limit gives a silent band up to 10800 s, which is three quarters of the limit. Ages of
// 10801 s through 14400 s inclusive warn, and ages above 14400 s are violations. A negative age,
// from a start in the future, is silent.
TEST(DriftSessionAge, ThresholdsAtThreeQuartersAndTheMaximum) {
  const SessionAgeDrift detector(14400);
  ActionContext ctx = make_ctx();
  // The start carries a quarter second of nanos, so the test can show that age is counted in whole
  // seconds.
  const Instant start{1'700'000'000, 250'000'000};
  ctx.session.started_at = start;
  const struct {
    std::int64_t age;
    std::string expected;
  } cases[] = {
      {0, "none"},
      {10800, "none"},
      {10801, "warning[session_age_drift]: session approaching max age (10801s / 14400s)"},
      {14400, "warning[session_age_drift]: session approaching max age (14400s / 14400s)"},
      {14401, "violation[session_age_drift]: session age (14401s) exceeds maximum (14400s)"},
      {-3600, "none"},
  };
  for (const auto& c : cases) {
    // plus_seconds keeps the start's nanos, so each age here is a whole number of seconds.
    EXPECT_EQ(describe(detector.signal_at(ctx, start.plus_seconds(c.age))), c.expected) << c.age;
  }
  // A fraction short of the next second does not count.
  EXPECT_EQ(describe(detector.signal_at(ctx, Instant{start.seconds + 10801, 249'999'999})), "none");

  // Three quarters truncate toward zero: 3 * 3 / 4 = 2, -4 * 3 / 4 = -3.
  EXPECT_EQ(describe(SessionAgeDrift(3).signal_at(ctx, start.plus_seconds(2))), "none");
  // With a limit of 3, three quarters is 2. An age of 2 is silent and an age of 3, equal to the
  // limit, warns.
  EXPECT_EQ(describe(SessionAgeDrift(3).signal_at(ctx, start.plus_seconds(3))),
            "warning[session_age_drift]: session approaching max age (3s / 3s)");
  // With a limit of -4, three quarters is -3. An age of -3 is above -4, so it exceeds the maximum
  // and is a violation.
  EXPECT_EQ(describe(SessionAgeDrift(-4).signal_at(ctx, start.plus_seconds(-3))),
            "violation[session_age_drift]: session age (-3s) exceeds maximum (-4s)");
  // The largest limits must not overflow when taking three quarters.
  const SessionAgeDrift huge(std::numeric_limits<std::int64_t>::max());
  // Age 0 against the largest limit must be silent, which needs three quarters of that limit to
  // stay positive.
  EXPECT_EQ(describe(huge.signal_at(ctx, start)), "none");
  const SessionAgeDrift lowest(std::numeric_limits<std::int64_t>::min());
  // Any age of 0 exceeds the lowest limit. Only the kind and detector prefix is compared, because
  // the rest prints the limit.
  EXPECT_EQ(describe(lowest.signal_at(ctx, start)).substr(0, 27), "violation[session_age_drift");

  // detect() reads the clock.
  ctx.session.started_at = Instant::now().plus_seconds(-12000);
  // The start is 12000 s before now, inside the warning band. The compared prefix ends at the age,
  // so the limit text is not checked here.
  EXPECT_EQ(describe(detector.detect(ctx)).substr(0, 63),
            "warning[session_age_drift]: session approaching max age (12000s");
}

// Fingerprints are compared only when both the origin and the current one are known. Any
// difference in the hash or in the optional description, including one side having no description,
// is a violation. There is no warning level for devices.
TEST(DriftDevice, AnyDifferenceInHashOrDescriptionIsAViolation) {
  const DeviceDrift detector;
  const std::string changed = "violation[device_drift]: device fingerprint changed mid-session";
  const DeviceFingerprint laptop{"abc", "laptop"};
  const struct {
    const char* label;
    std::optional<DeviceFingerprint> origin, current;
    std::string expected;
  } cases[] = {
      {"none known", std::nullopt, std::nullopt, "none"},
      {"no origin", std::nullopt, laptop, "none"},
      {"no current", laptop, std::nullopt, "none"},
      {"same", laptop, laptop, "none"},
      {"same without descriptions", DeviceFingerprint{"abc", {}}, DeviceFingerprint{"abc", {}}, "none"},
      {"description dropped", laptop, DeviceFingerprint{"abc", {}}, changed},
      {"description added", DeviceFingerprint{"abc", {}}, laptop, changed},
      {"description differs", laptop, DeviceFingerprint{"abc", "phone"}, changed},
      {"hash differs", laptop, DeviceFingerprint{"abd", "laptop"}, changed},
  };
  for (const auto& c : cases) {
    ActionContext ctx = make_ctx();
    ctx.session.origin_device = c.origin;
    ctx.env.device = c.current;
    EXPECT_EQ(describe(detector.signal(ctx)), c.expected) << c.label;
  }
}

// The rate is the action count divided by the whole minutes of age. Ages under two minutes, and
// negative ages, count as one minute.
TEST(DriftBehavior, RateIsActionsPerWholeMinuteWithTheFirstTwoAsOne) {
  // Warns above 30 per minute and violates above 100: 30 is silent, 31 and 100 warn, and 101 is a
  // violation.
  const BehaviorDrift detector(30, 100);
  const Instant start{1'700'000'000, 0};
  const struct {
    std::int64_t age;
    std::uint64_t actions;
    std::string expected;
  } cases[] = {
      {59, 90, "warning[behavior_drift]: elevated action rate: 90/min"},
      {59, 101, "violation[behavior_drift]: action rate (101/min) exceeds violation threshold (100)"},
      {59, 100, "warning[behavior_drift]: elevated action rate: 100/min"},
      {59, 30, "none"},
      {330, 300, "warning[behavior_drift]: elevated action rate: 60/min"},
      {119, 101, "violation[behavior_drift]: action rate (101/min) exceeds violation threshold (100)"},
      {120, 101, "warning[behavior_drift]: elevated action rate: 50/min"},
      {-600, 31, "warning[behavior_drift]: elevated action rate: 31/min"},
      {0, 0, "none"},
      {600, std::numeric_limits<std::uint64_t>::max(),
       "violation[behavior_drift]: action rate (1844674407370955161/min) exceeds violation threshold (100)"},
  };
  // Worked: 59 s and 119 s both count as one minute, so 101 actions give 101/min. 120 s is 2
  // minutes, so 101/2 = 50 by integer division. 330 s is 5 minutes, so 300/5 = 60. 600 s is 10
  // minutes, so the largest count gives 1844674407370955161 with no overflow.
  for (const auto& c : cases) {
    ActionContext ctx = make_ctx();
    ctx.session.started_at = start;
    ctx.session.action_count = c.actions;
    EXPECT_EQ(describe(detector.signal_at(ctx, start.plus_seconds(c.age))), c.expected)
        << c.age << "s, " << c.actions;
  }
}

// Reports a fixed signal and counts its calls, to observe the evaluator's order and early exit.
class FixedDetector final : public DriftDetector {
 public:
  FixedDetector(std::string name, DriftSignal signal, std::shared_ptr<std::atomic<int>> calls)
      : name_(std::move(name)), signal_(std::move(signal)), calls_(std::move(calls)) {}
  std::string_view name() const override { return name_; }
  // Counts every call through the shared counter, which the test can still read after the
  // evaluator has taken ownership of the detector.
  DriftSignal detect(const ActionContext&) const override {
    calls_->fetch_add(1);
    return signal_;
  }

 private:
  std::string name_;
  DriftSignal signal_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// Builds FixedDetectors named d1, d2 and so on in insertion order. Each call counter stays in
// calls at the same index, so after detectors is moved into the evaluator, calls[i] still reports
// on the i-th detector.
struct Chain {
  std::vector<std::unique_ptr<DriftDetector>> detectors;
  std::vector<std::shared_ptr<std::atomic<int>>> calls;
  Chain& add(DriftSignal signal) {
    calls.push_back(std::make_shared<std::atomic<int>>(0));
    detectors.push_back(std::make_unique<FixedDetector>("d" + std::to_string(calls.size()),
                                                        std::move(signal), calls.back()));
    return *this;
  }
};

// The detector text is stored as given. The evaluator logs it as the "detector" field, independent
// of the FixedDetector's own name.
DriftSignal warn(const char* detector, const char* message) { return DriftWarning{detector, message}; }

// Two warnings against a threshold of 3 pass. Every detector runs exactly once, NoDrift logs
// nothing, and each warning is logged at Warn with the detector and message fields in that order.
TEST(DriftEvaluatorChain, WarningsBelowTheThresholdPermit) {
  Chain chain;
  chain.add(warn("a", "first")).add(NoDrift{}).add(warn("b", "second"));
  const DriftEvaluator evaluator(std::move(chain.detectors), 3);
  // The evaluator reports itself as "drift" with priority 100, which fixes its place in a gate's
  // chain.
  EXPECT_EQ(evaluator.name(), "drift");
  EXPECT_EQ(evaluator.priority(), 100u);

  common::log::ScopedCapture capture;
  const ActionContext ctx = make_ctx();
  // A pass carries no token of its own: the gate mints the one token of an evaluation.
  EXPECT_TRUE(std::holds_alternative<Pass>(run(evaluator.evaluate(ctx))));
  for (const auto& c : chain.calls) EXPECT_EQ(c->load(), 1);

  const auto events = capture.collector().events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, common::log::Level::Warn);
    EXPECT_EQ(e.target, "ostrel_core::drift");
    EXPECT_EQ(e.message, "drift warning");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].name, "detector");
    EXPECT_EQ(e.fields[1].name, "message");
  }
  EXPECT_EQ(events[0].fields[0].text(), "a");
  EXPECT_EQ(events[0].fields[1].text(), "first");
  EXPECT_EQ(events[1].fields[0].text(), "b");
  EXPECT_EQ(events[1].fields[1].text(), "second");
}

// Three warnings against a threshold of 3 refuse with DRIFT_DETECTED. The refusal fires when the
// count reaches the threshold, and the reason carries the context's evaluation id.
TEST(DriftEvaluatorChain, WarningsAtTheThresholdRefuse) {
  Chain chain;
  chain.add(warn("a", "1")).add(warn("b", "2")).add(warn("c", "3"));
  const DriftEvaluator evaluator(std::move(chain.detectors), 3);
  const ActionContext ctx = make_ctx();
  const Decision v = run(evaluator.evaluate(ctx));
  const auto* refuse = std::get_if<Refuse>(&v);
  ASSERT_NE(refuse, nullptr);
  EXPECT_EQ(refuse->reason.display(), "[DRIFT_DETECTED] drift: 3 concurrent drift warnings (threshold: 3)");
  EXPECT_EQ(refuse->reason.evaluation_id, ctx.evaluation_id);

  // A threshold of zero refuses even without warnings.
  const DriftEvaluator zero({}, 0);
  // Zero warnings against a threshold of 0 also count as reaching it.
  const Decision z = run(zero.evaluate(ctx));
  ASSERT_TRUE(std::holds_alternative<Refuse>(z));
  EXPECT_EQ(std::get<Refuse>(z).reason.reason, "0 concurrent drift warnings (threshold: 0)");
}

// The first violation becomes a session invalidation naming the session id, the violation's reason
// and "drift" as its source, and no later detector is called. The warning before it is still
// logged, followed by the violation at Error. That single warning already equals the threshold of
// 1, yet the violation decides the outcome.
TEST(DriftEvaluatorChain, AViolationInvalidatesTheSessionAndStopsTheChain) {
  Chain chain;
  chain.add(warn("a", "early warning"))
      .add(DriftViolation{"geo_drift", "IP changed mid-session: 10.0.0.1 → 10.0.0.2"})
      .add(DriftViolation{"device_drift", "device fingerprint changed mid-session"})
      .add(warn("b", "never seen"));
  const DriftEvaluator evaluator(std::move(chain.detectors), 1);

  common::log::ScopedCapture capture;
  const ActionContext ctx = make_ctx();
  const Decision v = run(evaluator.evaluate(ctx));
  const auto* inv = std::get_if<Invalidate>(&v);
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->scope, (InvalidationScope{SessionTarget{ctx.session.session_id},
                                           "IP changed mid-session: 10.0.0.1 → 10.0.0.2", "drift"}));
  // Only the first two counters moved: the second violation and the trailing warning were never
  // evaluated.
  EXPECT_EQ(chain.calls[0]->load(), 1);
  EXPECT_EQ(chain.calls[1]->load(), 1);
  EXPECT_EQ(chain.calls[2]->load(), 0);
  EXPECT_EQ(chain.calls[3]->load(), 0);

  const auto events = capture.collector().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "drift warning");
  EXPECT_EQ(events[1].level, common::log::Level::Error);
  EXPECT_EQ(events[1].target, "ostrel_core::drift");
  EXPECT_EQ(events[1].message, "drift violation");
  ASSERT_EQ(events[1].fields.size(), 2u);
  EXPECT_EQ(events[1].fields[0].name, "detector");
  EXPECT_EQ(events[1].fields[0].text(), "geo_drift");
  EXPECT_EQ(events[1].fields[1].name, "message");
  EXPECT_EQ(events[1].fields[1].text(), "IP changed mid-session: 10.0.0.1 → 10.0.0.2");
}

// With no distance, the factory builds geo in strict mode, then session age (14400 s), device, and
// behavior (30 and 100 per minute), in that order, with a warning threshold of 3. Passing a
// distance only changes the geo detector's limit.
TEST(DriftGateEvaluator, IsBuiltWithTheGateDefaults) {
  const auto strict = make_gate_drift_evaluator(std::nullopt);
  ASSERT_NE(strict, nullptr);
  EXPECT_EQ(strict->warning_threshold(), 3u);
  ASSERT_EQ(strict->detectors().size(), 4u);
  const char* names[] = {"geo_drift", "session_age_drift", "device_drift", "behavior_drift"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(strict->detectors()[i]->name(), names[i]);
  const auto& geo_detector = dynamic_cast<const GeoLocationDrift&>(*strict->detectors()[0]);
  EXPECT_FALSE(geo_detector.max_distance_km().has_value());
  EXPECT_EQ(dynamic_cast<const SessionAgeDrift&>(*strict->detectors()[1]).max_age_secs(), 14400);
  const auto& behavior = dynamic_cast<const BehaviorDrift&>(*strict->detectors()[3]);
  EXPECT_EQ(behavior.warn_per_min(), 30u);
  EXPECT_EQ(behavior.violation_per_min(), 100u);
  const auto tolerant = make_gate_drift_evaluator(250.0);
  EXPECT_EQ(dynamic_cast<const GeoLocationDrift&>(*tolerant->detectors()[0]).max_distance_km(), 250.0);
}

// Real detectors with a 500 km limit. A 1° move is 111.2 km, so geo warns. An age near 12030 s
// warns. Equal devices are silent, and 50 actions per minute warn. Three warnings reach the
// threshold and refuse.
TEST(DriftGateEvaluator, ThreeRealWarningsRefuseAndTwoPermit) {
  const auto evaluator = make_gate_drift_evaluator(500.0);
  ActionContext ctx = ip_change("10.0.0.1", "10.0.0.2");
  ctx.session.origin_geo = geo("GH", std::nullopt, 0.0, 0.0);
  ctx.env.current_geo = geo("GH", std::nullopt, 0.0, 1.0);
  ctx.session.origin_device = ctx.env.device = DeviceFingerprint{"abc", std::nullopt};
  // Well inside the warning bands, so the clock moving during the test changes nothing:
  // age about 12000 s (warning), 200 minutes at 50 actions each (warning).
  ctx.session.started_at = Instant::now().plus_seconds(-12030);
  // 12030 s is 200 whole minutes, so 10000 actions give 10000/200 = 50 per minute, above 30 and
  // below 100.
  ctx.session.action_count = 200 * 50;

  common::log::ScopedCapture capture;
  const Decision three = run(evaluator->evaluate(ctx));
  ASSERT_TRUE(std::holds_alternative<Refuse>(three));
  EXPECT_EQ(std::get<Refuse>(three).reason.display(),
            "[DRIFT_DETECTED] drift: 3 concurrent drift warnings (threshold: 3)");
  // take() drains the collector, so the next evaluation's events do not pile onto these three. The
  // device detector logs nothing because it is silent.
  const auto events = capture.collector().take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields[0].text(), "geo_drift");
  EXPECT_EQ(events[1].fields[0].text(), "session_age_drift");
  EXPECT_EQ(events[2].fields[0].text(), "behavior_drift");
  EXPECT_EQ(events[2].fields[1].text(), "elevated action rate: 50/min");

  // 10 actions over 200 minutes is 0 per minute, so only geo and age warn. Two warnings are below
  // the threshold, so the gate passes.
  ctx.session.action_count = 10;
  EXPECT_TRUE(std::holds_alternative<Pass>(run(evaluator->evaluate(ctx))));

  // The device detector runs after the age warning: a changed device invalidates.
  ctx.env.device = DeviceFingerprint{"abc", "new laptop"};
  // The two earlier warnings do not refuse. The device violation invalidates and stops the chain
  // before the behavior detector runs.
  const Decision changed = run(evaluator->evaluate(ctx));
  ASSERT_TRUE(std::holds_alternative<Invalidate>(changed));
  EXPECT_EQ(std::get<Invalidate>(changed).scope.display(),
            "invalidate Session(" + ctx.session.session_id.to_string() +
                ") by drift: device fingerprint changed mid-session");
}

}  // namespace
}  // namespace ostrel::core
