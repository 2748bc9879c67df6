/*
 * Checks how the host time zone is found from TZ and turned into offsets. HostTimezone::At reads
 * TZ at most once a second and hands back the same shared zone while the outcome is unchanged.
 * When TZ names a zone it cannot load, it keeps the zone in use. core::Zone parses POSIX rule
 * strings and zone file data and gives offsets in seconds.
 */
#include "device/timezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;

// 2026-07-01T12:00:00Z: summer in the north.
const core::Time kSummer = core::Time::FromUnix(1782907200);
// 2026-01-15T12:00:00Z: winter in the north.
const core::Time kWinter = core::Time::FromUnix(1768478400);

// Shorthand for the zone's offset at t in minutes.
int Minutes(const std::shared_ptr<const core::Zone>& z, core::Time t) { return HostTimezone::OffsetMinutes(t, *z); }

// The tests change TZ for the whole process, so the fixture saves it before each test and restores
// it afterwards, or unsets it if it was absent.
class TimezoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(TimezoneTest, TZDecidesAndIsLookedAtOnceASecond) {
  HostTimezone zones;
  core::Time t = kSummer;
  // Each look moves the clock two seconds forward, so every At call is past the once-a-second
  // limit and reads TZ again.
  auto look = [&](const char* tz) {
    if (tz == nullptr) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", tz, 1);
    }
    t = t.Add(2s);
    return zones.At(t);
  };

  const auto paris = look(":Europe/Paris");
  EXPECT_EQ(Minutes(paris, kSummer), 120) << "the leading colon is dropped";
  EXPECT_EQ(Minutes(paris, kWinter), 60);
  // Comparing the shared pointers checks that the very same object comes back.
  EXPECT_EQ(look("Europe/Paris"), paris) << "the same zone, the same object";
  const auto utc = look("");
  EXPECT_EQ(Minutes(utc, kSummer), 0) << "TZ set but empty is UTC";
  EXPECT_EQ(look("No/Such_Zone"), utc) << "a zone the database lacks keeps the zone in use";

  ::setenv("TZ", "Asia/Kolkata", 1);
  // Half a second after the last look the changed TZ is not read yet; one second after, it is.
  EXPECT_EQ(zones.At(t.Add(500ms)), utc) << "looked at once a second at most";
  const auto kolkata = zones.At(t.Add(1s));
  EXPECT_EQ(Minutes(kolkata, kSummer), 330);
  EXPECT_EQ(Minutes(look("America/St_Johns"), kSummer), -150) << "truncated towards zero";
  EXPECT_EQ(Minutes(look("CET-1CEST,M3.5.0,M10.5.0/3"), kSummer), 120) << "a rule in TZ, as the C library reads it";
}

TEST_F(TimezoneTest, AZoneFileIsReadAgainWhenItsContentsChange) {
  dv::testing::TempDir dir;
  const auto file = dir.path() / "zone";
  // Needs the system zoneinfo files; here the zone is loaded from a file path given in TZ.
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Tokyo", file);
  ::setenv("TZ", file.c_str(), 1);
  HostTimezone zones;
  const auto tokyo = zones.At(kSummer);
  EXPECT_EQ(Minutes(tokyo, kSummer), 540);
  // Two seconds later the file is read again, but identical contents return the same object.
  EXPECT_EQ(zones.At(kSummer.Add(2s)), tokyo) << "unchanged contents: the same zone";

  std::filesystem::copy_file(
      "/usr/share/zoneinfo/America/New_York", file, std::filesystem::copy_options::overwrite_existing);
  // New contents give a new object, whose offsets follow the new file in both seasons.
  const auto york = zones.At(kSummer.Add(4s));
  EXPECT_NE(york, tokyo);
  EXPECT_EQ(Minutes(york, kSummer), -240);
  EXPECT_EQ(Minutes(york, kWinter), -300);
}

// Far beyond the files' last transitions, their footer rules decide; the
// daylight-saving changes land on the right instants, north and south.
TEST(Zone, RulesAndTransitions) {
  const struct {
    const char* rule;
    std::int64_t t;
    std::int32_t offset;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 4102444800, 3600},      // 2100-01-01
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000 - 1, 3600},  // 2026-03-29 00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000, 7200},      // 01:00Z: 03:00 summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000 - 1, 7200},  // 2026-10-25 00:59:59Z
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000, 3600},
      {"EST5EDT,M3.2.0,M11.1.0", 1782907200, -14400},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1768478400, 39600},  // January: summer in Sydney
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1782907200, 36000},
      {"<+0530>-5:30", 0, 19800},
      {"<-03>3", 0, -10800},
      {"XYZ3ABC,J60,300/1", 1772323200 + 3600 * 4, -10800},  // 2026-03-01 04:00Z: J60 is Mar 1, from 05:00Z
      {"XYZ3ABC,J60,300/1", 1772323200 + 3600 * 6, -7200},
      {"AAA-4BBB,J12/1,J12/2", 1782907200, 14400},  // daylight time that starts and ends at once: none
  };
  for (const auto& c : cases) {
    // FromRule offsets are in seconds east of UTC, so 3600 is one hour. Each pair of boundary
    // cases sits one second either side of a change.
    auto zone = core::Zone::FromRule(c.rule);
    ASSERT_TRUE(zone) << c.rule;
    EXPECT_EQ(zone->OffsetAt(c.t), c.offset) << c.rule << " at " << c.t;
  }
  // Rejected: empty text, "X5", a month of 13, daylight time with no end rule, and an unclosed
  // angle bracket.
  for (const char* bad : {"", "X5", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "<X"}) {
    EXPECT_FALSE(core::Zone::FromRule(bad)) << bad;
  }
  // Parse rejects the four magic bytes on their own and data that is not a zone file at all.
  EXPECT_FALSE(core::Zone::Parse("TZif"));
  EXPECT_FALSE(core::Zone::Parse(std::string(100, 'x')));
}

}  // namespace
}  // namespace dv::device
