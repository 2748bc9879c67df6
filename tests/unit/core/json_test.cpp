/*
 * Tests the nesting limit of kMaxJSONDepth levels (512, by the error text). It requires
 * CheckJSONDepth, ParseJSON into both document types and ParseFirstJSON to agree on every depth
 * case. Nested and kDepthCases build inputs of a given depth. Further cases pin down what counts
 * toward depth and how ParseFirstJSON reports text after its value.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "support/deep_json.h"

namespace dv {
namespace {

using testing::kDepthCases;
using testing::Nested;

TEST(JSONDepth, EveryReaderRefusesPastTheBound) {
  // Each depth case is tried once as nested arrays and once as nested objects.
  for (const bool objects : {false, true}) {
    for (const auto& c : kDepthCases) {
      SCOPED_TRACE(::testing::Message() << c.levels << (objects ? " objects" : " arrays"));
      const std::string text = Nested(c.levels, objects);
      EXPECT_EQ(core::CheckJSONDepth(text).has_value(), c.accepted);
      auto whole = core::ParseJSON(text);
      auto ordered = core::ParseJSON<core::OrderedJson>(text);
      auto first = core::ParseFirstJSON(text);
      EXPECT_EQ(whole.has_value(), c.accepted);
      EXPECT_EQ(ordered.has_value(), c.accepted);
      EXPECT_EQ(first.has_value(), c.accepted);
      if (!c.accepted) {
        // Comparing find with 0 checks that the message starts with this prefix; the byte offset
        // that follows varies by input.
        EXPECT_EQ(whole.error().message().find("json: nesting deeper than 512 levels at byte "), 0u)
            << whole.error().message();
      } else {
        // The walks that recurse: copy, convert, compare, write.
        const core::Json copy = *whole;
        // For an accepted depth, copying, comparing and writing must all succeed. Writing the
        // ordered copy must reproduce the input text exactly.
        EXPECT_EQ(copy, *first);
        EXPECT_EQ(core::DumpCompact(core::ToOrdered(copy)), text);
      }
    }
  }
}

TEST(JSONDepth, CountsOnlyTheNestingOfTheFirstValue) {
  const std::size_t bound = core::kMaxJSONDepth;
  struct Case {
    std::string text;
    bool accepted;
  };
  // Nested(bound - 1, true, "[]") wraps an empty array in bound - 1 objects, for bound levels in
  // all. In the case starting "[\"\\\\\"", the string holds one escaped backslash and then closes,
  // so the 2000 brackets after it are real and exceed the bound.
  const Case cases[] = {
      {Nested(bound, false), true},
      {Nested(bound + 1, false), false},
      {Nested(bound - 1, true, "[]"), true},
      {Nested(bound, true, "[]"), false},
      // Brackets inside strings, escaped quotes among them, are text.
      {"[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]", true},
      {"[\"\\\\\"" + std::string(2000, '[') + "]", false},
      // What follows a complete first value is not examined; whatever comes
      // before the brackets, they count (the parser skips a byte-order mark).
      {"[1] " + Nested(2000, false), true},
      {"1 " + Nested(bound + 1, false), false},
      {"  \n" + Nested(bound + 1, true), false},
      {"\xEF\xBB\xBF" + Nested(bound + 1, false), false},
      {"\xEF\xBB\xBF" + Nested(bound, false), true},
      {"", true},
      // Unclosed depth counts while it lasts.
      {std::string(bound + 1, '['), false},
      {std::string(bound, '{'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::CheckJSONDepth(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
  }
}

TEST(JSONDepth, AByteOrderMarkHidesNothing) {
  // Even 100000 levels behind a byte-order mark must be refused by both parsers, while a shallow
  // document with the mark still parses.
  const std::string deep = "\xEF\xBB\xBF" + Nested(100000, false);
  EXPECT_FALSE(core::ParseJSON(deep));
  EXPECT_FALSE(core::ParseFirstJSON(deep));
  EXPECT_TRUE(core::ParseJSON("\xEF\xBB\xBF" + Nested(10, true)));
}

TEST(ParseFirstJSON, ReadsTheFirstValueAndTellsWhatFollows) {
  struct Case {
    std::string text;
    bool ok, trailing;
  };
  // Trailing is set only when something other than whitespace follows the first value. Empty,
  // unclosed or misspelled input fails.
  const Case cases[] = {
      {"{\"a\":1}", true, false},
      {"{\"a\":1}  \n", true, false},
      {"{\"a\":1} {}", true, true},
      {"[1]x", true, true},
      {"null", true, false},
      {"", false, false},
      {"{", false, false},
      {"nul", false, false},
  };
  for (const auto& c : cases) {
    bool trailing = false;
    auto doc = core::ParseFirstJSON(c.text, &trailing);
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
    if (doc) {
      EXPECT_EQ(trailing, c.trailing) << c.text;
    }
  }
}

}  // namespace
}  // namespace dv
