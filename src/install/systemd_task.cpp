/*
 * Implements the login task as a systemd user unit. Check and Stop run before any change.
 * Configure writes the unit, reloads the manager, enables the unit, starts it, and then waits
 * until one daemon process outlives the settle time. Two flags link the calls: stopped_running_ is
 * set when Stop stops a running unit, and start_tried_ is set when a start is attempted. Resume
 * starts the unit only when the first is set and the second is not. A missing user manager is
 * tolerated in Stop, in the reload and in enabling, yet Configure still returns it as its error.
 */
#include "install/systemd_task.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/text.h"
#include "install/layout.h"
#include "install/systemd_unit.h"
#include "platform/files.h"
#include "securestore/securestore.h"

namespace dv::install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWantsFolder = "default.target.wants";
constexpr std::string_view kTemporaryPrefix = ".deskvigil.service-";

// A unit that is neither stopped nor failed has a daemon running, starting or
// waiting to be restarted.
bool Running(const platform::UnitState& state) {
  // Any other active state, including one where the unit is still starting, counts as a daemon
  // present.
  return state.active_state != "inactive" && state.active_state != "failed";
}

std::string Describe(const platform::UnitState& state) {
  return fmt::format("ActiveState={} SubState={} MainPID={}", state.active_state, state.sub_state, state.main_pid);
}

}  // namespace

SystemdLoginTask::SystemdLoginTask(SystemdTaskOptions options)
    : options_(std::move(options)), units_(options_.bounds) {}

std::string_view SystemdLoginTask::Name() const { return kUserUnitName; }

fs::path SystemdLoginTask::UnitPath(const fs::path& home) const {
  return UserUnitFolder(home, options_.xdg_config_home) / kUserUnitName;
}

// A missing unit file passes; a non-regular file at the unit path is refused here, because
// writeUnit would otherwise refuse it only after the stop.
Result<void> SystemdLoginTask::Check(const fs::path& home, const fs::path& executable) {
  DV_TRY(CheckUnitCommand(executable, DaemonArguments(ConfigPath(home), LogPath(home))));
  const fs::path unit_path = UnitPath(home);
  auto type = platform::LinkType(unit_path);
  if (!type) {
    if (type.error().Is(platform::kNotExist)) return {};
    return Fail(std::move(type).error());
  }
  if (*type != platform::FileType::kRegular) {
    return Failf("login task unit must be a regular file: {}", core::Quote(unit_path.string()));
  }
  return {};
}

Result<void> SystemdLoginTask::Stop(const fs::path&) {
  auto state = units_.State(kUserUnitName, {});
  if (!state) {
    // Without a user manager no unit can be running, so there is nothing to stop and
    // stopped_running_ stays false.
    if (state.error().Is(platform::kNoUserManager)) return {};
    return Fail(std::move(state).error());
  }
  if (!Running(*state)) return {};
  DV_TRY(units_.Stop(kUserUnitName, {}));
  // This is set before the check that follows, so a stop that did not take effect still lets
  // Resume start the unit.
  stopped_running_ = true;
  auto after = units_.State(kUserUnitName, {});
  if (!after) return Fail(std::move(after).error());
  // A leftover main PID means the process has not ended yet, so the stop counts only when the unit
  // is idle and has no main process.
  if (Running(*after) || after->main_pid != 0) {
    return Failf("{} did not stop: {}", kUserUnitName, Describe(*after));
  }
  return {};
}

Result<void> SystemdLoginTask::writeUnit(const fs::path& home, const fs::path& unit_path, std::string_view text) const {
  auto type = platform::LinkType(unit_path);
  if (type) {
    if (*type != platform::FileType::kRegular) {
      return Failf("login task unit must be a regular file: {}", core::Quote(unit_path.string()));
    }
    auto current = platform::ReadWholeFile(unit_path);
    if (!current) return Fail(std::move(current).error());
    // Only the file itself is made owner-only; the folder is the user's.
    if (*current == text) return platform::RestrictToOwner(unit_path, platform::OwnerAccess::kFile);
    // The copy goes to the private run folder rather than the unit folder the manager reads.
    DV_TRY(platform::CreateFolders(RunFolder(home)));
    DV_TRY(securestore::Protect(RunFolder(home), true));
    if (auto kept = securestore::writeNew(TaskExportPath(home, std::chrono::system_clock::now()), *current); !kept) {
      return Fail(std::move(kept).error().Wrap("keep a copy of the login task"));
    }
  } else if (!type.error().Is(platform::kNotExist)) {
    return Fail(std::move(type).error());
  }

  const fs::path folder = unit_path.parent_path();
  DV_TRY(platform::CreateFolders(folder));
  // The temporary file sits in the unit's own folder, so ReplaceFile swaps the whole file in; the
  // guard deletes it on any early return.
  auto temporary = platform::WritableFile::CreateTemp(folder, kTemporaryPrefix);
  if (!temporary) return Fail(std::move(temporary).error());
  platform::RemoveOnExit guard(temporary->path());
  DV_TRY(temporary->Write(text));
  DV_TRY(temporary->Sync());
  DV_TRY(temporary->Close());
  return platform::ReplaceFile(temporary->path(), unit_path);
}

