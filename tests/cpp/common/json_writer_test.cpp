/*
 * Tests the JSON Writer's chained builder calls and the free functions append_f64 and to_json,
 * checking the exact output text and then reading it back with read_value. A Writer collects text
 * as begin, key, value and end calls are chained, and str() returns it. replaced_invalid_utf8()
 * reports whether any input bytes had to be replaced. Floats and Value trees must round-trip
 * through the reader, so the writer and the reader have to agree on how numbers look.
 */
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.hpp"

namespace ostrel::common::json {
namespace {

// Members come out in call order ("z" before "a"), not sorted. The u64 and i64 extremes are
// written as exact integers, and raw() puts its text in unchanged.
TEST(JsonWriter, WritesCompactJsonWithMembersInWrittenOrder) {
  Writer w;
  w.begin_object()
      .key("z")
      .u64(18446744073709551615u)
      .key("a")
      .i64(INT64_MIN)
      .key("list")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .string("s")
      .end_array()
      .key("nested")
      .begin_object()
      .key("k")
      .f64(0.5)
      .end_object()
      .key("raw")
      .raw(R"({"x":1})")
      .optional_string(std::nullopt)
      .end_object();
  EXPECT_EQ(w.str(),
            R"({"z":18446744073709551615,"a":-9223372036854775808,"list":[true,null,{},[],"s"],)"
            R"("nested":{"k":0.5},"raw":{"x":1},null})");
}

// Each byte is written as a decimal integer inside an array, and an empty span gives []. The
// second writer covers all 256 values and checks that two bytes() calls in one array are separated
// by a comma.
TEST(JsonWriter, ByteStringsAreArraysOfIntegers) {
  Writer w;
  const std::uint8_t all[] = {0, 1, 9, 10, 42, 99, 100, 101, 199, 200, 255};
  w.begin_object().key("b").bytes(all).key("e").bytes({}).key("n").u64(1).end_object();
  EXPECT_EQ(w.str(), R"({"b":[0,1,9,10,42,99,100,101,199,200,255],"e":[],"n":1})");
  Writer every;
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  every.begin_array().bytes(bytes).bytes(bytes).end_array();
  std::string expected = "[";
  for (int i = 0; i < 256; ++i) {
    // Appended piece by piece: GCC 12 at -O3 reports a prepend into a temporary string as an
    // overlapping copy (-Wrestrict) that cannot happen.
    if (i != 0) expected += ',';
    expected += std::to_string(i);
  }
  expected += "]";
  // expected already carries its own brackets, so this adds the outer array:
  // [[0,...,255],[0,...,255]].
  EXPECT_EQ(every.str(), "[" + expected + "," + expected + "]");
}

// A fraction or exponent is always present, so integral doubles such as 10.0 don't read back as
// integers. NaN and both infinities are written as null.
TEST(JsonWriter, FloatsAreShortestRoundTripWithAFractionOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {10.0, "10.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-104.9903, "-104.9903"},
      {1e300, "1e+300"},
      {1e21, "1e+21"},
      {123456789.0, "123456789.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    append_f64(out, v);
    EXPECT_EQ(out, text);
  }
  // Every written float reads back as the same float, and as a float, not an integer.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random 64-bit patterns reinterpreted as doubles cover both signs, subnormals and every
    // exponent. Non-finite patterns are skipped because they are written as null and can't
    // round-trip.
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = to_json(Value(d));
    auto back = read_value(text);
    ASSERT_TRUE(back) << text;
    // get_if proves the reader stored a double, not an integer. memcmp compares the bits, so 0.0
    // and -0.0 are told apart.
    const double* got = std::get_if<double>(&back->storage());
    ASSERT_NE(got, nullptr) << text;
    EXPECT_EQ(std::memcmp(got, &d, sizeof d), 0) << text;
  }
}

TEST(JsonWriter, EscapesStringsAsJsonRequires) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\""},
  };
  for (const auto& [s, json] : cases) {
    Writer w;
    w.string(s);
    EXPECT_EQ(w.str(), json);
    EXPECT_FALSE(w.replaced_invalid_utf8());
    auto back = read_value(w.str());
    ASSERT_TRUE(back) << w.str();
    EXPECT_EQ(*back, Value(s));
  }
}

// Each bad sequence is used both as a key and as a value. The flag must be set, and the text must
// still parse and contain the replacement bytes.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharactersSoTheOutputStaysJson) {
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    Writer w;
    w.begin_object().key(bad).string(bad).end_object();
    EXPECT_TRUE(w.replaced_invalid_utf8()) << bad;
    EXPECT_TRUE(read_value(w.str()).has_value()) << w.str();
    EXPECT_NE(w.str().find("\xef\xbf\xbd"), std::string::npos);
  }
}

// Members are inserted as b, a, c but written as a, b, c, so Object keeps its keys sorted. The NaN
// number comes back as null, which is why the round trip compares text rather than values.
TEST(JsonWriter, WritesValuesOfTheDataModel) {
  Object o;
  o.emplace("b", Value(Array{Value(std::uint64_t{1}), Value(std::int64_t{-2}), Value(2.5), Value::number(NAN)}));
  o.emplace("a", Value(Object{{"x", Value(nullptr)}, {"y", Value(false)}}));
  o.emplace("c", Value("t"));
  const Value v(std::move(o));
  EXPECT_EQ(to_json(v), R"({"a":{"x":null,"y":false},"b":[1,-2,2.5,null],"c":"t"})");
  auto back = read_value(to_json(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), to_json(v));
}

}  // namespace
}  // namespace ostrel::common::json
