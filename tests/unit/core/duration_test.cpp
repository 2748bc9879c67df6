/*
 * Tests ParseDuration and FormatDuration. It covers accepted syntax (signs, fractions, chains of
 * units, two spellings of micro), the exact error message for each malformed text, the limits at
 * Duration::max, and that each formatted value parses back to the same duration.
 */
#include <gtest/gtest.h>

#include "core/time.h"

namespace dv::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, Parses) {
  struct Case {
    std::string_view text;
    Duration want;
  };
  // A bare zero needs no unit, and a sign is allowed only at the start. Fraction digits below a
  // nanosecond are cut off. Duration::max can be written in nanoseconds or as hours, minutes and
  // seconds.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"90s", seconds(90)},
      {"5m", minutes(5)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+2s", seconds(2)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"300ms", milliseconds(300)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},  // micro sign
      {"10\xCE\xBCs", microseconds(10)},  // Greek mu
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"1.0000000001s", seconds(1)},  // below a nanosecond: dropped
      {"9223372036854775807ns", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RejectsMalformedText) {
  struct Case {
    std::string_view text, message;
  };
  // In the unit errors, the quoted unit is the run of characters after the number up to the next
  // digit or dot. So "1h-1m" reports "h-", because a sign inside the text is not a sign. One
  // nanosecond past Duration::max, or any larger value, gives the plain invalid message.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1", R"(missing unit in duration "1")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"5 m", R"(unknown unit " m" in duration "5 m")"},
      {"5d", R"(unknown unit "d" in duration "5d")"},
      {"5M", R"(unknown unit "M" in duration "5M")"},
      {"1h-1m", R"(unknown unit "h-" in duration "1h-1m")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(Duration, FormatsAsHoursMinutesSeconds) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  // At one second and above, the output uses h, m and s and keeps zero parts below the largest
  // unit (300s gives "5m0s"). Below a second, it uses one unit with a fraction: 1500 µs gives
  // "1.5ms". Micro is written with the micro sign.
  const Case cases[] = {
      {Duration(0), "0s"},
      {seconds(300), "5m0s"},
      {minutes(90), "1h30m0s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {milliseconds(300), "300ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(10), "10\xC2\xB5s"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(90), "-1m30s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Duration::min is left out of the round trip because its magnitude is one nanosecond beyond
    // Duration::max, the largest value the parse cases accept.
    if (c.d != Duration::min()) {
      auto back = ParseDuration(c.want);
      ASSERT_TRUE(back) << c.want;
      EXPECT_EQ(*back, c.d) << c.want;
    }
  }
}

}  // namespace
}  // namespace dv::core
