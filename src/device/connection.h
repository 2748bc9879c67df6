// One connection worker per probed port: it opens the port, identifies the
// device, registers it with the manager, brings it up to date (clock,
// sessions, usage, settings, capabilities, batteries) and serves it until the
// link fails or it is told to stop. It alone performs exchanges on its port.
//
// Private to the device package: the manager creates, interrupts and waits for
// connections, and reads their status under its mutex.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/channel.h"
#include "device/firmware.h"
#include "device/link.h"
#include "device/manager.h"
#include "device/projection.h"
#include "device/status.h"
#include "service/change.h"

namespace dv::device {

// One request for a worker.
struct Job {
  std::string kind;     // "settings", "show_info", "clock_theme", "clock_rgb"
  std::string setting;  // for "settings"
  std::string text;     // the theme word, or the colour as "r,g,b"
  int value = 0;        // the setting's value, or the seconds of "show_info"
  // For "upgrade": the checked image and the upgrade's record.
  std::shared_ptr<const Firmware> firmware;
  std::shared_ptr<UpgradeTask> upgrade;
  // Receives the job's result and is then closed; may be empty.
  std::shared_ptr<core::Channel<Result<void>>> reply;
  // Runs before the job; its error becomes the result and the job is skipped.
  std::function<Result<void>()> guard;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Manager& manager, std::string port);

  // The worker's life; ends with finish() on every way out.
  void Run();
  // From another thread: the worker stops at its next wait or exchange, and a
  // blocked exchange ends now.
  void Interrupt();
  bool Cancelled() const { return cancel_.stop_requested(); }

  // Offers without waiting; false when the queue is full or the worker ended.
  bool OfferChange(const service::Change& change);
  bool OfferJob(Job job);

  bool Finished() const;
  // True when the worker ended before the wait did.
  bool WaitFinished(const Wait& wait) const;
  // The error of closing the port; only meaningful once finished.
  std::optional<dv::Error> CloseError() const;
  core::Time RetryAfter() const { return retry_after_; }
  // Makes the upgrade's cancellation fire when this connection ends.
  void linkUpgrade(UpgradeTask& task);
  const std::string& port() const { return port_; }

  // Guarded by the manager's mutex.
  Status status;
  bool job_pending = false;

 private:
  enum class Next { kTick, kChange, kJob, kStop };

  Result<std::vector<std::string>> command(std::string_view line, core::Duration timeout = kCommandTimeout);
  core::Time now() const { return mgr_.options_.clock(); }
  // Waits `d` unless cancelled; false when cancelled.
  bool pause(core::Duration d);
  Next next(std::chrono::steady_clock::time_point tick, service::Change& change, Job& job);

  bool identify(const HelloInfo& hello);
  bool waitForNormalMode(HelloInfo& hello);
  void serve();
  void setState(const std::string& state, const std::string& detail);
  void finish();
  Result<void> initialize();
  Result<void> querySetting(const std::string& setting, std::string_view command);
  Result<void> ping();
  Result<void> syncTime();
  Result<void> refreshClock();
  void handleJob(Job& job);
  Result<void> queryClockTheme();
  Result<void> queryClockRGB();
  Result<void> queryOTA();
  Result<void> queryBattery();
  Result<void> syncBattery(bool force);

  // Firmware upgrades.
  void runUpgrade(const Firmware& firmware, UpgradeTask& task);
  Result<void> performUpgrade(const Firmware& firmware, UpgradeTask& task);
  Result<void> verifyUpgrade(const std::string& version);
  void upgradeProgress(UpgradeTask& task, std::string_view phase, std::uint64_t received, const Error* error = nullptr);

  // The session projection.
  std::map<std::string, Projected> desiredSessions();
  Result<void> reconcile();
  Result<void> fullSync();
  Result<void> audit();
  Result<void> syncUsage(bool force, std::optional<core::Time> deadline);
  Result<void> sendSession(const Projected& p);
  void sendEvent(const service::Change& change);

  Manager& mgr_;
  const std::string port_;
  std::string device_id_;  // set once identified, read by the worker only
  const plainlog::Logger& log() const { return mgr_.logger_; }

  std::stop_source cancel_;

  mutable std::mutex client_mu_;
  std::shared_ptr<AtClient> client_;
  bool stopping_ = false;

  mutable std::mutex inbox_mu_;
  mutable std::condition_variable_any inbox_cv_;
  std::deque<Job> jobs_;
  std::deque<service::Change> changes_;
  bool done_ = false;
  std::optional<dv::Error> close_error_;

  core::Time retry_after_;

  // The worker's own.
  bool battery_supported_ = false;
  std::string last_battery_;
  core::Time last_battery_sync_;
  std::map<std::string, Projected> desired_;
  std::set<std::string> ever_selected_;
  std::uint64_t sync_id_ = 0;
  std::optional<std::vector<std::string>> last_usage_;
  std::string source_generation_;
  std::optional<std::uint64_t> source_version_;  // of the entries last made
  core::Time last_ping_, last_time_, last_audit_, online_since_;
  int ping_failures_ = 0;
  std::shared_ptr<const core::Zone> last_location_;
  int last_offset_ = 0;
};

}  // namespace dv::device
