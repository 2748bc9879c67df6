/*
 * Pins the exact JSON text written for Device, Snapshot and DisplayEntry, and the ids DeviceID
 * derives. Fields without a value are left out, except battery_percent, which is written as null.
 * Times are written in UTC, with trailing zeros of the fraction dropped.
 */
#include <gtest/gtest.h>

#include "peripheral/peripheral.h"

namespace dv::peripheral {
namespace {

// The bytes the panel and the desk-display file read.
TEST(Records, WriteTheirJSON) {
  Device full;
  full.ID = "e3afefd7bcd1c6f133549b61";
  full.Name = "Desk \"K\"\n=";
  full.Kind = "keyboard";
  full.Connected = true;
  full.BatteryPercent = 0;
  full.BatterySource = "ble-battery";
  full.Charging = false;
  // 250,000,000 ns is written as ".25", while the 123,456,789 below keeps all nine digits.
  full.ObservedAt = core::Time::FromUnix(1'800'000'000, 250'000'000);
  full.Note = "电量服务不可用、读取超时或未获授权";

  // Only id and kind are set, yet name and connected still appear with their empty values, and
  // battery_percent appears as null.
  Device bare;
  bare.ID = "a";
  bare.Kind = "mouse";

  // Built by default: its text has no updated_at or error, but poll_interval_seconds is still 60.
  Snapshot empty;

  Snapshot stale;
  stale.SelectedIDs = {"a"};
  stale.DisplayConfigurable = true;
  stale.Devices = {bare};
  stale.UpdatedAt = core::Time::FromUnix(1'800'000'000, 123'456'789);
  stale.Stale = true;
  stale.Error = "read Windows Bluetooth devices (PowerShell/WinRT required): exit status 1";

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The quote and the newline in the name come out escaped, and charging false is written rather
  // than left out.
  const Case cases[] = {
      {"device with everything",
       core::ToJSONText(full),
       R"({"id":"e3afefd7bcd1c6f133549b61","name":"Desk \"K\"\n=","kind":"keyboard","connected":true,)"
       R"("battery_percent":0,"battery_source":"ble-battery","charging":false,"observed_at":"2027-01-15T08:00:00.25Z",)"
       R"("note":"电量服务不可用、读取超时或未获授权"})"},
      {"device without a battery",
       core::ToJSONText(bare),
       R"({"id":"a","name":"","kind":"mouse","connected":false,"battery_percent":null})"},
      {"snapshot before the first pass",
       core::ToJSONText(empty),
       R"({"selected_ids":[],"display_configurable":false,"devices":[],"stale":false,"poll_interval_seconds":60})"},
      {"stale snapshot",
       core::ToJSONText(stale),
       R"({"selected_ids":["a"],"display_configurable":true,"devices":[{"id":"a","name":"","kind":"mouse",)"
       R"("connected":false,"battery_percent":null}],"updated_at":"2027-01-15T08:00:00.123456789Z","stale":true,)"
       R"("error":"read Windows Bluetooth devices (PowerShell/WinRT required): exit status 1",)"
       R"("poll_interval_seconds":60})"},
      {"selection entry",
       core::ToJSONText(DisplayEntry{"a", "M\"1", "mouse"}),
       R"({"id":"a","name":"M\"1","kind":"mouse"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The address's letter case does not change the id, but the platform does; the first row gives the
// id used for full above.
TEST(DeviceID, DigestsPlatformAndLowerCasedAddress) {
  struct Case {
    std::string_view platform, address, want;
  };
  const Case cases[] = {
      {"windows", "aabbccddeeff", "e3afefd7bcd1c6f133549b61"},
      {"windows", "AABBCCDDEEFF", "e3afefd7bcd1c6f133549b61"},
      {"linux", "aabbccddeeff", "57b2d942474905584f38c194"},
      {"linux", "001122334455", "5fd1cf312a76c040d7a0598b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + ":" + std::string(c.address));
    EXPECT_EQ(DeviceID(c.platform, c.address), c.want);
  }
}

}  // namespace
}  // namespace dv::peripheral
