// The device manager: every desk device the daemon knows. It keeps the serial
// ports the user selected, probes them every few seconds, runs one connection
// worker per port (connection.h), backs off from ports that keep failing,
// lets the user release ("eject") a device and enable it again, and reports
// the devices and ports to the panel.
//
// One mutex guards every table of the manager and, for each connection, its
// status and pending-job flag. It is never held across serial input or output
// or while waiting for a worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "codexusage/usage.h"
#include "core/error.h"
#include "core/threads.h"
#include "core/time.h"
#include "core/zone.h"
#include "device/battery.h"
#include "device/link.h"
#include "device/status.h"
#include "firmware/release.h"
#include "model/session.h"
#include "plainlog/log.h"
#include "service/manager.h"

namespace dv::device {

inline constexpr ErrorCode kDeviceOffline{"device offline"};
inline constexpr ErrorCode kDeviceNotReady{"device not ready"};
inline constexpr ErrorCode kUnknownDevice{"unknown device"};
inline constexpr ErrorCode kFeatureUnsupported{"device feature unsupported"};
// A wait of Eject or SetPorts that ended before the worker did (the release
// itself still completes in the background).
inline constexpr ErrorCode kWaitCancelled{"context canceled"};
inline constexpr ErrorCode kWaitTimedOut{"context deadline exceeded"};

// What the manager reads of every node's sessions.
struct SessionSource {
  std::function<model::Status()> snapshot;
  // Change notices; the queue may close (a slow reader), and is then
  // subscribed again.
  std::function<service::Subscription()> subscribe;
  // Changes when the sessions were replaced wholesale; may be empty.
  std::function<std::string()> generation;
  // Counts the changes of the sessions; may be empty. While it stays the same
  // the connections skip rebuilding their entries.
  std::function<std::uint64_t()> version;
};
// The merged Codex usage of every node.
using UsageSource = std::function<codexusage::Snapshot()>;
// The peripherals chosen for display, with their batteries.
using PeripheralSource = std::function<std::vector<Peripheral>()>;

// How long a caller waits for a worker: until `deadline`, or until `stop`.
struct Wait {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  static Wait For(core::Duration d, std::stop_token stop = {}) {
    return {std::move(stop), std::chrono::steady_clock::now() + d};
  }
};

// Real waits of the manager and its workers; tests shorten them.
struct Timings {
  core::Duration scan = std::chrono::seconds(3);
  core::Duration settle = std::chrono::milliseconds(1500);  // after opening, before the handshake
  core::Duration tick = std::chrono::milliseconds(200);     // a connection's service loop
  core::Duration factory_retry = std::chrono::seconds(3);
  // After a firmware commit: the device's restart, the window for finding
  // it again, and the pause between handshakes meanwhile.
  core::Duration restart_wait = std::chrono::seconds(35);
  core::Duration verify_window = std::chrono::seconds(25);
  core::Duration verify_retry = std::chrono::seconds(1);
  // The device's verdict on a transferred image.
  core::Duration ota_result = std::chrono::seconds(40);
};

struct ManagerOptions {
  PortOpener open = platform::OpenSerialPort;
  // The serial ports the system lists.
  std::function<Result<std::vector<std::string>>()> list = platform::ListSerialPorts;
  std::function<bool(const std::string&)> is_character_device = platform::IsCharacterDevice;
  // The ports to probe of a selection: by default the selection itself.
  std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)> discover;
  // Logical time: back-off, heartbeats, audits, clock synchronisation.
  std::function<core::Time()> clock = core::Time::Now;
  // The host's time zone at an instant; by default TZ and the system's zone.
  std::function<std::shared_ptr<const core::Zone>(core::Time)> location;
  // The published firmware; none: no online upgrades.
  std::shared_ptr<firmware::Releases> releases;
  Timings timings;
};

inline constexpr int kMaxConnections = 8;    // ports being probed or in use
inline constexpr int kMaxOnlineDevices = 4;  // identified devices
inline constexpr std::size_t kJobQueue = 8;
inline constexpr std::size_t kChangeQueue = 128;

class Connection;
struct Job;

