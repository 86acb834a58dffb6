/*
 * Tests the schema-driven JSON reader. Text is parsed into Node values that a callback walks with
 * typed getters, and every failure comes back as a SchemaError with fixed wording, plus a line and
 * column when the input was text. Rec and read_rec fill a ten-field record through root.object and
 * an ObjectSchema: the callback gets each key's index, a switch picks the getter, and required
 * fields are a bit mask. Further tests cover aliases, records given as arrays, single-key variant
 * objects, syntax errors, the nesting limit, the generic Value model, reading an existing Value
 * without positions, nested reads inside callbacks, and secret byte buffers.
 */
#include "common/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json/writer.hpp"

namespace ostrel::common::json {
namespace {

// expected_names chooses its form by count: one name stands alone, two are joined by "or", and
// three or more follow "one of" with commas.
TEST(SchemaError, StandardTextsAndPositions) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"permit", "refuse"};
  constexpr std::string_view three[] = {"name", "effect", "conditions"};
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`permit` or `refuse`");
  EXPECT_EQ(expected_names(three), "one of `name`, `effect`, `conditions`");

  EXPECT_EQ(SchemaError::missing_field("conditions").display(), "missing field `conditions`");
  EXPECT_EQ(SchemaError::duplicate_field("policy").display(), "duplicate field `policy`");
  EXPECT_EQ(SchemaError::unknown_field("min", two).display(), "unknown field `min`, expected `permit` or `refuse`");
  // An empty name list replaces the expected-list with "there are no fields", or "there are no
  // variants" for variants.
  EXPECT_EQ(SchemaError::unknown_field("x", {}).display(), "unknown field `x`, there are no fields");
  EXPECT_EQ(SchemaError::unknown_variant("deny", two).display(),
            "unknown variant `deny`, expected `permit` or `refuse`");
  EXPECT_EQ(SchemaError::unknown_variant("deny", {}).display(), "unknown variant `deny`, there are no variants");
  EXPECT_EQ(SchemaError::invalid_type("floating point `10.0`", "u32").display(),
            "invalid type: floating point `10.0`, expected u32");
  EXPECT_EQ(SchemaError::invalid_value("integer `-1`", "u32").display(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(SchemaError::custom("anything").display(), "anything");

  // display appends the position after the message, while message keeps the bare text; later tests
  // compare either one.
  SchemaError e = SchemaError::missing_field("a");
  e.line = 3;
  e.column = 14;
  EXPECT_EQ(e.display(), "missing field `a` at line 3 column 14");
  EXPECT_EQ(e.message, "missing field `a`");
}

// A record exercising every getter.
struct Rec {
  std::uint64_t id = 0;
  std::uint32_t small = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::string name;
  bool flag = false;
  // JSON null leaves it empty and a string sets it.
  std::optional<std::string> note;
  // Filled from a JSON array of integers, each of which must fit in 0..255.
  std::vector<std::uint8_t> key;
  // Holds the index into kKinds, not the name, so "agent" reads as 1.
  std::size_t kind = 0;
  std::vector<std::string> tags;
};

// Order matters: a name's position here is the index the callback receives and the bit used in
// field_bit, so id is 0 and name is 4.
constexpr std::string_view kRecFields[] = {"id", "small", "delta", "ratio", "name", "flag", "note", "key", "kind", "tags"};
constexpr std::string_view kKinds[] = {"user", "agent", "service"};

// unknown defaults to Skip, so keys such as "extra" are ignored, though their text is still
// syntax-checked.
Result<Rec, SchemaError> read_rec(std::string_view text, UnknownFields unknown = UnknownFields::Skip) {
  const ObjectSchema schema{.expecting = "struct Rec",
                            .fields = kRecFields,
                            .required = field_bit(0) | field_bit(4),
                            .unknown = unknown};
  Rec rec;
  auto r = read_document(text, [&](Node& root) {
    // Called once per key with that key's index in kRecFields; each case hands the getter's result
    // to assign, whose Result is the callback's answer.
    return root.object(schema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
      switch (field) {
        case 0:
          return assign(rec.id, v.u64());
        case 1:
          return assign(rec.small, v.u32());
        case 2:
          return assign(rec.delta, v.i64());
        case 3:
          return assign(rec.ratio, v.f64());
        case 4:
          return assign(rec.name, v.string());
        case 5:
          return assign(rec.flag, v.boolean());
        case 6:
          return assign(rec.note, v.optional_string());
        case 7:
          return assign(rec.key, v.bytes());
        case 8:
          return assign(rec.kind, v.variant_name(kKinds, "a principal kind"));
        // Only tags (index 9) reaches default. elements calls the inner lambda once per array
        // item, and a non-string item fails the whole read.
        default:
          return v.elements([&](Node& e) -> Result<void, SchemaError> {
            auto s = e.string();
            if (!s) return fail(s.error());
            rec.tags.push_back(std::move(*s));
            return {};
          });
      }
    });
  });
  // The record is returned only when the whole document was read; on error the partly filled Rec
  // is dropped.
  if (!r) return fail(r.error());
  return rec;
}

TEST(JsonReader, ReadsEveryGetterInAnyKeyOrder) {
  // Keys come in reverse order with an unknown nested value in between. Each number sits exactly
  // at its type's limit: u64 max, u32 max and i64 min.
  auto rec = read_rec(
      R"( {"tags":["x","y\n"],"kind":"agent","key":[0,255,7],"note":null,"flag":true,"name":"n\u00e9",)"
      R"("ratio":100,"delta":-9223372036854775808,"small":4294967295,"id":18446744073709551615,"extra":{"deep":[1,2.5,null]}} )");
  ASSERT_TRUE(rec) << rec.error().display();
  EXPECT_EQ(rec->id, 18446744073709551615u);
  EXPECT_EQ(rec->small, 4294967295u);
  EXPECT_EQ(rec->delta, INT64_MIN);
  // ratio was written as the integer 100 and still reads as the double 100.0.
  EXPECT_EQ(rec->ratio, 100.0);
  EXPECT_EQ(rec->name, "n\xc3\xa9");
  EXPECT_TRUE(rec->flag);
  EXPECT_FALSE(rec->note.has_value());
  EXPECT_EQ(rec->key, (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(rec->kind, 1u);
  EXPECT_EQ(rec->tags, (std::vector<std::string>{"x", "y\n"}));

  // Byte arrays in every spacing, empty, and in a form only the element-by-element path reads
  // (-0 is the integer 0): what the plain form had read before it stopped is not kept twice.
  for (const auto& [key, bytes] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"[]", {}},
           {"[ ]", {}},
           {"[\n1 ,\t2\r, 3 ]", {1, 2, 3}},
           {"[0,10,100,200,255]", {0, 10, 100, 200, 255}},
           {"[5,9,-0,7]", {5, 9, 0, 7}}}) {
    // Each array text is spliced in as the value of key, next to the required id and name.
    auto r = read_rec(R"({"name":"","id":0,"key":)" + key + "}");
    ASSERT_TRUE(r) << key << ": " << r.error().display();
    EXPECT_EQ(r->key, bytes) << key;
  }

  // Only the required fields plus note are given; the absent optional fields keep their defaults.
  auto minimal = read_rec(R"({"name":"","id":0,"note":"set"})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->note, "set");
}

// Columns are 1-based and point at the offending token's first character. In
// {"id":1,"name":"x","id":2} the repeated key's opening quote is character 20, hence column 20.
// Numbers are quoted with backticks and strings with double quotes in the messages.
TEST(JsonReader, SchemaViolationsGiveTheStandardTextAtTheOffendingPlace) {
  struct Case {
    const char* text;
    SchemaError::Kind kind;
    const char* display;
  };
  using K = SchemaError::Kind;
  const Case cases[] = {
      {R"({"name":"x"})", K::MissingField, "missing field `id` at line 1 column 1"},
      {R"({"id":1})", K::MissingField, "missing field `name` at line 1 column 1"},
      {R"({"id":1,"name":"x","id":2})", K::DuplicateField, "duplicate field `id` at line 1 column 20"},
      {R"({"id":1,"name":"x","zz":1,"zz":2})", K::DuplicateField, "duplicate field `zz` at line 1 column 27"},
      {R"({"id":-1,"name":"x"})", K::InvalidValue, "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"id":10.0,"name":"x"})", K::InvalidType,
       "invalid type: floating point `10.0`, expected u64 at line 1 column 7"},
      {R"({"id":"7","name":"x"})", K::InvalidType, "invalid type: string \"7\", expected u64 at line 1 column 7"},
      {R"({"id":1,"name":"x","small":4294967296})", K::InvalidValue,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":1,"name":"x","delta":9223372036854775808})", K::InvalidValue,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"id":1,"name":"x","delta":1e3})", K::InvalidType,
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 28"},
      {R"({"id":1,"name":"x","ratio":"1.5"})", K::InvalidType,
       "invalid type: string \"1.5\", expected f64 at line 1 column 28"},
      {R"({"id":1,"name":true})", K::InvalidType, "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"id":1,"name":null})", K::InvalidType, "invalid type: null, expected a string at line 1 column 16"},
      {R"({"id":1,"name":["x"]})", K::InvalidType, "invalid type: sequence, expected a string at line 1 column 16"},
      {R"({"id":1,"name":{"x":1}})", K::InvalidType, "invalid type: map, expected a string at line 1 column 16"},
      {R"({"id":1,"name":"x","flag":0})", K::InvalidType, "invalid type: integer `0`, expected a boolean at line 1 column 27"},
      {R"({"id":1,"name":"x","note":5})", K::InvalidType, "invalid type: integer `5`, expected a string at line 1 column 27"},
      {R"({"id":1,"name":"x","key":[1,256]})", K::InvalidValue,
       "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"({"id":1,"name":"x","key":[1,-1]})", K::InvalidValue,
       "invalid value: integer `-1`, expected u8 at line 1 column 29"},
      {R"({"id":1,"name":"x","key":[1,1.5]})", K::InvalidType,
       "invalid type: floating point `1.5`, expected u8 at line 1 column 29"},
      {R"({"id":1,"name":"x","key":[1,2e0]})", K::InvalidType,
       "invalid type: floating point `2.0`, expected u8 at line 1 column 29"},
      {R"({"id":1,"name":"x","key":[1,"1"]})", K::InvalidType,
       "invalid type: string \"1\", expected u8 at line 1 column 29"},
      {R"({"id":1,"name":"x","key":[1,18446744073709551616]})", K::Syntax, nullptr},
      {R"({"id":1,"name":"x","key":[1,01]})", K::Syntax, nullptr},
      {R"({"id":1,"name":"x","key":"AAEC"})", K::InvalidType,
       "invalid type: string \"AAEC\", expected a byte array at line 1 column 26"},
      {R"({"id":1,"name":"x","kind":"robot"})", K::UnknownVariant,
       "unknown variant `robot`, expected one of `user`, `agent`, `service` at line 1 column 27"},
      {R"({"id":1,"name":"x","kind":"User"})", K::UnknownVariant, nullptr},
      {R"({"id":1,"name":"x","kind":1})", K::InvalidType,
       "invalid type: integer `1`, expected a principal kind at line 1 column 27"},
      {R"({"id":1,"name":"x","tags":"a"})", K::InvalidType,
       "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {R"({"id":1,"name":"x","tags":["a",1]})", K::InvalidType,
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {"{\"id\":1,\n \"name\":\"x\",\n \"small\":-3}", K::InvalidValue,
       "invalid value: integer `-3`, expected u32 at line 3 column 10"},
      {R"({"id":1,"name":"\"q\\\u0001"})", K::MissingField, nullptr},
      {"[1,2]", K::InvalidType, "invalid type: sequence, expected struct Rec at line 1 column 1"},
      {R"("text")", K::InvalidType, "invalid type: string \"text\", expected struct Rec at line 1 column 1"},
      {"null", K::InvalidType, "invalid type: null, expected struct Rec at line 1 column 1"},
      {"  42", K::InvalidType, "invalid type: integer `42`, expected struct Rec at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto rec = read_rec(c.text);
    // A MissingField case with no display text marks a document that must succeed, not an expected
    // error.
    if (c.kind == K::MissingField && c.display == nullptr) {
      // Valid text with escapes; only the id/name requirement matters here.
      ASSERT_TRUE(rec) << c.text << ": " << rec.error().display();
      // The escapes decode to a quote, a backslash and the byte 0x01.
      EXPECT_EQ(rec->name, "\"q\\\x01");
      continue;
    }
    ASSERT_FALSE(rec) << c.text;
    // The kind is checked for every failing case; the full text only where the case gives one.
    EXPECT_EQ(rec.error().kind, c.kind) << c.text << ": " << rec.error().display();
    if (c.display) {
      EXPECT_EQ(rec.error().display(), c.display) << c.text;
    }
  }
}

// With Reject, the unknown key fails at its opening quote, column 20, and the message lists all
// ten names in kRecFields order.
TEST(JsonReader, StrictSchemasRejectUnknownKeysWithTheFieldList) {
  auto rec = read_rec(R"({"id":1,"name":"x","colour":1})", UnknownFields::Reject);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind, SchemaError::Kind::UnknownField);
  EXPECT_EQ(rec.error().message,
            "unknown field `colour`, expected one of `id`, `small`, `delta`, `ratio`, `name`, `flag`, `note`, "
            "`key`, `kind`, `tags`");
  EXPECT_EQ(rec.error().column, 20u);
}

TEST(JsonReader, AliasesShareOneFieldAndItsDuplicateName) {
  constexpr std::string_view fields[] = {"policies", "policy"};
  // The alias {0, 1} sends index 0 (policies) to 1 (policy), so either spelling reaches the
  // callback as 1 and counts as the same field.
  constexpr FieldAlias aliases[] = {{0, 1}};
  const ObjectSchema schema{.expecting = "struct PolicySet",
                            .fields = fields,
                            .unknown = UnknownFields::Reject,
                            .aliases = aliases};
  const auto read = [&](std::string_view text) -> Result<std::vector<std::size_t>, SchemaError> {
    std::vector<std::size_t> got;
    auto r = read_document(text, [&](Node& root) {
      return root.object(schema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
        got.push_back(field);
        return v.skip();
      });
    });
    if (!r) return fail(r.error());
    return got;
  };
  EXPECT_EQ(*read(R"({"policies":[]})"), std::vector<std::size_t>{1});
  EXPECT_EQ(*read(R"({"policy":[]})"), std::vector<std::size_t>{1});
  EXPECT_EQ(*read("{}"), std::vector<std::size_t>{});
  // The duplicate message names the alias target policy, even though the repeat was spelled
  // policies.
  auto both = read(R"({"policy":[],"policies":[]})");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "duplicate field `policy`");
  auto other = read(R"({"version":1})");
  ASSERT_FALSE(other);
  // The list of expected names still shows both spellings.
  EXPECT_EQ(other.error().message, "unknown field `version`, expected `policies` or `policy`");
}

