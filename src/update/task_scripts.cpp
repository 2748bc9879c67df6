/*
 * Builds the PowerShell texts that drive the login and updater scheduled tasks, and reads the
 * query's JSON answer. Each body function formats quoted literals into a fixed script. QueryBody
 * and StopBody both embed kDaemonsFunction formatted with the quoted target, so both find daemons
 * the same way. ScriptFile prepends the error preference the bodies rely on to turn a failed
 * cmdlet or a throw into a failed run. ParseQuery and CheckManaged then decide, from QueryBody's
 * output, whether a process is the task's daemon.
 */
#include "update/task_scripts.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/json.h"
#include "core/text.h"
#include "core/windows_text.h"

namespace dv::update::task_scripts {
namespace {

// The daemon processes of the target, as a list even when there are none or one.
// The command line is matched for "daemon" as a whole word.
constexpr std::string_view kDaemonsFunction =
    "function Get-Daemons {{\n"
    "  @(Get-CimInstance -ClassName Win32_Process | Where-Object {{\n"
    "    $_.ExecutablePath -and $_.ExecutablePath -eq {} -and $_.CommandLine -match '\\bdaemon\\b'\n"
    "  }})\n"
    "}}\n";

// Only ASCII A to Z are folded; any other byte of a path must match exactly.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string LoginTaskName(std::string_view sid) { return fmt::format("DeskVigil-{}", sid); }

std::string UpdaterTaskName(std::string_view sid, std::string_view id) {
  return fmt::format("DeskVigil-Update-{}-{}", sid, id);
}

std::string ScriptFile(std::string_view body) { return fmt::format("$ErrorActionPreference='Stop'\n{}\n", body); }

std::string QueryBody(std::string_view sid, std::string_view target) {
  // kDaemonsFunction is formatted on its own with fmt::runtime, which turns its doubled braces
  // into single ones and its placeholder into the quoted target; the result fills this body's
  // second {}. The actions are wrapped in @() so Count works for a single action, and execute
  // stays empty when there is none.
  return fmt::format(
      "$task = Get-ScheduledTask -TaskName {}\n"
      "{}"
      "$daemons = Get-Daemons\n"
      "$daemonId = 0\n"
      "if ($task.State -eq 'Running') {{\n"
      "  if ($daemons.Count -ne 1) {{ throw 'Cannot identify task daemon' }}\n"
      "  $daemonId = [int64]$daemons[0].ProcessId\n"
      "}}\n"
      "$execute = ''\n"
      "if (@($task.Actions).Count -gt 0) {{ $execute = [string]@($task.Actions)[0].Execute }}\n"
      "[pscustomobject]@{{ execute = $execute; pid = $daemonId }} | ConvertTo-Json -Compress",
      core::QuotePowerShell(LoginTaskName(sid)),
      fmt::format(fmt::runtime(kDaemonsFunction), core::QuotePowerShell(target)));
}

std::string StopBody(std::string_view sid, std::string_view target) {
  // Polls at most 150 times, 100 ms apart, so about 15 s; exit 0 ends the script with success as
  // soon as no daemon is left.
  return fmt::format(
      "Stop-ScheduledTask -TaskName {}\n"
      "{}"
      "for ($try = 1; $try -le 150; $try++) {{\n"
      "  if ((Get-Daemons).Count -eq 0) {{ exit 0 }}\n"
      "  Start-Sleep -Milliseconds 100\n"
      "}}\n"
      "throw 'Daemon did not stop'",
      core::QuotePowerShell(LoginTaskName(sid)),
      fmt::format(fmt::runtime(kDaemonsFunction), core::QuotePowerShell(target)));
}

std::string StartBody(std::string_view sid) {
  return fmt::format("Start-ScheduledTask -TaskName {}", core::QuotePowerShell(LoginTaskName(sid)));
}

std::string LaunchBody(std::string_view sid, std::string_view home, std::string_view updater, std::string_view id) {
  // Quoted twice: WindowsArgument keeps home and id as single command-line arguments, and
  // QuotePowerShell then makes the whole line one PowerShell literal for -Argument.
  const std::string arguments =
      fmt::format("update-apply --home {} --id {}", core::WindowsArgument(home), core::WindowsArgument(id));
  const std::string task = core::QuotePowerShell(UpdaterTaskName(sid, id));
  // The task name is quoted once and used both to register and to start. Out-Null drops the
  // registered task object, so only errors reach the output.
  return fmt::format(
      "$action = New-ScheduledTaskAction -Execute {} -Argument {}\n"
      "$principal = New-ScheduledTaskPrincipal -UserId {} -LogonType Interactive -RunLevel Limited\n"
      "$settings = New-ScheduledTaskSettingsSet -ExecutionTimeLimit (New-TimeSpan -Minutes 5) "
      "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries\n"
      "Register-ScheduledTask -TaskName {} -Action $action -Principal $principal -Settings $settings | Out-Null\n"
      "Start-ScheduledTask -TaskName {}",
      core::QuotePowerShell(updater),
      core::QuotePowerShell(arguments),
      core::QuotePowerShell(sid),
      task,
      task);
}

std::string CleanupBody(std::string_view sid, std::string_view id) {
  const std::string task = core::QuotePowerShell(UpdaterTaskName(sid, id));
  // SilentlyContinue overrides ScriptFile's Stop preference for this lookup only, so a missing
  // task leaves $task empty and the script succeeds. -Confirm:$false keeps
  // Unregister-ScheduledTask from prompting.
  return fmt::format(
      "$task = Get-ScheduledTask -TaskName {} -ErrorAction SilentlyContinue\n"
      "if ($task) {{ Unregister-ScheduledTask -TaskName {} -Confirm:$false }}",
      task,
      task);
}

Result<TaskQuery> ParseQuery(std::string_view output) {
  // Surrounding white space, such as the line feed after ConvertTo-Json's output, is trimmed
  // before parsing.
  auto parsed = core::ParseJSON(core::TrimSpace(output));
  if (!parsed) return Fail(std::move(parsed).error().Wrap("invalid task query answer"));
  const auto& object = *parsed;
  const auto* execute = core::Member(object, "execute");
  const auto* pid = core::Member(object, "pid");
  // A negative pid is refused, while 0 stays valid and means the task is not running. The whole
  // parsed answer is echoed in the error.
  if (!object.is_object() || execute == nullptr || !execute->is_string() || pid == nullptr ||
      !pid->is_number_integer() || pid->get<std::int64_t>() < 0) {
    return Failf("invalid task query answer: {}", core::DumpCompact(object));
  }
  return TaskQuery{.execute = execute->get<std::string>(), .pid = pid->get<std::int64_t>()};
}

Result<void> CheckManaged(const TaskQuery& answer, std::string_view target, std::int64_t pid) {
  // ranges::equal also compares lengths, so a prefix of the target does not match. Example:
  // "C:\Tools\X.EXE" matches "c:\tools\x.exe".
  const bool same =
      std::ranges::equal(answer.execute, target, [](char a, char b) { return FoldCase(a) == FoldCase(b); });
  // A pid of 0 means no running daemon, so it is never managed, even when the caller also passes
  // 0.
  if (!same || answer.pid == 0 || answer.pid != pid) return Fail("daemon is not managed by its installed login task");
  return {};
}

}  // namespace dv::update::task_scripts
