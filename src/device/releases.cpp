// Online firmware: the release check of a device, its view for the panel, and
// the download worker that fetches and verifies a release before it hands the
// image to the device's connection worker as an ordinary upgrade.
#include <condition_variable>
#include <thread>

#include "device/connection.h"
#include "device/manager.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;

// Bounds the release lookup in CheckFirmware, together with the caller's stop token.
constexpr auto kCheckLimit = 20s;
// The whole of an online upgrade's talk with the repository: the release read
// again, then the image.
constexpr auto kDownloadLimit = 300s;


}  // namespace

// A connected device's live status wins over its history; a device found in neither is unknown.
// Callers hold mu_.
Result<Status> Manager::observedDeviceLocked(const std::string& id) const {
  if (auto c = by_id_.find(id); c != by_id_.end()) return c->second->status;
  if (auto h = history_.find(id); h != history_.end()) return h->second;
  return Fail(kUnknownDevice);
}

// Builds the view from the status and from the device's last check; a check made while the device
// reported another model is ignored. Reasons are tried in order, so only the first that applies is
// shown. CanUpgrade needs a newer release, no reason, no check running or failed, a live
// connection and no pending job.
FirmwareUpdateView Manager::firmwareViewLocked(const Status& s) const {
  FirmwareUpdateView v;
  v.Model = s.Model;
  v.CurrentVersion = s.Firmware;
  v.CanCheck = firmware::ValidModel(s.Model) && options_.releases != nullptr && !closing_;
  if (auto check = firmware_checks_.find(s.DeviceID); check != firmware_checks_.end() && check->second.model == s.Model) {
    const FirmwareCheck& c = check->second;
    v.Checking = c.checking;
    v.CheckError = c.check_error;
    v.NoRelease = c.no_release;
    v.CheckedAt = c.checked_at;
    v.Latest = c.latest;
    if (c.latest) {
      // Available only when Compare gives a result and that result is 1.
      auto newer = firmware::Compare(c.latest->Version, s.Firmware);
      v.Available = newer && *newer == 1;
    }
  }
  const bool busy = s.State != "online" || upgradeActiveLocked(s.DeviceID);
  if (!v.CanCheck) {
    v.UnsupportedReason = "firmware releases unavailable for this device model";
  } else if (!firmware::ValidVersion(s.Firmware)) {
    v.UnsupportedReason = "current device firmware version is not supported";
  } else if (!s.OTA) {
    v.UnsupportedReason = "device requires a base firmware with serial OTA support";
  } else if (busy) {
    v.UnsupportedReason = "device is offline or busy";
  } else if (v.Latest && static_cast<std::uint64_t>(v.Latest->Size) > s.OTA->MaxImageSize) {
    v.UnsupportedReason = "published firmware exceeds device capacity";
  }
  const auto c = by_id_.find(s.DeviceID);
  v.CanUpgrade = v.Available && v.UnsupportedReason.empty() && !v.Checking && v.CheckError.empty() &&
                 c != by_id_.end() && !c->second->job_pending;
  return v;
}

Result<FirmwareUpdateView> Manager::FirmwareUpdate(const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = observedDeviceLocked(id);
  if (!s) return Fail(s.error());
  return firmwareViewLocked(*s);
}

