/*
 * Checks the JSON form of a device status and a port snapshot, and the checks that settings,
 * display duration, clock theme and clock colour must pass before they are queued.
 */
#include "device/status.h"

#include <gtest/gtest.h>

namespace dv::device {
namespace {

// The keys of a device's status in their order, and what is left out when empty.
TEST(Status, JSONKeysInOrderAndLeftOutWhenEmpty) {
  Status bare;
  bare.DeviceID = std::string(32, 'a');
  bare.State = "offline";
  // A bare status still writes port as an empty string, and every optional part is left out.
  EXPECT_EQ(core::ToJSONText(bare), R"({"device_id":")" + std::string(32, 'a') + R"(","port":"","state":"offline"})");

  Status full = bare;
  full.FirmwareUpdate = FirmwareUpdateView{.Model = "DV-C3",
                                           .CurrentVersion = "v1.0",
                                           .CheckedAt = {},
                                           .Latest = {},
                                           .Checking = false,
                                           .Available = false,
                                           .CanCheck = true,
                                           .CanUpgrade = false,
                                           .NoRelease = true,
                                           .CheckError = {},
                                           .UnsupportedReason = {}};
  full.ClockTheme = "MINT";
  full.ClockRGB = ClockRGB{1, 2, 3};
  full.OTA = OTAStatus{"IDLE", 0, 0, "", "", 1048576};
  full.Port = "/dev/ttyACM0";
  full.Model = "DV-C3";
  full.Firmware = "v1.0";
  full.State = "online";
  full.MaxSessions = 4;
  full.MaxUsageEntries = 2;
  full.LastHeartbeatAt = core::Time::FromUnix(1772355907);
  full.Error = "x";
  full.Settings = std::map<std::string, int>{{"rotation", 90}, {"tft_brightness", 80}};
  // The expected text puts firmware_update, clock_theme, clock_rgb and ota ahead of device_id.
  // firmware_update drops its unset time, latest version, error and reason. ota drops its two
  // empty strings but keeps its zeros. settings follow the map's sorted key order.
  EXPECT_EQ(core::ToJSONText(full),
            R"({"firmware_update":{"model":"DV-C3","current_version":"v1.0","checking":false,"available":false,)"
            R"("can_check":true,"can_upgrade":false,"no_release":true},"clock_theme":"MINT","clock_rgb":{"r":1,"g":2,"b":3},)"
            R"("ota":{"state":"IDLE","received":0,"size":0,"max_image_size":1048576},"device_id":")" +
                std::string(32, 'a') +
                R"(","port":"/dev/ttyACM0","model":"DV-C3","firmware":"v1.0","state":"online","max_sessions":4,)"
                R"("max_usage_entries":2,"last_heartbeat_at":"2026-03-01T09:05:07Z","error":"x",)"
                R"("settings":{"rotation":90,"tft_brightness":80}})");

  EXPECT_EQ(core::ToJSONText(PortSnapshot{}), R"({"ports":[],"selected_ports":[]})") << "empty lists, never null";
}

TEST(Requests, AreCheckedBeforeTheyAreQueued) {
  // 100 is the highest accepted brightness and 270 an accepted rotation. Below, a brightness above
  // 100, a negative LED brightness, a rotation of 45 and the unknown "volume" all fail with one
  // shared message.
  EXPECT_TRUE(ValidateSetting("tft_brightness", 100));
  EXPECT_TRUE(ValidateSetting("rotation", 270));
  for (const auto& [setting, value] : std::vector<std::pair<std::string, int>>{
           {"tft_brightness", 101}, {"led_brightness", -1}, {"rotation", 45}, {"volume", 1}}) {
    auto r = ValidateSetting(setting, value);
    ASSERT_FALSE(r) << setting;
    EXPECT_EQ(r.error().message(), "invalid device setting value");
  }
  EXPECT_EQ(ValidateInfoSeconds(61).error().message(), "invalid information display duration");
  // A duration of 0 seconds passes and 61 fails. Theme names are case-sensitive here, so "mint"
  // fails and "CUSTOM" passes. A colour part of 256 fails.
  EXPECT_TRUE(ValidateInfoSeconds(0));
  EXPECT_EQ(ValidateClockTheme("mint").error().message(), "invalid clock theme");
  EXPECT_TRUE(ValidateClockTheme("CUSTOM"));
  EXPECT_EQ(ValidateClockRGB({0, 256, 0}).error().message(), "invalid clock RGB");
  // Setting names map to the device's command words.
  EXPECT_EQ(SettingCommand("led_brightness"), "LEDBRIGHT");
}

}  // namespace
}  // namespace dv::device