TEST(JsonReader, RecordsCanAlsoBeReadFromAnArrayInFieldOrder) {
  constexpr std::string_view fields[] = {"a", "b"};
  // required = 3 sets bits 0 and 1, so a and b are both required; accept_array also lets [7,"x"]
  // fill them by position.
  const ObjectSchema schema{.expecting = "struct Pair", .fields = fields, .required = 3, .accept_array = true};
  const auto read = [&](std::string_view text) -> Result<std::pair<std::uint64_t, std::string>, SchemaError> {
    std::pair<std::uint64_t, std::string> out;
    auto r = read_document(text, [&](Node& root) {
      return root.object(schema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
        return field == 0 ? assign(out.first, v.u64()) : assign(out.second, v.string());
      });
    });
    if (!r) return fail(r.error());
    return out;
  };
  EXPECT_EQ(*read(R"([7,"x"])"), std::make_pair(std::uint64_t{7}, std::string("x")));
  EXPECT_EQ(*read(R"({"b":"x","a":7})"), std::make_pair(std::uint64_t{7}, std::string("x")));
  // The array form must have exactly as many elements as there are fields, whether too few or too
  // many.
  EXPECT_EQ(read(R"([7])").error().message, "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(read(R"([7,"x",1])").error().message, "invalid length 3, expected struct Pair with 2 elements");
  // Positions map to field indexes, so a string in the first slot meets the u64 getter and fails
  // as a type error.
  EXPECT_EQ(read(R"(["x",7])").error().message, "invalid type: string \"x\", expected u64");
}