// Marks the check as running under mu_, asks the release source with the lock released, then
// records the outcome under mu_ again. A second check while one runs, a closing manager or a
// running upgrade each fail with kDeviceNotReady.
std::pair<FirmwareUpdateView, Result<void>> Manager::CheckFirmware(std::stop_token stop, const std::string& id) {
  FirmwareUpdateView view;
  std::string model;
  {
    std::lock_guard lock(mu_);
    auto s = observedDeviceLocked(id);
    if (!s) return {view, Fail(s.error())};
    view = firmwareViewLocked(*s);
    if (closing_ || upgradeActiveLocked(id)) return {view, Fail(kDeviceNotReady)};
    if (!view.CanCheck) return {view, Fail(kFeatureUnsupported)};
    if (auto c = firmware_checks_.find(id); c != firmware_checks_.end() && c->second.checking) {
      return {view, Fail(kDeviceNotReady)};
    }
    model = s->Model;
    // Starting a check replaces the previous one, so an earlier latest release, error or
    // no-release mark is gone while this check runs.
    firmware_checks_[id] = FirmwareCheck{.model = model, .latest = {}, .checked_at = {}, .checking = true,
                                         .no_release = false, .check_error = {}};
  }
  Result<firmware::Release> latest;
  {
    core::Limited limited(std::move(stop), kCheckLimit);
    // The lookup runs without mu_ held, for the model captured above.
    latest = options_.releases->Latest(limited.token(), model);
  }
  Result<void> result;
  std::lock_guard lock(mu_);
  FirmwareCheck& check = firmware_checks_[id];
  check.checked_at = options_.clock();
  check.checking = false;
  if (!latest) {
    // Having no published release is an ordinary outcome: it sets no_release, and the result stays
    // successful.
    if (latest.error().Is(firmware::kNoRelease)) {
      check.no_release = true;
    } else {
      check.check_error = latest.error().message();
      result = Fail(latest.error());
    }
  } else if (latest->Model != model || !firmware::ValidVersion(latest->Version)) {
    check.check_error = "invalid firmware release identity";
    result = Fail(check.check_error);
  } else {
    check.latest = std::move(*latest);
  }
  // The view is rebuilt to show this outcome; if the device is gone, the view from before the call
  // is returned.
  if (auto s = observedDeviceLocked(id)) view = firmwareViewLocked(*s);
  return {view, result};
}

Result<UpgradeOperation> Manager::UpgradeLatest(const std::string& id, const std::string& version) {
  std::lock_guard lock(mu_);
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(kDeviceOffline);
  const std::shared_ptr<Connection> c = it->second;
  if (closing_ || c->Cancelled() || paused_.contains(c->port()) || c->job_pending || upgradeActiveLocked(id)) {
    return Fail(kDeviceNotReady);
  }
  const FirmwareUpdateView view = firmwareViewLocked(c->status);
  if (!c->status.OTA || !options_.releases) return Fail(kFeatureUnsupported);
  // The caller must name the version the last check found, so a panel showing an outdated release
  // cannot start an upgrade to something else.
  if (!view.CanUpgrade || !view.Latest || view.Latest->Version != version) {
    return Fail(Error(kDeviceNotReady, "device not ready: check the latest firmware release first"));
  }
  const core::Time now = options_.clock();
  auto task = std::make_shared<UpgradeTask>();
  task->operation = UpgradeOperation{.TargetVersion = view.Latest->Version,
                                     .Phase = "checking_release",
                                     .Received = 0,
                                     .Size = static_cast<std::uint64_t>(view.Latest->Size),
                                     .StartedAt = now,
                                     .UpdatedAt = now,
                                     .Error = {}};
  // The task is linked and registered before the worker starts. job_pending blocks other jobs
  // until the download either hands the image over or fails.
  c->linkUpgrade(*task);
  upgrades_[id] = task;
  c->job_pending = true;
  // Finish in downloadUpgrade takes this count back down and notifies downloads_done_.
  ++downloads_;
  // The worker gets a copy of the release as it is seen now, and every later comparison is made
  // against that pinned copy.
  workers_.Start([this, id, c, task, pinned = *view.Latest] { downloadUpgrade(id, c, task, pinned); });
  logger_.Info("device online firmware upgrade requested", {{"device_id", id}, {"target_version", version}});
  return task->operation;
}

