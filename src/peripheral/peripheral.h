// The battery levels of the Bluetooth keyboards and mice connected to this
// computer. The Collector asks a Scanner once a minute, keeps the last good
// answer when a pass fails, and keeps the user's choice of up to four devices
// for the desk display in a private file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "plainlog/log.h"

namespace dv::peripheral {

// A bad selection for the desk display; the panel answers it with 400.
inline constexpr ErrorCode kInvalidSelection{"invalid peripheral display selection"};
// SetDisplay before ConfigureDisplay gave the selection file.
inline constexpr ErrorCode kDisplayUnavailable{"peripheral display configuration unavailable"};
// A scan that outlived its time limit.
inline constexpr ErrorCode kScanTimedOut{"context deadline exceeded"};

inline constexpr std::size_t kMaxDisplayed = 4;
inline constexpr int kPollIntervalSeconds = 60;

inline constexpr std::string_view kKeyboard = "keyboard";
inline constexpr std::string_view kMouse = "mouse";
inline constexpr std::string_view kKeyboardMouse = "keyboard_mouse";
bool ValidKind(std::string_view kind);

// The note of a scanned device without a battery percentage.
inline constexpr std::string_view kNoBatteryNote = "系统未提供电量";

// One keyboard or mouse. Name comes from the device and is outside input.
struct Device {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool Connected = false;
  std::optional<int> BatteryPercent;
  // "ble-battery", "windows-system" or "bluez"; empty without a percentage.
  std::string BatterySource;
  std::optional<bool> Charging;
  std::optional<core::Time> ObservedAt;
  std::string Note;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Snapshot {
  std::vector<std::string> SelectedIDs;
  bool DisplayConfigurable = false;
  std::vector<Device> Devices;
  std::optional<core::Time> UpdatedAt;
  bool Stale = false;
  std::string Error;
  int Interval = kPollIntervalSeconds;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// One entry of the selection file.
struct DisplayEntry {
  std::string ID;
  std::string Name;
  std::string Kind;

  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

constexpr auto RecordOf(std::type_identity<Device>) {
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Device",
                        core::Field{"id", &Device::ID},
                        core::Field{"name", &Device::Name},
                        core::Field{"kind", &Device::Kind},
                        core::Field{"connected", &Device::Connected},
                        core::Field{"battery_percent", &Device::BatteryPercent},
                        core::Field{"battery_source", &Device::BatterySource, kEmpty},
                        core::Field{"charging", &Device::Charging, kEmpty},
                        core::Field{"observed_at", &Device::ObservedAt, kEmpty},
                        core::Field{"note", &Device::Note, kEmpty});
}

constexpr auto RecordOf(std::type_identity<Snapshot>) {
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Snapshot",
                        core::Field{"selected_ids", &Snapshot::SelectedIDs},
                        core::Field{"display_configurable", &Snapshot::DisplayConfigurable},
                        core::Field{"devices", &Snapshot::Devices},
                        core::Field{"updated_at", &Snapshot::UpdatedAt, kEmpty},
                        core::Field{"stale", &Snapshot::Stale},
                        core::Field{"error", &Snapshot::Error, kEmpty},
                        core::Field{"poll_interval_seconds", &Snapshot::Interval});
}

constexpr auto RecordOf(std::type_identity<DisplayEntry>) {
  return core::Describe("DisplayEntry",
                        core::Field{"id", &DisplayEntry::ID},
                        core::Field{"name", &DisplayEntry::Name},
                        core::Field{"kind", &DisplayEntry::Kind});
}

using core::ToJSON;

// The stable id of a device: the first 12 bytes of SHA-256 over `platform`,
// ":" and the lower-cased address, as 24 lower-case hexadecimal digits.
std::string DeviceID(std::string_view platform, std::string_view address);

// Where the devices come from.
class Scanner {
 public:
  virtual ~Scanner() = default;
  // The connected keyboards and mice; ends early, with an error, once `stop`
  // fires.
  virtual Result<std::vector<Device>> Scan(std::stop_token stop) = 0;
};

// Real waits of the collector; tests shorten them.
struct Timings {
  core::Duration tick = std::chrono::seconds(kPollIntervalSeconds);
  core::Duration scan_limit = std::chrono::seconds(25);
  // Batteries older than this are not shown on the desk device.
  core::Duration display_fresh = std::chrono::seconds(180);
};

struct CollectorOptions {
  std::function<core::Time()> clock = core::Time::Now;
  Timings timings;
};

class Collector {
 public:
  Collector(std::shared_ptr<Scanner> scanner, plainlog::Logger logger, CollectorOptions options = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Reads the selection file at `path` (a missing file is an empty selection)
  // and remembers the path. Fails on a file that cannot be read or holds a
  // selection SetDisplay would refuse (kInvalidSelection).
  Result<void> ConfigureDisplay(const std::filesystem::path& path);
  // Chooses the devices for the desk display, in order, among the devices of
  // the last good pass and those already chosen, and saves the choice. Errors:
  // kInvalidSelection, kDisplayUnavailable, "save peripheral selection: ...".
  Result<void> SetDisplay(const std::vector<std::string>& ids);

  // The state for the panel: every device of the last good pass, then each
  // chosen device that was not among them, not connected.
  peripheral::Snapshot Snapshot() const;
  // The chosen devices in order, without batteries that are out of date or of
  // devices that are not connected.
  std::vector<Device> DisplaySnapshot() const;

  // Polls at once, then on every tick until `stop`.
  void Run(std::stop_token stop);

  // One pass: a scan bounded by the scan limit, outside the lock; nothing is
  // kept when `stop` fired meanwhile.
  void poll(std::stop_token stop);

 private:
  // Runs the scanner with a token that `stop` and the scan limit both fire.
  Result<std::vector<Device>> scanWithin(std::stop_token stop);

  const std::shared_ptr<Scanner> scanner_;
  const plainlog::Logger logger_;
  const CollectorOptions options_;

  // Serialises the changes of the selection and its file, so that the file
  // write runs without holding mu_.
  std::mutex save_mu_;
  mutable std::shared_mutex mu_;
  std::filesystem::path path_;           // empty until configured
  std::vector<DisplayEntry> selection_;  // at most kMaxDisplayed
  peripheral::Snapshot state_;           // without the selection fields
};

}  // namespace dv::peripheral
