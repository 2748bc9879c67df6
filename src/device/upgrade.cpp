// A firmware upgrade on the device's connection worker: the device's state
// checked, the image announced, transferred and verified, the commit, and the
// device found again running the new version.
#include <fmt/core.h>

#include "device/connection.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;

constexpr auto kBeginTimeout = 30s;
constexpr auto kCommitTimeout = 5s;
constexpr auto kRetryAfterTransfer = 40s;  // time for the device to abandon a transfer

// A refusal is an error the device itself reported. Other failures, such as timeouts or write
// errors, leave its state unknown, and those are what start the retry_after_ wait.
bool Refusal(const Error& e) { return e.Is(kDeviceError); }

}  // namespace

// The stop callback holds the task by reference. runUpgrade resets follows_connection when it
// finishes, which removes the callback.
void Connection::linkUpgrade(UpgradeTask& task) {
  task.follows_connection.emplace(cancel_.get_token(),
                                  std::function<void()>([&task] { task.cancel.request_stop(); }));
}

// The phase, byte count and any error are recorded under the manager's mutex. A log line is
// written only when the phase changes, so per-chunk transfer calls do not log.
void Connection::upgradeProgress(UpgradeTask& task, std::string_view phase, std::uint64_t received, const Error* error) {
  bool changed;
  std::string target;
  {
    std::lock_guard lock(mgr_.mu_);
    UpgradeOperation& op = task.operation;
    changed = op.Phase != phase;
    op.Phase = phase;
    op.Received = received;
    op.UpdatedAt = now();
    if (error != nullptr) op.Error = error->message();
    target = op.TargetVersion;
  }
  if (changed) {
    log().Info("device firmware upgrade state changed",
               {{"device_id", device_id_}, {"phase", phase}, {"target_version", target}});
  }
}

void Connection::runUpgrade(const Firmware& firmware, UpgradeTask& task) {
  Result<void> result = performUpgrade(firmware, task);
  // Any failure after a stop request is reported as cancelled, whatever its own error was.
  const bool cancelled = !result && task.cancel.stop_requested();
  if (cancelled) result = Fail(kTransferCancelled);
  const char* phase = result ? "succeeded" : cancelled ? "cancelled" : "failed";
  // Both failure and cancellation leave the connection degraded.
  if (!result) setState("degraded", result.error().message());
  std::uint64_t received;
  {
    std::lock_guard lock(mgr_.mu_);
    received = task.operation.Received;
  }
  upgradeProgress(task, phase, received, result ? nullptr : &result.error());
  task.follows_connection.reset();
}

