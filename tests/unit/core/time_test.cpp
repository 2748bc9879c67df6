#include "core/time.h"

#include <gtest/gtest.h>

namespace dv::core {
namespace {

TEST(Time, ZeroTimeIsYearOneUTC) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
}

TEST(Time, FormatsNanosecondsWithTrailingZerosDropped) {
  struct Case {
    std::int64_t sec, nsec;
    std::int32_t offset;
    std::string_view want;
  };
  const Case cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1772326800, 0, 0, "2026-03-01T01:00:00Z"},
      {1772326800, 250000000, 8 * 3600, "2026-03-01T09:00:00.25+08:00"},
      {1772326800, 1, -(5 * 3600 + 30 * 60), "2026-02-28T19:30:00.000000001-05:30"},
      {1772326800, 123456789, 0, "2026-03-01T01:00:00.123456789Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},  // leap day
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUnix(c.sec, c.nsec, c.offset);
    EXPECT_EQ(t.Format(), c.want);
    auto back = Time::Parse(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->Offset(), c.offset);
  }
}

TEST(Time, ParsesEveryRFC3339Form) {
  struct Case {
    std::string_view text;
    std::int64_t unix;
    std::int32_t nanos;
  };
  const Case cases[] = {
      {"2026-03-01T09:05:07Z", 1772355907, 0},
      {"2026-03-01t09:05:07z", 1772355907, 0},
      {"2026-03-01T09:05:07.5Z", 1772355907, 500000000},
      {"2026-03-01T09:05:07.123456789Z", 1772355907, 123456789},
      {"2026-03-01T09:05:07.1234567899Z", 1772355907, 123456789},  // beyond nanoseconds: cut
      {"2026-03-01T17:05:07+08:00", 1772355907, 0},
      {"2026-03-01T09:05:07-00:00", 1772355907, 0},
      {"2026-03-01T00:05:07-09:00", 1772355907, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.text;
  }
}

TEST(Time, RejectsMalformedTextWithAClearError) {
  struct Case {
    std::string_view text, why;
  };
  const Case cases[] = {
      {"", "want a date"},
      {"2026-03-01", "want T"},
      {"2026-03-01 09:05:07Z", "want T"},
      {"2026-03-01T09:05:07", "want a zone offset"},
      {"2026-03-01T09:05Z", "want a time"},
      {"2026-13-01T09:05:07Z", "month out of range"},
      {"2026-02-29T09:05:07Z", "day out of range"},
      {"2026-04-31T09:05:07Z", "day out of range"},
      {"2026-03-01T24:00:00Z", "hour out of range"},
      {"2026-03-01T09:60:00Z", "minute out of range"},
      {"2026-03-01T09:05:60Z", "second out of range"},
      {"2026-03-01T09:05:07.Z", "digits after the decimal point"},
      {"2026-03-01T09:05:07+0800", "want a zone offset"},
      {"2026-03-01T09:05:07+24:00", "zone offset out of range"},
      {"2026-03-01T09:05:07Zjunk", "extra text"},
      {"26-03-01T09:05:07Z", "want a date"},
      {"2026-3-1T09:05:07Z", "want a date"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().message().find(c.why), std::string::npos) << c.text << ": " << t.error().message();
    EXPECT_TRUE(t.error().message().starts_with("invalid RFC 3339 time \"")) << t.error().message();
  }
}

TEST(Time, ComparesInstantsAcrossZones) {
  const Time utc = *Time::Parse("2026-03-01T09:00:00Z");
  const Time tokyo = *Time::Parse("2026-03-01T18:00:00+09:00");
  EXPECT_EQ(utc, tokyo);
  EXPECT_LT(utc, utc.Add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(tokyo.Add(std::chrono::seconds(90)).Sub(utc), std::chrono::seconds(90));
  EXPECT_EQ(utc.Add(std::chrono::milliseconds(-1500)).Format(), "2026-03-01T08:59:58.5Z");
}

TEST(Time, SubSaturatesFromTheZeroTime) {
  const Time now = Time::FromUnix(1772355907);
  EXPECT_EQ(now.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(now), Duration::min());
}

TEST(Time, NowCarriesTheLocalOffset) {
  const Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.Offset(), LocalOffsetAt(now.UnixSeconds()));
}

}  // namespace
}  // namespace dv::core
