/*
 * Builds the PowerShell text for a user's Windows login task: task names derived from the SID, the
 * action's argument line, and two scripts. Each script starts with the same head and then the
 * shared Save-DeskVigilTask function. That function reads `$folder` at call time, so each script
 * assigns `$folder` before any call. Every value placed into script text goes through
 * QuotePowerShell. The two paths of the argument line also go through WindowsArgument first, so
 * they are quoted twice: once for the program's command line and once as a PowerShell literal.
 * Both scripts export a task's definition before they change the task.
 */
#include "install/windows_task.h"

#include "core/windows_text.h"

namespace dv::install {
namespace {

using core::QuotePowerShell;

// Windows PowerShell reads a script without a byte order mark in the ANSI code
// page, which would garble any path outside it.
constexpr std::string_view kScriptHead = "\xEF\xBB\xBF$ErrorActionPreference='Stop'\n";

// Exports a task's definition as UTF-8 into "task-" ticks ".bak" (ticks: 100 ns
// units since the year 1, UTC). Two exports within one tick of the clock would
// share a name, so the ticks move on past a file that exists.
constexpr std::string_view kSaveFunction =
    "function Save-DeskVigilTask([string]$TaskName) {\n"
    "  $ticks = [DateTime]::UtcNow.Ticks\n"
    "  while (Test-Path -LiteralPath (Join-Path $folder ('task-' + $ticks + '.bak'))) { $ticks++ }\n"
    "  $definition = Export-ScheduledTask -TaskName $TaskName\n"
    "  Set-Content -LiteralPath (Join-Path $folder ('task-' + $ticks + '.bak')) -Value $definition -Encoding UTF8\n"
    "}\n";

}  // namespace

std::string LoginTaskName(std::string_view sid) { return "DeskVigil-" + std::string(sid); }

std::string LegacyTaskName(std::string_view sid) { return "DeskVigil Proxy-" + std::string(sid); }

// Only the two paths pass through WindowsArgument. The flag words are fixed text that needs no
// quoting.
std::string WindowsTaskArguments(std::string_view config, std::string_view log) {
  return "daemon -config " + WindowsArgument(config) + " -log-file " + WindowsArgument(log) + " -background";
}

// The script saves and stops any existing task before Register-ScheduledTask -Force replaces it,
// so the old definition survives in run_folder. After the start, it polls the state up to 50
// times, 100 ms apart (about 5 s), and exits 0 as soon as it reads Running. Leaving the loop
// reaches the throw, which ends the script with that error.
std::string WindowsTaskScript(const WindowsTask& task) {
  std::string s(kScriptHead);
  s += "$folder = " + QuotePowerShell(task.run_folder) + "\n";
  s += "$name = " + QuotePowerShell(LoginTaskName(task.sid)) + "\n";
  s += "$sid = " + QuotePowerShell(task.sid) + "\n";
  s += kSaveFunction;
  // -ErrorAction SilentlyContinue turns a missing task into $null instead of a stopping error
  // under the script-wide Stop preference. Only an existing task is exported and stopped.
  s += "if ($null -ne (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue)) {\n"
       "  Save-DeskVigilTask $name\n"
       "  Stop-ScheduledTask -TaskName $name\n"
       "}\n";
  s += "$action = New-ScheduledTaskAction -Execute " + QuotePowerShell(task.executable) + " -Argument " +
       QuotePowerShell(WindowsTaskArguments(task.config, task.log)) + "\n";
  // IgnoreNew keeps a later logon trigger from starting a second daemon while one runs. An
  // ExecutionTimeLimit of zero lifts the run-time limit.
  s += "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $sid\n"
       "$principal = New-ScheduledTaskPrincipal -UserId $sid -LogonType Interactive -RunLevel Limited\n"
       "$settings = New-ScheduledTaskSettingsSet -RestartCount 999 -RestartInterval (New-TimeSpan -Minutes 1) "
       "-ExecutionTimeLimit ([TimeSpan]::Zero) -MultipleInstances IgnoreNew -AllowStartIfOnBatteries "
       "-DontStopIfGoingOnBatteries\n"
       "Register-ScheduledTask -TaskName $name -Action $action -Trigger $trigger -Principal $principal "
       "-Settings $settings -Force | Out-Null\n"
       "Start-ScheduledTask -TaskName $name\n"
       "for ($i = 0; $i -lt 50; $i++) {\n"
       "  if ((Get-ScheduledTask -TaskName $name).State -eq 'Running') { exit 0 }\n"
       "  Start-Sleep -Milliseconds 100\n"
       "}\n"
       "throw 'DeskVigil task did not start'\n";
  return s;
}

// One loop handles the current task first and then the legacy one, and skips a name with no task.
// A running task is stopped and polled up to 100 times, 100 ms apart (about 10 s). The task is
// then disabled, not unregistered, so it stays registered beside its exported copy.
std::string WindowsStopTasksScript(std::string_view sid, std::string_view run_folder) {
  std::string s(kScriptHead);
  s += "$folder = " + QuotePowerShell(run_folder) + "\n";
  s += kSaveFunction;
  s += "foreach ($name in @(" + QuotePowerShell(LoginTaskName(sid)) + ", " + QuotePowerShell(LegacyTaskName(sid)) +
       ")) {\n";
  s += "  if ($null -eq (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue)) { continue }\n"
       "  Save-DeskVigilTask $name\n"
       "  if ((Get-ScheduledTask -TaskName $name).State -eq 'Running') {\n"
       "    Stop-ScheduledTask -TaskName $name\n"
       "    $stopped = $false\n"
       "    for ($i = 0; $i -lt 100; $i++) {\n"
       "      if ((Get-ScheduledTask -TaskName $name).State -ne 'Running') { $stopped = $true; break }\n"
       "      Start-Sleep -Milliseconds 100\n"
       "    }\n"
       "    if (-not $stopped) { throw 'DeskVigil did not stop' }\n"
       "  }\n"
       "  Disable-ScheduledTask -TaskName $name | Out-Null\n"
       "}\n";
  return s;
}

}  // namespace dv::install
