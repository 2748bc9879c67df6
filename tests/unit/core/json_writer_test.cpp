/*
 * Tests the streaming JsonWriter against the document writer (DumpCompact of a Json value) on
 * chosen and random strings and doubles, and writes a mixed array through each method. It then
 * tests the record layer. One Describe table of Field and Flatten entries per type drives
 * ToJSONText, ToJSON and ReadRecord, and read errors name the field or key at fault.
 */
#include "core/json_writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/record.h"

namespace dv::core {
namespace {

// Each helper writes one value into a fresh string, so the output holds that value alone.
std::string Written(const std::string& text) {
  std::string out;
  JsonWriter(out).String(text);
  return out;
}

std::string Written(double value) {
  std::string out;
  JsonWriter(out).Double(value);
  return out;
}

// The streaming writer must produce what the document writer produces for the
// same value: compared over hand-picked and random strings and numbers.
TEST(JsonWriter, StringsAsTheDocumentWritesThem) {
  // The cases include escapes, control bytes, an embedded NUL (the explicit length 8 keeps it),
  // multibyte text and lone high bytes. Whatever the document writer makes of each, the streaming
  // writer must match it byte for byte.
  const std::string cases[] = {
      "",
      "plain",
      "quote\" back\\slash",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "\b\f\n\r\t/",
      "中文 ✓ 𝄞",
      "\xff",
      "\x80",
      "\xc0\xaf",
      "\xe0\x80\x80",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf5",
      "\xe4\xb8",
      "\xe4\xb8x",
      "\xf0\x9d\x84",
      "a\xf0\x9d\x84\x9e\xff\xe4"
      "b",
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c), DumpCompact(Json(c))) << ::testing::PrintToString(c);

  // Random bytes, biased towards the bytes UTF-8 sequences are made of.
  std::mt19937 random(20261217);
  const unsigned char pool[] = {'a',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                0xc0, 0xc2, 0xdf, 0xe0, 0xe4, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    // Each random string is 0 to 11 bytes long.
    std::string text(random() % 12, '\0');
    for (auto& ch : text) ch = static_cast<char>(pool[random() % sizeof pool]);
    ASSERT_EQ(Written(text), DumpCompact(Json(text))) << ::testing::PrintToString(text);
  }
}

TEST(JsonWriter, NumbersAsTheDocumentWritesThem) {
  const double cases[] = {
      0.0, -0.0, 1.0, 100.0, 42.5, 0.1, 1e-7, 1e21, 1.7976931348623157e308, 5e-324, -3.25, 123456789012345678.0};
  for (double d : cases) EXPECT_EQ(Written(d), DumpCompact(Json(d))) << d;
  // NaN and infinity have no JSON number form, and both are written as null.
  EXPECT_EQ(Written(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(Written(std::numeric_limits<double>::infinity()), "null");
  std::mt19937_64 random(17);
  for (int n = 0; n < 20000; ++n) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Bit patterns that are not finite are skipped, since those values are checked separately
    // above.
    if (!std::isfinite(d)) continue;
    ASSERT_EQ(Written(d), DumpCompact(Json(d))) << bits;
  }
  // This checks the integer extremes, empty nested containers, and Value on a parsed document. The
  // expected text shows the document's keys written sorted ("a" before "b"), not in input order.
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Value(Json::parse(R"({"b":[1,{"a":null}],"a":"x"})"));
  w.EndArray();
  EXPECT_EQ(out, R"([-9223372036854775808,18446744073709551615,false,null,{},[],{"a":"x","b":[1,{"a":null}]}])");
}

// A record described once: written both ways, read back, errors named by key.
struct Inner {
  std::int64_t Count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  std::string Name;
  std::string Note;
  std::uint32_t Small = 0;
  std::optional<double> Ratio;
  std::shared_ptr<const Inner> Shared;
  std::vector<Inner> List;
  std::map<std::string, std::int64_t> Counts;
  Inner Flat;
};
// The RecordOf overloads are picked by their type_identity tag, giving each type its one
// description.
constexpr auto RecordOf(std::type_identity<Inner>) { return Describe("Inner", Field{"count", &Inner::Count}); }
constexpr auto RecordOf(std::type_identity<Outer>) {
  // Omit::kEmpty leaves out an empty note, a null shared pointer and an empty list. Fields without
  // it are always written, so an empty ratio appears as null. Flatten puts Inner's "count"
  // directly into Outer's object.
  return Describe("Outer",
                  Field{"name", &Outer::Name},
                  Field{"note", &Outer::Note, Omit::kEmpty},
                  Field{"small", &Outer::Small},
                  Field{"ratio", &Outer::Ratio},
                  Field{"shared", &Outer::Shared, Omit::kEmpty},
                  Field{"list", &Outer::List, Omit::kEmpty},
                  Field{"counts", &Outer::Counts},
                  Flatten{&Outer::Flat});
}

TEST(Record, OneTableBothDirections) {
  // Note is empty, so it is absent from the text. The counts map is written in key order, "a"
  // before "b", even though it was built with "b" first.
  Outer o{"n", "", 7, std::nullopt, std::make_shared<const Inner>(Inner{3}), {{1}, {2}}, {{"b", 2}, {"a", 1}}, {9}};
  const std::string text =
      R"({"name":"n","small":7,"ratio":null,"shared":{"count":3},"list":[{"count":1},{"count":2}],"counts":{"a":1,"b":2},"count":9})";
  EXPECT_EQ(ToJSONText(o), text);
  EXPECT_EQ(DumpCompact(ToJSON(o)), text);
  auto back = ReadRecord<Outer>(Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "n");
  EXPECT_EQ(back->Small, 7u);
  EXPECT_FALSE(back->Ratio);
  EXPECT_EQ(*back->Shared, Inner{3});
  EXPECT_EQ(back->List, (std::vector<Inner>{{1}, {2}}));
  EXPECT_EQ(back->Counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(back->Flat, Inner{9});

  struct Bad {
    const char* json;
    const char* error;
  };
  // An error inside a nested record or list element is prefixed with 'json: field "<name>": '. A
  // map entry is named by its key. A negative number, one past the uint32 range, or a fraction
  // into an integer is refused.
  const Bad bad[] = {
      {"[]", "json: cannot read array into Outer"},
      {R"({"small":-1})", R"(json: cannot read number into field "small" of type unsigned integer)"},
      {R"({"small":4294967296})", R"(json: cannot read number into field "small" of type unsigned integer)"},
      {R"({"shared":{"count":"x"}})",
       R"(json: field "shared": json: cannot read string into field "count" of type integer)"},
      {R"({"list":[{"count":1},5]})", R"(json: field "list": json: cannot read number into Inner)"},
      {R"({"counts":{"a":true}})", R"(json: cannot read boolean into field "a" of type integer)"},
      {R"({"count":1.5})", R"(json: cannot read number into field "count" of type integer)"},
  };
  for (const auto& c : bad) {
    auto r = ReadRecord<Outer>(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  // A whole-valued double at the top of the uint32 range is accepted, and so is a null for name.
  auto whole = ReadRecord<Outer>(Json::parse(R"({"small":4294967295.0,"name":null})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Small, 4294967295u);
}

}  // namespace
}  // namespace dv::core
