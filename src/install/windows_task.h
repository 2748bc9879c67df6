// The Windows login task: its names, the argument quoting of its action, the two
// PowerShell scripts that stop an earlier installation's tasks and register the
// new one, and how powershell.exe runs them. Text only; the caller writes the
// scripts privately and runs them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/windows_text.h"

namespace dv::install {

inline constexpr std::string_view kPowerShell = "powershell.exe";
// The stop script waits up to 10 s for each of two tasks.
inline constexpr std::chrono::seconds kStopTasksTimeout{25};
// The configure script waits up to 5 s for the task to run.
inline constexpr std::chrono::seconds kConfigureTaskTimeout{10};

// "DeskVigil-" + the user's security identifier: bound to the user, so two users
// of one computer never touch each other's task.
std::string LoginTaskName(std::string_view sid);
// "DeskVigil Proxy-" + SID: an earlier release's task, only ever stopped and disabled.
std::string LegacyTaskName(std::string_view sid);

using core::WindowsArgument;

// The argument text of the login task's action:
// daemon -config <config> -log-file <log> -background, each path a WindowsArgument.
std::string WindowsTaskArguments(std::string_view config, std::string_view log);

// What the login task is made of; paths as Windows writes them.
struct WindowsTask {
  std::string sid;
  std::string run_folder;  // where the task's definition is exported before it changes
  std::string executable;
  std::string config;
  std::string log;
};

// configure-task.ps1: exports and stops an existing login task, registers it anew
// (at the user's logon, interactive, limited, restarted every minute up to 999
// times, no time limit, one instance, on battery too), starts it, and fails with
// "DeskVigil task did not start" unless it runs within 50 checks 100 ms apart.
std::string WindowsTaskScript(const WindowsTask& task);

// stop-tasks.ps1: for the login task and the legacy task, when it exists: export
// it, stop it when it runs (failing with "DeskVigil did not stop" unless it stops
// within 100 checks 100 ms apart), then disable it.
std::string WindowsStopTasksScript(std::string_view sid, std::string_view run_folder);

using core::PowerShellArguments;

}  // namespace dv::install
