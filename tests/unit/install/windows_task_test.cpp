/*
 * Tests how the Windows login task is scripted: WindowsArgument's double-quoting, the daemon's
 * argument string, the exact PowerShell scripts, and PowerShellArguments. One script registers and
 * starts the task, the other stops and disables both tasks. SplitWindows parses a command line
 * back into arguments to show each quoted value reaches the program whole. Literals reads a
 * script's single-quoted literals to show each value put into a script stays inside one literal.
 */
#include "install/windows_task.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/text.h"

namespace dv::install {
namespace {

// Splits the arguments of a command line the way the Windows C runtime does
// (CommandLineToArgvW after the program name): 2n backslashes and a quote give n
// backslashes and toggle quoting, 2n+1 and a quote give n and a literal quote,
// other backslashes are literal, and "" inside quotes is a literal quote.
std::vector<std::string> SplitWindows(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Returns once only blanks remain, so an empty or blank line gives no arguments.
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) arg.push_back('"'), ++i;
        } else {
          // Backslashes not followed by a quote are kept as written, so C:\dir\x stays unchanged.
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        // Two quotes in a row inside quotes give one literal quote and leave quoting on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
}

// The ASCII apostrophe and the four characters U+2018 to U+201B.
bool IsSingleQuote(char32_t rune) { return rune == U'\'' || (rune >= 0x2018 && rune <= 0x201B); }

// The values of the single-quoted string literals of a script, in order, read as
// PowerShell reads them: any of its five single quotes opens and closes one, and
// two in a row inside stand for the second.
std::vector<std::string> Literals(std::string_view script) {
  std::vector<std::string> literals;
  // open points into literals and stays valid because emplace_back runs only while no literal is
  // open.
  std::string* open = nullptr;
  for (std::size_t i = 0; i < script.size();) {
    const core::DecodedRune r = core::DecodeRune(script, i);
    const std::string_view bytes = script.substr(i, r.size);
    i += r.size;
    if (open == nullptr) {
      // An opening quote starts an empty literal, so '' still yields one empty value.
      if (IsSingleQuote(r.rune)) open = &literals.emplace_back();
      continue;
    }
    if (!IsSingleQuote(r.rune)) {
      open->append(bytes);
      continue;
    }
    const core::DecodedRune next = core::DecodeRune(script, i);
    // A quote followed by a second quote, of any of the five kinds, is kept as that second
    // character, so 'O''Brien' gives O'Brien; a size of 0 from DecodeRune is taken as the end of
    // the script.
    if (next.size == 0 || !IsSingleQuote(next.rune)) {
      open = nullptr;
      continue;
    }
    open->append(script.substr(i, next.size));
    i += next.size;
  }
  // The literals read so far are still returned, so the comparison also reports what was
  // collected.
  EXPECT_EQ(open, nullptr) << "a literal is left open";
  return literals;
}

TEST(WindowsArgument, QuotesForTheWindowsParser) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(C:\Users\a b\.deskvigil\config.json)", R"("C:\Users\a b\.deskvigil\config.json")"},
      {"tab\there", "\"tab\there\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(")", R"("\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\dir\)", R"("C:\dir\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {R"(\)", R"("\\")"},
      {R"(\\server\share\x)", R"("\\server\share\x")"},
      {"C:\\Users\\O'Brien\\日本", "\"C:\\Users\\O'Brien\\日本\""},
      {"%APPDATA% $x `y", "\"%APPDATA% $x `y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsArgument(c.text), c.want) << c.text;
    // The quoted text must split back into exactly one argument equal to the input.
    EXPECT_EQ(SplitWindows(WindowsArgument(c.text)), std::vector<std::string>{c.text}) << c.text;
  }
}

TEST(WindowsTaskArguments, ReachTheDaemonAsSixArguments) {
  // Homes with a space, a trailing backslash, a quote, a UNC path followed by " -x, and an empty
  // one; the log path always ends in a backslash, and every line must still split into the same
  // six words.
  const std::string homes[] = {R"(C:\Users\a b)", R"(C:\Users\x\)", R"(C:\Users\q"\)", R"(\\srv\h\" -x)", ""};
  for (const auto& home : homes) {
    const std::string config = home + R"(\.deskvigil\config.json)";
    const std::string log = home + R"(\)";
    const std::vector<std::string> want = {"daemon", "-config", config, "-log-file", log, "-background"};
    EXPECT_EQ(SplitWindows(WindowsTaskArguments(config, log)), want) << home;
  }
}

// The apostrophe in O'Brien shows up doubled inside each single-quoted path of the expected
// scripts.
const WindowsTask kTask = {
    .sid = "S-1-5-21-1-2-3-1001",
    .run_folder = R"(C:\Users\O'Brien\.deskvigil\run)",
    .executable = R"(C:\Users\O'Brien\.deskvigil\bin\deskvigil.exe)",
    .config = R"(C:\Users\O'Brien\.deskvigil\config.json)",
    .log = R"(C:\Users\O'Brien\.deskvigil\logs\daemon.log)",
};

constexpr std::string_view kSaveFunction =
    "function Save-DeskVigilTask([string]$TaskName) {\n"
    "  $ticks = [DateTime]::UtcNow.Ticks\n"
    "  while (Test-Path -LiteralPath (Join-Path $folder ('task-' + $ticks + '.bak'))) { $ticks++ }\n"
    "  $definition = Export-ScheduledTask -TaskName $TaskName\n"
    "  Set-Content -LiteralPath (Join-Path $folder ('task-' + $ticks + '.bak')) -Value $definition -Encoding UTF8\n"
    "}\n";

TEST(WindowsTaskScript, RegistersStartsAndWaitsForTheLoginTask) {
  // An existing task is saved and stopped before Register-ScheduledTask -Force replaces it. After
  // the start, the state is polled up to 50 times 100 ms apart, about 5 s, before the script
  // throws. The daemon's arguments sit in Windows double quotes inside one PowerShell
  // single-quoted literal.
  const std::string want =
      std::string("\xEF\xBB\xBF") +
      "$ErrorActionPreference='Stop'\n"
      "$folder = 'C:\\Users\\O''Brien\\.deskvigil\\run'\n"
      "$name = 'DeskVigil-S-1-5-21-1-2-3-1001'\n"
      "$sid = 'S-1-5-21-1-2-3-1001'\n" +
      std::string(kSaveFunction) +
      "if ($null -ne (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue)) {\n"
      "  Save-DeskVigilTask $name\n"
      "  Stop-ScheduledTask -TaskName $name\n"
      "}\n"
      "$action = New-ScheduledTaskAction -Execute 'C:\\Users\\O''Brien\\.deskvigil\\bin\\deskvigil.exe' -Argument "
      "'daemon -config \"C:\\Users\\O''Brien\\.deskvigil\\config.json\" -log-file "
      "\"C:\\Users\\O''Brien\\.deskvigil\\logs\\daemon.log\" -background'\n"
      "$trigger = New-ScheduledTaskTrigger -AtLogOn -User $sid\n"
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
  EXPECT_EQ(WindowsTaskScript(kTask), want);
  // The script path is one argument after -File even though it holds a space.
  EXPECT_EQ(PowerShellArguments(R"(C:\Users\a b\.deskvigil\run\configure-task.ps1)"),
            (std::vector<std::string>{"-NoProfile",
                                      "-NonInteractive",
                                      "-ExecutionPolicy",
                                      "Bypass",
                                      "-File",
                                      R"(C:\Users\a b\.deskvigil\run\configure-task.ps1)"}));
}

TEST(WindowsStopTasksScript, ExportsStopsAndDisablesBothTasks) {
  // Both the main and the Proxy task are handled. A missing one is skipped and an existing one
  // saved. A running one is stopped and awaited up to 100 times 100 ms, about 10 s, and then the
  // task is disabled.
  const std::string want = std::string("\xEF\xBB\xBF") +
                           "$ErrorActionPreference='Stop'\n"
                           "$folder = 'C:\\Users\\O''Brien\\.deskvigil\\run'\n" +
                           std::string(kSaveFunction) +
                           "foreach ($name in @('DeskVigil-S-1-5-21-1-2-3-1001', "
                           "'DeskVigil Proxy-S-1-5-21-1-2-3-1001')) {\n"
                           "  if ($null -eq (Get-ScheduledTask -TaskName $name -ErrorAction SilentlyContinue)) "
                           "{ continue }\n"
                           "  Save-DeskVigilTask $name\n"
                           "  if ((Get-ScheduledTask -TaskName $name).State -eq 'Running') {\n"
                           "    Stop-ScheduledTask -TaskName $name\n"
                           "    $stopped = $false\n"
                           "    for ($i = 0; $i -lt 100; $i++) {\n"
                           "      if ((Get-ScheduledTask -TaskName $name).State -ne 'Running') "
                           "{ $stopped = $true; break }\n"
                           "      Start-Sleep -Milliseconds 100\n"
                           "    }\n"
                           "    if (-not $stopped) { throw 'DeskVigil did not stop' }\n"
                           "  }\n"
                           "  Disable-ScheduledTask -TaskName $name | Out-Null\n"
                           "}\n";
  EXPECT_EQ(WindowsStopTasksScript(kTask.sid, kTask.run_folder), want);
  using std::chrono::milliseconds;
  // With both tasks possibly waiting 10 s each, the timeout must exceed 20 s; the configure
  // script's start wait needs more than 5 s.
  EXPECT_GT(kStopTasksTimeout, 2 * 100 * milliseconds(100)) << "room for both tasks' waits";
  EXPECT_GT(kConfigureTaskTimeout, 50 * milliseconds(100)) << "room for the start wait";
}

TEST(WindowsScripts, EveryValueStaysInsideItsLiteral) {
  // Each of PowerShell's single quotes, its escape and variable characters, and
  // the Windows parser's quote and backslash.
  const std::string hostile = "C:\\Users\\O'Brien \xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9Aq\xE2\x80\x9B $(calc) `n \"x\\";
  const WindowsTask task = {.sid = "S-1-5-21-9",
                            .run_folder = hostile + "\\run",
                            .executable = hostile + "\\bin\\deskvigil.exe",
                            .config = hostile + "\\config.json",
                            .log = hostile + "\\daemon.log"};
  // The expected literals follow the order they appear: "Stop" from $ErrorActionPreference, the
  // folder, the task name and sid, and the two task-/.bak pairs of the save function. After those
  // come the program, its arguments, "Running" and the error text. A value that broke out of its
  // literal would split, shorten or shift this list.
  const std::vector<std::string> configure = {"Stop",
                                              task.run_folder,
                                              "DeskVigil-S-1-5-21-9",
                                              "S-1-5-21-9",
                                              "task-",
                                              ".bak",
                                              "task-",
                                              ".bak",
                                              task.executable,
                                              WindowsTaskArguments(task.config, task.log),
                                              "Running",
                                              "DeskVigil task did not start"};
  EXPECT_EQ(Literals(WindowsTaskScript(task)), configure);
  // Here the task names come after the save function, as they appear in the foreach list.
  const std::vector<std::string> stop = {"Stop",
                                         task.run_folder,
                                         "task-",
                                         ".bak",
                                         "task-",
                                         ".bak",
                                         "DeskVigil-S-1-5-21-9",
                                         "DeskVigil Proxy-S-1-5-21-9",
                                         "Running",
                                         "Running",
                                         "DeskVigil did not stop"};
  EXPECT_EQ(Literals(WindowsStopTasksScript(task.sid, task.run_folder)), stop);
}

}  // namespace
}  // namespace dv::install
