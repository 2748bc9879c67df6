#include "core/text.h"

#include <gtest/gtest.h>

namespace dv::core {
namespace {

TEST(Quote, EscapesLikeTheMessageFormat) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\work)", R"("C:\\work")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},  // printable non-ASCII kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                                          // emoji is printable
      {"\xE2\x80\x8B", R"("\u200b")"},                                                       // zero-width space
      {"\xC2\xA0", R"("\u00a0")"},                                                           // no-break space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                                               // language tag
      {"bad\xff", R"("bad\xff")"},                                                           // invalid UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},                                                         // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                                                 // encoded surrogate
      {"\xE6\x97", R"("\xe6\x97")"},                                                         // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << testing::PrintToString(c.in);
}

TEST(UTF16, RoundTripsIncludingSurrogatePairs) {
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80'";
  const auto bytes = EncodeUTF16LE(text);
  const std::vector<std::uint8_t> want = {'a', 0, 0xE9, 0, 0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE, '\'', 0};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(DecodeUTF16LE(bytes), text);
}

TEST(UTF16, InvalidInputBecomesReplacementCharacter) {
  EXPECT_EQ(DecodeUTF16LE(EncodeUTF16LE("a\xff")), "a\xEF\xBF\xBD");
  const std::vector<std::uint8_t> lone_high = {0x00, 0xD8, 'x', 0};
  EXPECT_EQ(DecodeUTF16LE(lone_high), "\xEF\xBF\xBDx");
}

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  struct Case {
    std::string_view plain, encoded;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.encoded);
    const auto decoded = Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_TRUE(Base64Decode("Zm9v\r\nYg=="));  // line breaks are skipped
}

TEST(Hex, LowerCase) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(HexEncode(bytes), "00ab7f");
}

TEST(CompareDigits, OrdersByValueBeyondAnyIntegerType) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"0", "0", 0},
      {"9", "10", -1},
      {"10", "9", 1},
      {"123", "124", -1},
      {"18446744073709551615", "18446744073709551616", -1},
      {"100000000000000000000000", "99999999999999999999999", 1},
      {"31415926535897932384626", "31415926535897932384626", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareDigits(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace dv::core