TEST(JsonReader, VariantObjectsHoldExactlyOneKnownKey) {
  constexpr std::string_view variants[] = {"session", "principal", "role"};
  const auto read = [&](std::string_view text) -> Result<std::pair<std::size_t, std::string>, SchemaError> {
    std::pair<std::size_t, std::string> out;
    auto r = read_document(text, [&](Node& root) {
      // variant accepts only an object with a single key naming one of the variants; the callback
      // gets that variant's index and the value node.
      return root.variant(
          variants,
          [&](std::size_t index, Node& v) -> Result<void, SchemaError> {
            out.first = index;
            return assign(out.second, v.string());
          },
          "enum Target");
    });
    if (!r) return fail(r.error());
    return out;
  };
  EXPECT_EQ(*read(R"({"role":"admin"})"), std::make_pair(std::size_t{2}, std::string("admin")));
  // An unknown variant points at its key, column 2.
  EXPECT_EQ(read(R"({"group":"x"})").error().display(),
            "unknown variant `group`, expected one of `session`, `principal`, `role` at line 1 column 2");
  // With two keys the error points at the second key's opening quote, column 13.
  EXPECT_EQ(read(R"({"role":"a","principal":"b"})").error().display(),
            "invalid value: map with more than one key, expected enum Target at line 1 column 13");
  EXPECT_EQ(read("{}").error().display(), "invalid value: empty map, expected enum Target at line 1 column 1");
  EXPECT_EQ(read(R"("role")").error().display(),
            "invalid type: string \"role\", expected enum Target at line 1 column 1");
  EXPECT_EQ(read(R"({"role":5})").error().display(),
            "invalid type: integer `5`, expected a string at line 1 column 9");
}