// What `systemctl enable` does for WantedBy=default.target, for when systemctl
// is missing or needs the manager to do it.
Result<void> SystemdLoginTask::enable(const fs::path& unit_path) const {
  auto enabled = units_.Enable(kUserUnitName, {});
  // Any result other than a missing manager is final, whether it is success or another error.
  if (enabled || !enabled.error().Is(platform::kNoUserManager)) return enabled;
  const fs::path wants = unit_path.parent_path() / kWantsFolder;
  const fs::path link = wants / kUserUnitName;
  // Anything already at the link path counts as already enabled.
  if (auto type = platform::LinkType(link); type) {
    return {};
  } else if (!type.error().Is(platform::kNotExist)) {
    return Fail(std::move(type).error());
  }
  DV_TRY(platform::CreateFolders(wants));
  return platform::CreateSymlink(unit_path, link);
}

Result<void> SystemdLoginTask::waitRunning(const fs::path& home) const {
  const auto deadline = std::chrono::steady_clock::now() + options_.settle;
  int pid = 0;
  for (;;) {
    auto state = units_.State(kUserUnitName, {});
    if (!state) return Fail(std::move(state).error());
    // With settle 1500 ms and poll 100 ms there are about 16 reads. The first read records the
    // PID, and any later read that shows the unit not running or a different PID fails.
    const bool running = state->active_state == "active" && state->sub_state == "running" && state->main_pid > 0;
    if (!running || (pid != 0 && state->main_pid != pid)) {
      return Failf("DeskVigil task did not start: {} {}{}; see \"journalctl --user -u {}\" and {}",
                   kUserUnitName,
                   Describe(*state),
                   running ? fmt::format(" (process {} ended)", pid) : "",
                   kUserUnitName,
                   LogPath(home).string());
    }
    pid = state->main_pid;
    // Success comes only after a read at or past the deadline has also shown the same process.
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(options_.poll);
  }
}

Result<void> SystemdLoginTask::Configure(const fs::path& home, const fs::path& executable, std::FILE* out) {
  const std::vector<std::string> arguments = DaemonArguments(ConfigPath(home), LogPath(home));
  // Configure does not depend on Check having run first, so the command is tested again here.
  DV_TRY(CheckUnitCommand(executable, arguments));
  const fs::path unit_path = UnitPath(home);
  DV_TRY(writeUnit(home, unit_path, UserUnitText(executable, arguments)));

  // Without a manager, the unit is still enabled, so the next login with one
  // starts it; the missing manager is the error.
  auto reload = units_.DaemonReload({});
  if (!reload && !reload.error().Is(platform::kNoUserManager)) return Fail(std::move(reload).error());
  if (reload) {
    auto state = units_.State(kUserUnitName, {});
    if (!state) return Fail(std::move(state).error());
    // Not found: the manager was started with another XDG_CONFIG_HOME than
    // this shell has, and looks for units elsewhere.
    if (state->load_state == "not-found") {
      return Failf("the systemd user manager did not load {} (LoadState=not-found): does it read units from {}?",
                   core::Quote(unit_path.string()),
                   core::Quote(unit_path.parent_path().string()));
    }
    if (state->load_state != "loaded") {
      return Failf("the systemd user manager did not load {} (LoadState={}); see \"systemctl --user status {}\"",
                   core::Quote(unit_path.string()),
                   state->load_state,
                   kUserUnitName);
    }
  }
  DV_TRY(enable(unit_path));
  if (!reload) return Fail(std::move(reload).error());

  // This is set before the start, so a failed start or a daemon that dies is not started a second
  // time by Resume.
  start_tried_ = true;
  DV_TRY(units_.Start(kUserUnitName, {}));
  DV_TRY(waitRunning(home));
  fmt::print(out, "用户登录自启动已启用：{}\n日志：{}\n", kUserUnitName, LogPath(home).string());
  return {};
}

Result<bool> SystemdLoginTask::Resume() {
  // If Stop found the unit idle, this returns false. If Stop stopped it and Configure failed
  // before its start, this starts the unit and returns true. If Configure had reached its start,
  // this returns false.
  if (!stopped_running_ || start_tried_) return false;
  start_tried_ = true;
  DV_TRY(units_.Start(kUserUnitName, {}));
  return true;
}

}  // namespace dv::install
