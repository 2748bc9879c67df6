// The login task on Linux: the systemd user unit deskvigil.service, which runs
// `deskvigil daemon` from the installed executable, controlled through
// `systemctl --user`. The updater of a transaction runs as a transient unit of
// `systemd-run --user`, so that the user's manager, not the daemon, is its
// parent: stopping the daemon cannot end it, and when it ends, however it ends,
// the manager starts the login unit again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/userunit.h"
#include "update/service.h"

namespace dv::update {

// The login unit, as the installer writes it.
inline constexpr std::string_view kLoginUnit = "deskvigil.service";

// The argument that marks the daemon among the installed executable's processes.
inline constexpr std::string_view kDaemonWord = "daemon";

struct SystemdServiceTimings {
  // Each systemctl or systemd-run call.
  std::chrono::milliseconds command{std::chrono::seconds(15)};
  // After the unit's stop, how often and how many times Stop looks for a
  // daemon process of the installed executable.
  std::chrono::milliseconds stop_poll{100};
  int stop_polls = 150;
  // The updater's unit is stopped once it has run this long.
  std::chrono::seconds updater_runtime{300};
};

class SystemdService final : public Service {
 public:
  // `target` is the installed executable (InstalledPath of `home`).
  SystemdService(std::filesystem::path home, std::filesystem::path target, SystemdServiceTimings timings = {});

  // The unit's daemon: 0 when the unit is not active; while it is, exactly one
  // process of the target with the argument "daemon" must run, else "Cannot
  // identify task daemon".
  Result<std::int64_t> Running(std::stop_token stop) override;
  // The unit's command runs the target (the exact path), and `pid` is both its
  // daemon and the unit's main process; else "daemon is not managed by its
  // installed login task".
  Result<void> Managed(std::stop_token stop, std::int64_t pid) override;
  // Stops the unit, then waits until no daemon process of the target is left:
  // "Daemon did not stop".
  Result<void> Stop(std::stop_token stop) override;
  Result<void> Start(std::stop_token stop) override;
  // `updater update-apply --home HOME --id ID` in the transient unit
  // UpdaterUnit(id), stopped after five minutes; once it has ended the manager
  // starts the login unit (a running one stays as it is).
  Result<void> Launch(std::stop_token stop, const std::filesystem::path& updater, std::string_view id) override;
  // Stops the updater's unit and clears its failure; a unit the manager no
  // longer knows is no failure.
  Result<void> Cleanup(std::stop_token stop, std::string_view id) override;

  // "deskvigil-update-ID.service".
  static std::string UpdaterUnit(std::string_view id);

 private:
  struct Query {
    std::int64_t pid = 0;       // the daemon, 0 when the unit is not active
    std::int64_t main_pid = 0;  // the unit's main process
    std::string program;        // the program of the unit's command
  };
  Result<Query> query(std::stop_token stop) const;

  std::filesystem::path home_;
  std::filesystem::path target_;
  SystemdServiceTimings timings_;
  platform::UserUnits units_;
};

}  // namespace dv::update