// End-of-document errors point one past the last character: {"id":1 is seven characters, so the
// column is 8. Trailing characters point at the first non-space after the value.
TEST(JsonReader, MalformedTextIsASyntaxErrorWithItsPosition) {
  struct Case {
    std::string text;
    const char* display;
  };
  // For the 200-bracket case the enclosing object is level 1 and the first [ is at column 28, so
  // the 128th [, at column 28 + 127 = 155, is level 129, the first too deep.
  const Case cases[] = {
      {"", "the document is empty at line 1 column 1"},
      {" \n ", "the document is empty at line 2 column 2"},
      {R"({"id":1)", "unexpected end of the document at line 1 column 8"},
      {R"({"id":)", "unexpected end of the document at line 1 column 7"},
      {R"({"id)", "unterminated string at line 1 column 2"},
      {R"({"id":1,"name":"x"} x)", "trailing characters at line 1 column 21"},
      {R"({"id":1,"name":"x"}})", "trailing characters at line 1 column 20"},
      {R"({"id":1,"name":"x"}{})", "trailing characters at line 1 column 20"},
      {R"({"id":1,"name":"x"]})", "unexpected character `]` at line 1 column 19"},
      {R"({"id":1,})", "unexpected character `}` at line 1 column 9"},
      {R"({"id" 1})", "unexpected character `1` at line 1 column 7"},
      {R"({1:2})", "unexpected character `1` at line 1 column 2"},
      {R"({"id":01})", "invalid number at line 1 column 7"},
      {R"({"id":1.})", "invalid number at line 1 column 7"},
      {R"({"id":-})", "invalid number at line 1 column 7"},
      {R"({"id":18446744073709551616})", "number out of range at line 1 column 7"},
      {R"({"id":1,"ratio":1e400})", "number out of range at line 1 column 17"},
      {R"({"id":1,"name":"\q"})", "invalid escape in a string at line 1 column 16"},
      {R"({"id":1,"name":"\ud800"})", "invalid escape in a string at line 1 column 16"},
      {"{\"id\":1,\"name\":\"a\x01\"}", "control character byte 0x01 in a string at line 1 column 18"},
      {"{\"id\":1,\"name\":\"a\nb\"}", "control character byte 0x0a in a string at line 1 column 18"},
      {"{\"id\":1,\"name\":\"\xc3\x28\"}", "invalid UTF-8 at line 1 column 17"},
      {"{\"id\":1,\"name\":\"x\",\"\xff\":1}", "invalid UTF-8 at line 1 column 21"},
      {R"({"id":1,"name":"x","flag":tru})", "invalid literal tru, expected true, false or null at line 1 column 27"},
      {R"({"id":1,"name":"x","note":nul})", "invalid literal nul, expected true, false or null at line 1 column 27"},
      // Values the record skips are validated all the same.
      {R"({"id":1,"name":"x","other":[1,{"a":[tru]}]})", "invalid literal tru, expected true, false or null at line 1 column 37"},
      {R"({"id":1,"name":"x","other":"\x"})", "invalid escape in a string at line 1 column 28"},
      {R"({"id":1,"name":"x","other":[1 2]})", "unexpected character `2` at line 1 column 31"},
      {"{\"id\":1,\"name\":\"x\",\"other\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "nesting deeper than 128 levels at line 1 column 155"},
      {"{\"id\":1,\"name\":\"x\",\"z\":" + std::string(100000, '{'), nullptr},
  };
  for (const auto& c : cases) {
    auto rec = read_rec(c.text);
    ASSERT_FALSE(rec) << c.text.substr(0, 80);
    EXPECT_EQ(rec.error().kind, SchemaError::Kind::Syntax) << c.text.substr(0, 80) << ": " << rec.error().display();
    if (c.display) {
      EXPECT_EQ(rec.error().display(), c.display) << c.text.substr(0, 80);
    }
  }
}

// kMaxDepth brackets nest exactly to the limit; one more fails at the extra bracket, column 129.
TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(read_value(ok).has_value());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  auto r = read_value(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "nesting deeper than 128 levels at line 1 column 129");
}

