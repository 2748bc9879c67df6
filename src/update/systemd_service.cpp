#include "update/systemd_service.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/process.h"
#include "update/files.h"

namespace dv::update {
namespace systemd_detail {

// Waits `interval` unless `stop` fires first; false when it did.
bool Wait(const std::stop_token& stop, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any cv;
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

Result<std::string> UnitOf(std::string_view id) {
  if (!ValidOperationID(id)) return Fail("invalid update transaction id");
  return SystemdService::UpdaterUnit(id);
}

// A unit the manager does not know needs no cleaning up.
Result<void> UnlessGone(Result<void> done) {
  if (!done && done.error().Is(platform::kUnitNotLoaded)) return {};
  return done;
}

}  // namespace systemd_detail

SystemdService::SystemdService(std::filesystem::path home, std::filesystem::path target, SystemdServiceTimings timings)
    : home_(std::move(home)),
      target_(std::move(target)),
      timings_(timings),
      units_(platform::UserUnitBounds{.stop = timings.command, .start = timings.command, .other = timings.command}) {}

std::string SystemdService::UpdaterUnit(std::string_view id) { return fmt::format("deskvigil-update-{}.service", id); }

Result<SystemdService::Query> SystemdService::query(std::stop_token stop) const {
  auto state = units_.State(kLoginUnit, std::move(stop));
  if (!state) return Fail(std::move(state).error());
  Query q{.main_pid = state->main_pid, .program = std::move(state->exec_program)};
  if (state->active_state != "active") return q;
  auto daemons = platform::FindProcesses(target_, kDaemonWord);
  if (!daemons) return Fail(std::move(daemons).error());
  if (daemons->size() != 1) return Fail("Cannot identify task daemon");
  q.pid = daemons->front();
  return q;
}

Result<std::int64_t> SystemdService::Running(std::stop_token stop) {
  auto q = query(std::move(stop));
  if (!q) return Fail(std::move(q).error());
  return q->pid;
}

Result<void> SystemdService::Managed(std::stop_token stop, std::int64_t pid) {
  auto q = query(std::move(stop));
  if (!q) return Fail(std::move(q).error());
  if (q->program != target_.string() || q->pid == 0 || q->pid != q->main_pid || q->pid != pid) {
    return Fail("daemon is not managed by its installed login task");
  }
  return {};
}

Result<void> SystemdService::Stop(std::stop_token stop) {
  DV_TRY(units_.Stop(kLoginUnit, stop));
  // The unit's stop waits for its main process; a daemon of the target started
  // some other way would still hold the port and the executable.
  for (int attempt = 1; attempt <= timings_.stop_polls; ++attempt) {
    auto left = platform::FindProcesses(target_, kDaemonWord);
    if (!left) return Fail(std::move(left).error());
    if (left->empty()) return {};
    if (attempt < timings_.stop_polls && !systemd_detail::Wait(stop, timings_.stop_poll)) break;
  }
  return Fail("Daemon did not stop");
}

Result<void> SystemdService::Start(std::stop_token stop) { return units_.Start(kLoginUnit, std::move(stop)); }

Result<void> SystemdService::Launch(std::stop_token stop, const std::filesystem::path& updater, std::string_view id) {
  auto unit = systemd_detail::UnitOf(id);
  if (!unit) return Fail(std::move(unit).error());
  // --no-block: the login unit's start is queued, not waited for, so that the
  // updater's unit ends at once, also when the manager itself is going down.
  return units_.RunTransient(
      platform::TransientService{
          .unit = std::move(*unit),
          .argv = {updater.string(), "update-apply", "--home", home_.string(), "--id", std::string(id)},
          .runtime_max = timings_.updater_runtime,
          .stop_post = fmt::format("systemctl --user --no-block start {}", kLoginUnit),
      },
      std::move(stop));
}

Result<void> SystemdService::Cleanup(std::stop_token stop, std::string_view id) {
  auto unit = systemd_detail::UnitOf(id);
  if (!unit) return Fail(std::move(unit).error());
  DV_TRY(systemd_detail::UnlessGone(units_.Stop(*unit, stop)));
  return systemd_detail::UnlessGone(units_.ResetFailed(*unit, std::move(stop)));
}

}  // namespace dv::update