void Manager::downloadUpgrade(std::string id,
                              std::shared_ptr<Connection> c,
                              std::shared_ptr<UpgradeTask> task,
                              firmware::Release pinned) {
  // Each step reports through progress and every failure goes through fail. Only a successful
  // OfferJob hands the task to the connection.
  const std::stop_token stop = task->cancel.get_token();
  bool handed = false;
  const auto logPhase = [&](std::string_view phase) {
    logger_.Info("device firmware upgrade state changed",
                 {{"device_id", id}, {"phase", phase}, {"target_version", pinned.Version}});
  };
  const auto progress = [&](std::string_view phase, std::uint64_t received) {
    bool changed;
    {
      std::lock_guard lock(mu_);
      changed = task->operation.Phase != phase;
      task->operation.Phase = phase;
      task->operation.Received = received;
      task->operation.UpdatedAt = options_.clock();
    }
    if (changed) logPhase(phase);
  };
  const auto fail = [&](Error error) {
    const bool cancelled = stop.stop_requested();
    // Any failure after cancellation is reported as kTransferCancelled, whatever the underlying
    // error was.
    if (cancelled) error = Error(kTransferCancelled);
    {
      std::lock_guard lock(mu_);
      task->operation.Phase = cancelled ? "cancelled" : "failed";
      task->operation.Error = error.message();
      task->operation.UpdatedAt = options_.clock();
      // A not-ready failure drops the cached release, so CanUpgrade stays false until a new check
      // runs.
      if (error.Is(kDeviceNotReady)) {
        FirmwareCheck& check = firmware_checks_[id];
        check.latest.reset();
        check.check_error = error.message();
      }
      // job_pending is cleared only while this same connection still serves the device.
      if (auto r = by_id_.find(id); r != by_id_.end() && r->second == c) c->job_pending = false;
    }
    logPhase(cancelled ? "cancelled" : "failed");
  };
  // On every way out: a task not handed over ends here, and the count drops.
  struct Finish {
    Manager& m;
    UpgradeTask& task;
    // Held by reference so that the destructor sees the value at the moment of return.
    const bool& handed;
    ~Finish() {
      if (!handed) {
        // A task the connection never received is stopped and unlinked here.
        task.cancel.request_stop();
        task.follows_connection.reset();
      }
      std::lock_guard lock(m.mu_);
      --m.downloads_;
      m.downloads_done_.notify_all();
    }
  } finish{*this, *task, handed};

  Result<std::string> image;
  {
    core::Limited limited(stop, kDownloadLimit);
    auto latest = options_.releases->Latest(limited.token(), pinned.Model);
    if (!latest) return fail(latest.error());
    // Reading the release again catches a change in the repository since the check, and that
    // failure forces a new check.
    if (*latest != pinned) return fail(Error(kDeviceNotReady, "device not ready: firmware release changed; check again"));
    progress("downloading", 0);
    image = options_.releases->Download(limited.token(), pinned, [&](std::int64_t received) {
      progress("downloading", static_cast<std::uint64_t>(received));
    });
  }
  if (!image) return fail(image.error());
  progress("verifying_download", image->size());
  // The image moves on from here: it is held once, up to 4 MiB.
  auto parsed = ParseFirmware(std::move(*image));
  if (!parsed) return fail(parsed.error());
  // The parsed image must match the pinned version, SHA-256 and size exactly.
  if (parsed->Version != pinned.Version || parsed->SHA256 != pinned.SHA256 ||
      parsed->Image.size() != static_cast<std::size_t>(pinned.Size)) {
    return fail(Error("downloaded firmware identity or checksum mismatch"));
  }
  auto fw = std::make_shared<const Firmware>(std::move(*parsed));
  {
    std::unique_lock lock(mu_);
    const auto r = by_id_.find(id);
    const Status& s = c->status;
    auto newer = firmware::Compare(pinned.Version, s.Firmware);
    // Everything is checked again under mu_ because it may have changed during the download: the
    // stop, closing, the same connection, an unpaused port, the same model, enough OTA room, an
    // online state, and the release still being newer.
    const bool fit = !stop.stop_requested() && !closing_ && r != by_id_.end() && r->second == c &&
                     !paused_.contains(c->port()) && s.Model == pinned.Model && s.OTA &&
                     s.OTA->MaxImageSize >= fw->Image.size() && s.State == "online" && newer && *newer == 1;
    if (fit && c->OfferJob(Job{.kind = "upgrade",
                               .setting = {},
                               .text = {},
                               .value = 0,
                               .firmware = fw,
                               .upgrade = task,
                               .reply = {},
                               .guard = {}})) {
      // From here the connection owns the task, and Finish leaves it running.
      handed = true;
      task->operation.Phase = "queued";
      task->operation.Received = 0;
      task->operation.UpdatedAt = options_.clock();
    }
  }
  // A refused offer or a failed condition ends as not ready, which also clears the cached release.
  if (!handed) return fail(Error(kDeviceNotReady));
  logPhase("queued");
}

}  // namespace dv::device