TEST(JsonReader, ReadsAnyDocumentIntoTheDataModel) {
  // Non-negative integers read as uint64 and negative ones as int64. A fraction or an exponent
  // makes a double even when the value is whole, and -0 becomes the unsigned integer 0.
  auto v = read_value(R"({"u":1,"n":-1,"f":1.0,"e":1e2,"z":-0,"s":"\u00e9","a":[true,null],"o":{}})");
  ASSERT_TRUE(v) << v.error().display();
  const Object& o = *v->as_object();
  EXPECT_EQ(o.at("u"), Value(std::uint64_t{1}));
  EXPECT_EQ(o.at("n"), Value(std::int64_t{-1}));
  EXPECT_EQ(o.at("f"), Value(1.0));
  EXPECT_EQ(o.at("e"), Value(100.0));
  EXPECT_EQ(o.at("z"), Value(std::uint64_t{0}));
  EXPECT_EQ(o.at("s"), Value("\xc3\xa9"));
  EXPECT_EQ(o.at("a"), Value(Array{Value(true), Value(nullptr)}));
  EXPECT_EQ(o.at("o"), Value(Object{}));
  for (const char* scalar : {"1", "-5", "2.5", "\"x\"", "true", "false", "null", " [] "}) {
    EXPECT_TRUE(read_value(scalar).has_value()) << scalar;
  }
  auto dup = read_value(R"({"a":{"b":1,"b":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "duplicate field `b` at line 1 column 13");
  // Many keys: the duplicate check switches to hashing and still finds the repeat.
  std::string many = "{";
  // Builds keys k0 to k99, each followed by a comma, so every use appends one final key: k99
  // repeats one of them, k100 does not.
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto big = read_value(many + "\"k99\":0}");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, SchemaError::Kind::DuplicateField);
  EXPECT_TRUE(read_value(many + "\"k100\":0}").has_value());
  for (const std::string& bad : std::vector<std::string>{"1 2", "nul", "[1,]", "\"abc", "{\"a\"}", "-01", "null x", "[", "{",
                                 std::string(100000, '['), std::string(100000, '{')}) {
    auto r = read_value(bad);
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error().kind, SchemaError::Kind::Syntax) << bad.substr(0, 40);
  }
  // An unclosed run of 100000 brackets is expected to report the end of the text, one column past
  // its length.
  EXPECT_EQ(read_value(std::string(100000, '[')).error().display(),
            "unexpected end of the document at line 1 column 100001");
}