Result<void> Connection::performUpgrade(const Firmware& firmware, UpgradeTask& task) {
  const std::stop_token stop = task.cancel.get_token();
  const auto check = [&]() -> Result<void> {
    if (stop.stop_requested()) return Fail(kTransferCancelled);
    return {};
  };
  const std::uint64_t size = firmware.Image.size();

  DV_TRY(check());
  DV_TRY(queryOTA());
  OTAStatus ota;
  {
    std::lock_guard lock(mgr_.mu_);
    ota = status.OTA.value_or(OTAStatus{});
  }
  DV_TRY(check());
  // READY means a validated image is waiting for a commit. It is aborted so the new image can
  // begin.
  if (ota.State == "READY") {
    // An earlier image was validated and never committed.
    if (auto r = command("AT+OTAABORT"); !r) return Fail(r.error());
    ota.State = "IDLE";
  }
  // Only IDLE or FAILED, or READY after the abort, may proceed. Any other state fails here before
  // any bytes are sent.
  if (ota.State != "IDLE" && ota.State != "FAILED") return Fail(kDeviceNotReady);
  if (ota.MaxImageSize < size) return Fail("firmware exceeds device capacity");

  DV_TRY(check());
  upgradeProgress(task, "preparing", 0);
  if (auto r = command(fmt::format("AT+OTABEGIN={},{},{}", firmware.Version, size, firmware.SHA256), kBeginTimeout);
      !r) {
    // A non-refusal failure may leave the device inside a transfer, so further attempts wait
    // kRetryAfterTransfer.
    if (!Refusal(r.error())) retry_after_ = now().Add(kRetryAfterTransfer);
    return Fail(r.error());
  }

  upgradeProgress(task, "transferring", 0);
  auto sent = client_->UploadXMODEM(
      stop, firmware.Image, [&](std::uint64_t acknowledged) { upgradeProgress(task, "transferring", acknowledged); });
  if (!sent) {
    if (sent.error().Is(kBinaryWrite)) {
      retry_after_ = now().Add(kRetryAfterTransfer);
      return Fail(sent.error());
    }
    // Tell the device the transfer is over, and hear what it makes of it.
    static constexpr std::uint8_t kCancel[] = {xmodem::kCAN, xmodem::kCAN};
    if (!client_->WriteBinary(kCancel)) {
      retry_after_ = now().Add(kRetryAfterTransfer);
    } else if (auto verdict = client_->OTATerminal(mgr_.options_.timings.ota_result);
               !verdict && !Refusal(verdict.error())) {
      retry_after_ = now().Add(kRetryAfterTransfer);
    }
    return Fail(sent.error());
  }

  upgradeProgress(task, "verifying", size);
  auto lines = client_->OTATerminal(mgr_.options_.timings.ota_result);
  // When the terminal result times out, the device's OTA state is queried directly instead.
  if (!lines && lines.error().Is(kResultTimeout)) lines = command("AT+OTA?");
  if (!lines) return Fail(lines.error());
  auto result = ParseOTA(*lines);
  if (!result) return Fail(result.error());
  // Every field must match the announced image before a commit is attempted. Any mismatch fails
  // the upgrade and leaves the image uncommitted.
  if (result->State != "READY" || result->Size != size || result->Received != size ||
      result->TargetVersion != firmware.Version || !result->Error.empty()) {
    return Fail("firmware did not reach validated READY state");
  }

  {
    // The last stop check and the switch to committing happen under the same lock. After this
    // point a stop request no longer aborts the image.
    std::unique_lock lock(mgr_.mu_);
    if (stop.stop_requested()) {
      lock.unlock();
      (void)command("AT+OTAABORT");
      return Fail(kTransferCancelled);
    }
    // From here on the upgrade can no longer be cancelled.
    task.operation.Phase = "committing";
    task.operation.UpdatedAt = now();
  }
  log().Info("device firmware upgrade state changed",
             {{"device_id", device_id_}, {"phase", "committing"}, {"target_version", firmware.Version}});
  // Only a device refusal fails the commit. Timeouts and lost links are tolerated because the
  // device may restart before it replies.
  if (auto r = command("AT+OTACOMMIT", kCommitTimeout); !r && Refusal(r.error())) return Fail(r.error());
  // Any other failure: the device may restart before it answers.

  upgradeProgress(task, "restarting", size);
  return verifyUpgrade(firmware.Version);
}

// Waits restart_wait, then repeats handshakes until verify_window has elapsed, pausing
// verify_retry after each failed one. A successful handshake must report the same id, the same
// model and NORMAL mode. Its firmware is recorded even when it is not the target, so status shows
// a rollback. The connection is then initialized again and marked online.
Result<void> Connection::verifyUpgrade(const std::string& version) {
  const Timings& t = mgr_.options_.timings;
  if (!pause(t.restart_wait)) return Fail(kTransferCancelled);
  const auto give_up = std::chrono::steady_clock::now() + t.verify_window;
  // The steady clock keeps changes to wall-clock time from stretching or cutting the window.
  while (std::chrono::steady_clock::now() < give_up) {
    if (Cancelled()) return Fail(kTransferCancelled);
    // Pending input is discarded before each handshake, so bytes from before the restart are not
    // read as its reply.
    if (auto r = client_->Discard(); !r) return Fail(r.error());
    auto hello = client_->Handshake();
    if (!hello) {
      if (!pause(t.verify_retry)) return Fail(kTransferCancelled);
      continue;
    }
    std::string model;
    {
      std::lock_guard lock(mgr_.mu_);
      model = status.Model;
    }
    if (hello->DeviceID != device_id_ || hello->Model != model || hello->Mode != "NORMAL") {
      return Fail("device identity changed after firmware upgrade");
    }
    {
      std::lock_guard lock(mgr_.mu_);
      status.Firmware = hello->Firmware;
      mgr_.rememberLocked(*this);
    }
    if (hello->Firmware != version) {
      return Failf("device running {} instead of {} after restart (possible rollback)", hello->Firmware, version);
    }
    DV_TRY(initialize());
    online_since_ = now();
    setState("online", "");
    return {};
  }
  return Fail("could not verify running firmware after restart");
}

}  // namespace dv::device
