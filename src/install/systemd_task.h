// The login task on Linux: the systemd user unit deskvigil.service, controlled
// through `systemctl --user`.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "install/login_task.h"
#include "platform/userunit.h"

namespace dv::install {

struct SystemdTaskOptions {
  // $XDG_CONFIG_HOME as the installer sees it: the unit goes to its
  // systemd/user folder (UserUnitFolder). The user manager may have been
  // started with another value; Configure then fails clearly, because the
  // manager does not find the unit it was asked to load.
  std::string xdg_config_home;
  platform::UserUnitBounds bounds;
  // How long a started daemon must keep running, with the same process, before
  // the start counts: a daemon that cannot bind its port or read its
  // configuration ends well within it.
  std::chrono::milliseconds settle{std::chrono::milliseconds(1500)};
  // How often the unit's state is read meanwhile.
  std::chrono::milliseconds poll{std::chrono::milliseconds(100)};
};

// The unit file is written owner-only (600) into the user's unit folder through
// a temporary file there, so the manager never reads half of it; the folder
// keeps its modes and gets no backups: a unit file about to change is copied to
// TaskExportPath first. A unit whose text is already right is not written
// again.
//
// Without a running user manager (systemctl missing, or it cannot connect), the
// unit is still written and enabled (linked into default.target.wants by hand
// when systemctl cannot do it), and Configure fails with an error carrying
// platform::kNoUserManager.
class SystemdLoginTask final : public LoginTask {
 public:
  explicit SystemdLoginTask(SystemdTaskOptions options);

  std::string_view Name() const override;
  Result<void> Check(const std::filesystem::path& home, const std::filesystem::path& executable) override;
  Result<void> Stop(const std::filesystem::path& home) override;
  Result<void> Configure(const std::filesystem::path& home,
                         const std::filesystem::path& executable,
                         std::FILE* out) override;
  Result<bool> Resume() override;

  std::filesystem::path UnitPath(const std::filesystem::path& home) const;

 private:
  Result<void> writeUnit(const std::filesystem::path& home,
                         const std::filesystem::path& unit_path,
                         std::string_view text) const;
  Result<void> enable(const std::filesystem::path& unit_path) const;
  Result<void> waitRunning(const std::filesystem::path& home) const;

  SystemdTaskOptions options_;
  platform::UserUnits units_;
  bool stopped_running_ = false;
  bool start_tried_ = false;
};

}  // namespace dv::install