// A document built from a Value has no text, so errors carry no position; the schema rules are
// otherwise the same.
TEST(JsonReader, DocumentsFromTheDataModelFollowTheSameRulesWithoutPositions) {
  Object o;
  o.emplace("id", Value(std::uint64_t{5}));
  o.emplace("name", Value("n"));
  o.emplace("ratio", Value(std::int64_t{-3}));
  Rec rec;
  // Only id is required here, so the object without name is accepted.
  const ObjectSchema schema{.expecting = "struct Rec", .fields = kRecFields, .required = field_bit(0)};
  const auto reader = [&](Node& root) {
    return root.object(schema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
      if (field == 0) return assign(rec.id, v.u32());
      if (field == 3) return assign(rec.ratio, v.f64());
      return v.skip();
    });
  };
  ASSERT_TRUE(read_document_from_value(Value(o), reader));
  EXPECT_EQ(rec.id, 5u);
  // An int64 -3 is accepted by the f64 getter and read as -3.0.
  EXPECT_EQ(rec.ratio, -3.0);
  // Replacing id with a double makes the u32 getter fail with the same invalid-type wording as for
  // text.
  o["id"] = Value(5.0);
  auto r = read_document_from_value(Value(o), reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: floating point `5.0`, expected u32");
  o.erase("id");
  EXPECT_EQ(read_document_from_value(Value(o), reader).error().display(), "missing field `id`");
}

