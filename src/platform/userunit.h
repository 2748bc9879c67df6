// Control of a systemd user unit through `systemctl --user`, the way the user's
// own service manager starts the daemon at every login and brings it back when
// it fails; and transient units of `systemd-run --user`, for a program that must
// run apart from its caller.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The user's service manager cannot be reached: systemctl is not on PATH, or it
// could not connect to the manager (no systemd user instance runs for this user).
inline constexpr ErrorCode kNoUserManager{"the systemd user manager is not running"};
// The manager does not know the unit: it has no unit file, or it was a transient
// unit that has ended.
inline constexpr ErrorCode kUnitNotLoaded{"unit not loaded"};

// What the manager knows of a unit, read in one `systemctl show`.
struct UnitState {
  std::string load_state;    // "loaded", "not-found", "bad-setting", ...
  std::string active_state;  // "active", "inactive", "failed", "activating", "deactivating", ...
  std::string sub_state;     // "running", "dead", "failed", "auto-restart", ...
  int main_pid = 0;          // the unit's main process, 0 when none runs
  bool enabled = false;      // its unit file state is "enabled": it starts at every login
  std::string exec_program;  // the program of its (first) ExecStart=, as the manager found it; empty when none
};

// A program that the user's manager runs as a unit of its own, the way it runs
// every service: not a child of the caller, nor in its process group or session,
// so that it outlives whatever the caller does.
struct TransientService {
  std::string unit;               // "NAME.service"
  std::vector<std::string> argv;  // an absolute program path, then its arguments, passed on as they are
  // RuntimeMaxSec=: the manager stops the unit once it has run this long; 0 for no limit.
  std::chrono::seconds runtime_max{0};
  // ExecStopPost=: a command line, in the syntax of unit files, that the manager
  // runs once the program has ended, however it ended; empty for none.
  std::string stop_post;
};

// How long each systemctl call may take before it is killed. A stop waits for
// the daemon to end (the unit's TimeoutStopSec= should stay below this bound).
struct UserUnitBounds {
  std::chrono::milliseconds stop{std::chrono::seconds(25)};
  std::chrono::milliseconds start{std::chrono::seconds(10)};
  std::chrono::milliseconds other{std::chrono::seconds(10)};
};

// Each call runs `systemctl --user` (found on PATH at the call) once, with an
// argument list, never a shell, and bounded by its time bound and the stop token.
// Units are named in full ("deskvigil.service"); other names are refused before
// anything runs.
//
// Errors, after the command ("systemctl --user ARGUMENTS: "): kNoUserManager;
// "exit status N: \"FIRST LINE OF ITS STANDARD ERROR\"" (quoted, control
// characters and non-ASCII bytes escaped), with the identity kUnitNotLoaded when
// that line says the unit is not loaded or not found; "signal: NAME";
// kProgramTimedOut and kProgramStopped of run.h.
class UserUnits {
 public:
  explicit UserUnits(UserUnitBounds bounds = {}) : bounds_(bounds) {}

  // Reads unit files again, after they were written or changed.
  Result<void> DaemonReload(std::stop_token stop) const;
  // Links the unit into the targets of its [Install] section (default.target:
  // every login) or takes it out of them; neither starts or stops it.
  Result<void> Enable(std::string_view unit, std::stop_token stop) const;
  Result<void> Disable(std::string_view unit, std::stop_token stop) const;
  // Start returns once the manager has started the unit's process; a running
  // unit is left as it is. Stop returns once the process has ended; the unit
  // stays enabled and starts again at the next login.
  Result<void> Start(std::string_view unit, std::stop_token stop) const;
  Result<void> Stop(std::string_view unit, std::stop_token stop) const;
  // A unit the manager does not know answers load_state "not-found".
  Result<UnitState> State(std::string_view unit, std::stop_token stop) const;
  // Clears the unit's failed state; a transient unit that failed is then unloaded.
  Result<void> ResetFailed(std::string_view unit, std::stop_token stop) const;

  // Runs `systemd-run --user` (bounded like Start), which returns once the
  // manager has started the program. The unit is unloaded once it has ended,
  // even when it failed (--collect). The manager would expand "$" in the
  // arguments; each is written as "$$", so that the program gets them as given.
  // A program path that is not absolute or holds "$" is refused.
  Result<void> RunTransient(const TransientService& service, std::stop_token stop) const;

 private:
  Result<std::string> run(std::string_view tool,
                          std::vector<std::string> args,
                          std::chrono::milliseconds bound,
                          std::stop_token stop) const;

  UserUnitBounds bounds_;
};

}  // namespace dv::platform
