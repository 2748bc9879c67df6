// The login task on Windows, as text: the PowerShell scripts through which the
// service control drives the per-user scheduled task that runs the daemon, and
// the one-off task that runs the updater, and the reading of their answers.
// Every function here is pure; running a script (written to a private
// "task-*.ps1" in the update folder, then `powershell.exe` with
// PowerShellArguments, bounded at 15 s) is the caller's part.
//
// Task names carry the user's security identifier (SID, "S-1-5-21-..."), so
// that two users of one computer never touch each other's tasks. Every value is
// put into a script as a single-quoted literal (core::QuotePowerShell), which
// PowerShell never expands; core/windows_text.h also quotes the updater's
// arguments and runs the script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::update::task_scripts {

// "DeskVigil-" + SID.
std::string LoginTaskName(std::string_view sid);
// "DeskVigil-Update-" + SID + "-" + id.
std::string UpdaterTaskName(std::string_view sid, std::string_view id);

// What the script file holds: a first line that makes every error end the
// script, then the body and a line feed.
std::string ScriptFile(std::string_view body);

// Writes {"execute":PROGRAM,"pid":N}: the program of the login task's first
// action, and its daemon process (a process of `target` whose command line holds
// the word "daemon"), 0 when the task is not running. While it runs, anything
// but exactly one such process throws "Cannot identify task daemon".
std::string QueryBody(std::string_view sid, std::string_view target);
// Stops the login task, then looks for daemon processes of `target` up to 150
// times, 100 ms apart, until none is left; else throws "Daemon did not stop".
std::string StopBody(std::string_view sid, std::string_view target);
std::string StartBody(std::string_view sid);
// Registers and starts the updater task of transaction `id`: `updater` with
// "update-apply --home HOME --id ID", as the user, interactive and with the
// limited run level, stopped after 5 minutes, also on battery power.
std::string LaunchBody(std::string_view sid, std::string_view home, std::string_view updater, std::string_view id);
// Unregisters the updater task of `id` if it exists.
std::string CleanupBody(std::string_view sid, std::string_view id);

// The answer of QueryBody.
struct TaskQuery {
  std::string execute;
  std::int64_t pid = 0;
};
// Errors: "invalid task query answer: ...".
Result<TaskQuery> ParseQuery(std::string_view output);

// Managed's decision on the answer: the task runs `target` (letter case does not
// count, as in Windows paths), and its daemon is `pid`. Else "daemon is not
// managed by its installed login task".
Result<void> CheckManaged(const TaskQuery& answer, std::string_view target, std::int64_t pid);

}  // namespace dv::update::task_scripts