// An error returned by the callback takes the position of the value being read: the string "abc"
// starts at column 8.
TEST(JsonReader, CallbackErrorsArePositionedAndNestedReadsWork) {
  auto r = read_document(R"({"id": "abc"})", [](Node& root) {
    constexpr std::string_view fields[] = {"id"};
    return root.object(ObjectSchema{.expecting = "struct X", .fields = fields},
                       [](std::size_t, Node& v) -> Result<void, SchemaError> {
                         auto s = v.string();
                         if (!s) return fail(s.error());
                         // A record may read an embedded document while reading its own.
                         auto inner = read_value("[1,2]");
                         if (!inner || inner->as_array()->size() != 2) return fail(SchemaError::custom("nested"));
                         return fail(SchemaError::custom("bad id " + *s));
                       });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bad id abc at line 1 column 8");
}

TEST(JsonReader, DescribesStringsWithEscapes) {
  EXPECT_EQ(describe_string("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\"");
}

// secret_bytes accepts the same array forms as bytes, including -0, into a buffer read through
// span and indexing.
TEST(JsonReader, SecretByteArraysReadLikeByteArrays) {
  for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
           {"[]", {}}, {"[1, 2,3]", {1, 2, 3}}, {"[7,8,-0]", {7, 8, 0}}}) {
    std::vector<std::uint8_t> got;
    auto r = read_sensitive_document(text, [&](Node& root) -> Result<void, SchemaError> {
      auto b = root.secret_bytes();
      if (!b) return fail(b.error());
      got.assign(b->span().begin(), b->span().end());
      return {};
    });
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(got, bytes) << text;
  }
  // Longer than the first reservation, so the buffer grows (wiping what it leaves).
  std::string long_text = "[";
  // Writes 300 values counting 0 to 255 and then again from 0, comma-separated with a closing
  // bracket after the last; element 299 must be 299 % 256 = 43.
  for (int i = 0; i < 300; ++i) long_text += std::to_string(i % 256) + (i < 299 ? "," : "]");
  std::size_t size = 0;
  ASSERT_TRUE(read_sensitive_document(long_text, [&](Node& root) -> Result<void, SchemaError> {
    auto b = root.secret_bytes();
    if (!b) return fail(b.error());
    size = b->size();
    EXPECT_EQ((*b)[299], 299 % 256);
    return {};
  }));
  EXPECT_EQ(size, 300u);
  // Out-of-range elements fail as they do for bytes, at the element's column: in [1,256] the 256
  // starts at column 4.
  auto bad = read_sensitive_document("[1,256]", [](Node& root) -> Result<void, SchemaError> {
    auto b = root.secret_bytes();
    if (!b) return fail(b.error());
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid value: integer `256`, expected u8 at line 1 column 4");
}

}  // namespace
}  // namespace ostrel::common::json
