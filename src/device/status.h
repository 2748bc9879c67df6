// What the device manager reports of devices and serial ports, and the checks
// of the requests users make of a device.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"
#include "device/firmware.h"
#include "firmware/release.h"
#include "device/link.h"

namespace dv::device {

// A clock colour as three channels, each accepted by ValidateClockRGB only from 0 to 255; the
// defaulted equality compares all three.
struct ClockRGB {
  int R = 0;
  int G = 0;
  int B = 0;
  friend bool operator==(const ClockRGB&, const ClockRGB&) = default;
};

// What the panel shows of a device's online firmware: the last release check
// and whether an upgrade may start.
struct FirmwareUpdateView {
  std::string Model;
  std::string CurrentVersion;
  // Set when a check for the current model finishes, whatever its outcome.
  std::optional<core::Time> CheckedAt;
  // The release the last successful check found; a not-ready upgrade failure clears it.
  std::optional<firmware::Release> Latest;
  bool Checking = false;
  bool Available = false;  // the release found is newer than the running version
  // True only for a valid model with a release source configured and the manager not closing.
  bool CanCheck = false;
  bool CanUpgrade = false;
  bool NoRelease = false;
  std::string CheckError;
  // Empty when nothing stands in the way of an upgrade; otherwise it holds the first reason that
  // applies.
  std::string UnsupportedReason;
};

// Fields marked kEmpty are left out when empty, so checked_at, latest, no_release, check_error and
// unsupported_reason appear only when set.
constexpr auto RecordOf(std::type_identity<FirmwareUpdateView>) {
  using R = FirmwareUpdateView;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("FirmwareUpdateView",
                        core::Field{"model", &R::Model},
                        core::Field{"current_version", &R::CurrentVersion},
                        core::Field{"checked_at", &R::CheckedAt, kEmpty},
                        core::Field{"latest", &R::Latest, kEmpty},
                        core::Field{"checking", &R::Checking},
                        core::Field{"available", &R::Available},
                        core::Field{"can_check", &R::CanCheck},
                        core::Field{"can_upgrade", &R::CanUpgrade},
                        core::Field{"no_release", &R::NoRelease, kEmpty},
                        core::Field{"check_error", &R::CheckError, kEmpty},
                        core::Field{"unsupported_reason", &R::UnsupportedReason, kEmpty});
}

// One device as the panel shows it.
struct Status {
  std::optional<FirmwareUpdateView> FirmwareUpdate;
  std::string ClockTheme;
  std::optional<device::ClockRGB> ClockRGB;
  // Absent when the device lacks serial OTA support, which the firmware view reports as needing a
  // base firmware.
  std::optional<OTAStatus> OTA;
  std::optional<UpgradeOperation> Upgrade;  // the current or last firmware upgrade
  std::string DeviceID;
  std::string Port;
  std::string Model;
  std::string Firmware;
  // Only "online" lets the firmware view treat the device as not busy.
  std::string State;
  // Zero is left out of the JSON form, as is every empty kEmpty field.
  int MaxSessions = 0;
  int MaxUsageEntries = 0;
  std::optional<core::Time> LastHeartbeatAt;
  std::string Error;
  std::optional<std::map<std::string, int>> Settings;  // "tft_brightness", "led_brightness", "rotation"
};

struct SerialPortStatus {
  std::string Name;
  // Present and Selected are separate flags, so a selected port may be absent.
  bool Present = false;
  bool Selected = false;
  std::string State;
  std::string Error;
};

struct PortSnapshot {
  std::vector<SerialPortStatus> Ports;
  std::vector<std::string> SelectedPorts;
  std::string Error;
};

// The channel keys are the lower-case r, g and b.
constexpr auto RecordOf(std::type_identity<ClockRGB>) {
  return core::Describe(
      "ClockRGB", core::Field{"r", &ClockRGB::R}, core::Field{"g", &ClockRGB::G}, core::Field{"b", &ClockRGB::B});
}

// Only device_id, port and state are always written. Every other field is omitted when empty; e.g.
// a status without a firmware view, OTA or heartbeat has none of those keys.
constexpr auto RecordOf(std::type_identity<Status>) {
  using R = Status;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Status",
                        core::Field{"firmware_update", &R::FirmwareUpdate, kEmpty},
                        core::Field{"clock_theme", &R::ClockTheme, kEmpty},
                        core::Field{"clock_rgb", &R::ClockRGB, kEmpty},
                        core::Field{"ota", &R::OTA, kEmpty},
                        core::Field{"upgrade", &R::Upgrade, kEmpty},
                        core::Field{"device_id", &R::DeviceID},
                        core::Field{"port", &R::Port},
                        core::Field{"model", &R::Model, kEmpty},
                        core::Field{"firmware", &R::Firmware, kEmpty},
                        core::Field{"state", &R::State},
                        core::Field{"max_sessions", &R::MaxSessions, kEmpty},
                        core::Field{"max_usage_entries", &R::MaxUsageEntries, kEmpty},
                        core::Field{"last_heartbeat_at", &R::LastHeartbeatAt, kEmpty},
                        core::Field{"error", &R::Error, kEmpty},
                        core::Field{"settings", &R::Settings, kEmpty});
}

// Written under the name "SerialPort", where error is the only field that may be left out.
constexpr auto RecordOf(std::type_identity<SerialPortStatus>) {
  using R = SerialPortStatus;
  return core::Describe("SerialPort",
                        core::Field{"name", &R::Name},
                        core::Field{"present", &R::Present},
                        core::Field{"selected", &R::Selected},
                        core::Field{"state", &R::State},
                        core::Field{"error", &R::Error, core::Omit::kEmpty});
}

// ports and selected_ports are written even when they are empty.
constexpr auto RecordOf(std::type_identity<PortSnapshot>) {
  using R = PortSnapshot;
  return core::Describe("PortSnapshot",
                        core::Field{"ports", &R::Ports},
                        core::Field{"selected_ports", &R::SelectedPorts},
                        core::Field{"error", &R::Error, core::Omit::kEmpty});
}

using core::ToJSON;

// The device command of a setting: "tft_brightness" -> "TFTBRIGHT",
// "led_brightness" -> "LEDBRIGHT", "rotation" -> "TFTROTATE".
std::optional<std::string_view> SettingCommand(std::string_view setting);

// The checks made before a request is queued.
Result<void> ValidateSetting(std::string_view setting, int value);  // "invalid device setting value"
Result<void> ValidateInfoSeconds(int seconds);                      // "invalid information display duration"
Result<void> ValidateClockTheme(std::string_view theme);            // "invalid clock theme"
Result<void> ValidateClockRGB(const ClockRGB& rgb);                 // "invalid clock RGB"

}  // namespace dv::device