// One firmware upgrade: what the panel sees of it, and its cancellation, which
// also fires when the device's connection ends.
struct UpgradeTask {
  UpgradeOperation operation;  // guarded by the manager's mutex
  std::stop_source cancel;
  std::optional<std::stop_callback<std::function<void()>>> follows_connection;
};

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> New(SessionSource sessions,
                                              UsageSource usage,
                                              plainlog::Logger logger,
                                              const std::vector<std::string>& ports,
                                              ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Scans every 3 s (or at once when woken) until `stop`; then interrupts every
  // connection and waits for all of them before it returns.
  void Run(std::stop_token stop);

  // Every device seen since start, by device id.
  std::vector<Status> List();
  PortSnapshot Ports();
  // A new selection; connections on ports no longer selected are released,
  // and the call waits for them (the release goes on when the wait ends early).
  Result<void> SetPorts(const Wait& wait, const std::vector<std::string>& ports);
  // Releases the device's port (to flash it) and waits until it is closed.
  Result<void> Eject(const Wait& wait, const std::string& id);
  // Lets a released device be probed again.
  Result<void> Reconnect(const std::string& id);

  // Requests carried out by the device's worker; each answers at once.
  Result<void> Set(const std::string& id, const std::string& setting, int value);
  Result<void> ShowInfo(const std::string& id, int seconds);
  Result<void> SetClockTheme(const std::string& id, const std::string& theme);
  Result<void> SetClockRGB(const std::string& id, const ClockRGB& rgb);
  void SetPeripherals(PeripheralSource source);

  // Checks the image and hands it to the device's worker, which announces,
  // transfers, verifies and commits it and waits for the device to restart.
  Result<UpgradeOperation> Upgrade(const std::string& id, std::string image);
  // Stops an upgrade that has not begun committing.
  Result<void> CancelUpgrade(const std::string& id);

  // Online firmware: the view of the device's last release check, a new
  // check (the view comes with a failure too), and an upgrade to the release
  // that check found, downloaded and verified before it reaches the device.
  Result<FirmwareUpdateView> FirmwareUpdate(const std::string& id);
  std::pair<FirmwareUpdateView, Result<void>> CheckFirmware(std::stop_token stop, const std::string& id);
  Result<UpgradeOperation> UpgradeLatest(const std::string& id, const std::string& version);

  const std::string& Epoch() const { return epoch_; }
  std::vector<std::string> SelectedPorts();

 private:
  friend class Connection;
  // A port the manager must not probe: the user released or deselected it.
  struct Pause {
    std::string id;
    std::shared_ptr<Connection> worker;
    bool absent = false;
    bool deselected = false;
    bool Finished() const;
    std::optional<dv::Error> CloseError() const;
  };

  Manager(SessionSource sessions, UsageSource usage, plainlog::Logger logger, ManagerOptions options);

  void subscribe();
  void forwardChanges(std::stop_token stop);
  void scan(std::stop_token stop);
  // The present ports, or nothing when listing them failed.
  std::optional<std::vector<std::string>> refreshPresence();
  Result<std::vector<std::string>> presentPorts(const std::vector<std::string>& selection) const;
  void wake();
  void shutdown();
  Result<void> queue(const std::string& id, Job job);

  // For the connections, with mu_ held.
  void rememberLocked(const Connection& c);
  std::string sessionKey(const std::string& identity);
  // The key of an identity already written somewhere; empty when none.
  std::string findSessionKey(const std::string& identity);
  std::shared_ptr<const core::Zone> hostLocation();
  // The last release check of a device.
  struct FirmwareCheck {
    std::string model;
    std::optional<firmware::Release> latest;
    std::optional<core::Time> checked_at;
    bool checking = false;
    bool no_release = false;
    std::string check_error;
  };
  FirmwareUpdateView firmwareViewLocked(const Status& s) const;
  Result<Status> observedDeviceLocked(const std::string& id) const;
  void downloadUpgrade(std::string id,
                       std::shared_ptr<Connection> c,
                       std::shared_ptr<UpgradeTask> task,
                       firmware::Release pinned);
  Pause* pauseOfLocked(const std::string& id);
  bool upgradeActiveLocked(const std::string& id) const;

  const SessionSource sessions_;
  const UsageSource usage_;
  const plainlog::Logger logger_;
  ManagerOptions options_;
  std::string epoch_;

  std::mutex mu_;
  std::vector<std::string> ports_;
  std::map<std::string, std::shared_ptr<Connection>> by_port_;
  std::map<std::string, std::shared_ptr<Connection>> by_id_;
  std::map<std::string, Status> history_;
  std::unordered_map<std::string, std::string> session_keys_;
  std::uint64_t next_key_ = 0;
  std::map<std::string, core::Time> next_attempt_;
  std::map<std::string, int> attempts_;
  std::map<std::string, std::uint64_t> sync_ids_;
  std::map<std::string, std::uint64_t> usage_ids_;
  std::map<std::string, Pause> paused_;
  std::map<std::string, std::shared_ptr<UpgradeTask>> upgrades_;  // the last of every device
  std::map<std::string, FirmwareCheck> firmware_checks_;
  int downloads_ = 0;  // download workers running; shutdown waits for them
  std::condition_variable_any downloads_done_;
  std::set<std::string> access_warned_;
  PeripheralSource peripherals_;
  bool closing_ = false;

  std::mutex subscription_mu_;
  service::Subscription subscription_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_pending_ = false;

  core::ThreadSet workers_;
};

}  // namespace dv::device
