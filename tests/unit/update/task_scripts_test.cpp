/*
 * Checks, as text only, the PowerShell scripts that drive the Windows login and updater tasks, and
 * parses what those scripts answer. SplitWindows reads command lines back by the Windows splitting
 * rules, so core::WindowsArgument can be tested by round trip rather than by its escaped form
 * alone. LiteralAfter pulls the single-quoted values out of a generated script, so the tests
 * compare real values such as paths, task names and the SID instead of their quoting. The last two
 * tests feed ParseQuery JSON answers and CheckManaged task answers, covering accepted, malformed
 * and mismatched cases.
 */
#include "update/task_scripts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/windows_text.h"

// The Windows scripts are checked as text: no PowerShell runs here. The
// arguments are read back with the Windows command-line rules, written out
// below independently of core::WindowsArgument.
namespace dv::update::task_scripts_test {
namespace {

using namespace task_scripts;

constexpr std::string_view kSID = "S-1-5-21-1004336348-1177238915-682003330-512";
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

// A command line split as the C runtime and CommandLineToArgvW split it: blanks
// separate arguments outside quotes; 2n backslashes before a quote give n and
// the quote opens or closes; 2n + 1 give n and a literal quote; other
// backslashes are themselves; "" inside quotes is a literal quote.
std::vector<std::string> SplitWindows(std::string_view line) {
  std::vector<std::string> args;
  std::string arg;
  // quoted says whether we are inside double quotes; open says an argument has begun even if it is
  // still empty, so a bare "" yields one empty argument instead of none.
  bool quoted = false;
  bool open = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      const bool quote_follows = i < line.size() && line[i] == '"';
      arg.append(quote_follows ? n / 2 : n, '\\');
      if (quote_follows && n % 2 == 1) arg += '"', ++i;
      // Any backslash run starts an argument, even when it adds nothing to it.
      open = true;
    } else if (c == '"') {
      // A doubled quote inside quotes adds one literal quote and leaves quoting on.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        arg += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
      open = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      // Blanks end an argument only if one is open, so a run of blanks adds nothing. The string is
      // cleared after the move because a moved-from string has no guaranteed contents.
      if (open) args.push_back(std::move(arg)), arg.clear();
      open = false;
      ++i;
    } else {
      arg += c;
      open = true;
      ++i;
    }
  }
  // The last argument has no blank after it to end it.
  if (open) args.push_back(arg);
  return args;
}

// The value of the single-quoted PowerShell literal that follows `after` in
// `script` ('' inside stands for one quote); nullopt when there is none.
std::optional<std::string> LiteralAfter(std::string_view script, std::string_view after) {
  const auto at = script.find(after);
  // Only the first occurrence of `after` is used, and the quote must follow it directly.
  if (at == std::string_view::npos || script.substr(at + after.size(), 1) != "'") return std::nullopt;
  std::string value;
  for (std::size_t i = at + after.size() + 1; i < script.size(); ++i) {
    if (script[i] != '\'') {
      value += script[i];
    } else if (i + 1 < script.size() && script[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else {
      return value;
    }
  }
  // A literal that is never closed counts as no literal.
  return std::nullopt;
}

TEST(TaskScripts, WindowsArgSurvivesTheWindowsSplit) {
  // (text, quoted)
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a b\tc", "\"a b\tc\""},
      {R"(C:\Users\Ann Lee\)", R"("C:\Users\Ann Lee\\")"},
      {R"(C:\Users\Ann\\)", R"("C:\Users\Ann\\\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\\b\c)", R"("a\\b\c")"},
      {R"(")", R"("\"")"},
      {R"(\\server\share)", R"("\\server\share")"},
      {"O'Brien", R"("O'Brien")"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::WindowsArgument(text), quoted);
    // Surrounding the argument with "prog" and "next" catches quoting that leaks across its edges.
    // For example, `C:\Users\Ann Lee\` is quoted with its trailing backslash doubled; the split
    // sees two backslashes before the closing quote, keeps one, and the quote still ends the
    // argument.
    EXPECT_EQ(SplitWindows("prog " + core::WindowsArgument(text) + " next"),
              (std::vector<std::string>{"prog", std::string(text), "next"}));
  }
}

TEST(TaskScripts, LiteralsAndNames) {
  const std::pair<std::string_view, std::string_view> literals[] = {
      {"", "''"}, {"plain", "'plain'"}, {"it's", "'it''s'"}, {"''", "''''''"}, {"$env:X `n", "'$env:X `n'"}};
  // Only the single quote is doubled. `$` and the backtick stay as they are, because PowerShell
  // does not expand single-quoted literals.
  for (const auto& [text, literal] : literals) EXPECT_EQ(core::QuotePowerShell(text), literal) << text;
  EXPECT_EQ(LoginTaskName(kSID), "DeskVigil-S-1-5-21-1004336348-1177238915-682003330-512");
  EXPECT_EQ(UpdaterTaskName(kSID, kID),
            "DeskVigil-Update-S-1-5-21-1004336348-1177238915-682003330-512-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ScriptFile("Start-Sleep 1"), "$ErrorActionPreference='Stop'\nStart-Sleep 1\n");
  EXPECT_EQ(core::PowerShellArguments(R"(C:\Users\Ann\.deskvigil\updates\task-1.ps1)"),
            (std::vector<std::string>{"-NoProfile",
                                      "-NonInteractive",
                                      "-ExecutionPolicy",
                                      "Bypass",
                                      "-File",
                                      R"(C:\Users\Ann\.deskvigil\updates\task-1.ps1)"}));
}

TEST(TaskScripts, LaunchHandsTheHomeOverAsOneArgument) {
  const std::string_view homes[] = {
      R"(C:\Users\Ann Lee)", R"(C:\Users\Ann Lee\)", R"(C:\Users\O'Brien\\)", R"(D:\a "quoted" home)"};
  for (const auto home : homes) {
    SCOPED_TRACE(home);
    const std::string updater = std::string(home) + R"(\.deskvigil\updates\)" + std::string(kID) + R"(\updater.exe)";
    const std::string script = LaunchBody(kSID, home, updater, kID);
    EXPECT_EQ(LiteralAfter(script, "New-ScheduledTaskAction -Execute "), updater);
    // The argument string is a PowerShell literal that holds a Windows command line, so it is
    // unquoted first and then split; the home must come back as exactly one argument.
    const auto arguments = LiteralAfter(script, " -Argument ");
    ASSERT_TRUE(arguments);
    EXPECT_EQ(SplitWindows("updater.exe " + *arguments),
              (std::vector<std::string>{
                  "updater.exe", "update-apply", "--home", std::string(home), "--id", std::string(kID)}));
    EXPECT_EQ(LiteralAfter(script, "New-ScheduledTaskPrincipal -UserId "), kSID);
    EXPECT_NE(script.find("-LogonType Interactive -RunLevel Limited"), std::string::npos);
    EXPECT_NE(script.find("-ExecutionTimeLimit (New-TimeSpan -Minutes 5) -AllowStartIfOnBatteries "
                          "-DontStopIfGoingOnBatteries"),
              std::string::npos);
    EXPECT_EQ(LiteralAfter(script, "Register-ScheduledTask -TaskName "), UpdaterTaskName(kSID, kID));
    EXPECT_EQ(LiteralAfter(script, "Start-ScheduledTask -TaskName "), UpdaterTaskName(kSID, kID));
    // The task has to be registered before it can be started.
    EXPECT_LT(script.find("Register-ScheduledTask"), script.find("Start-ScheduledTask"));
  }
}

TEST(TaskScripts, TaskScriptsNameTheirTasksAndTarget) {
  const std::string target = R"(C:\Users\O'Brien\.deskvigil\bin\deskvigil.exe)";
  const std::string login = LoginTaskName(kSID);
  const std::string query = QueryBody(kSID, target);
  EXPECT_EQ(LiteralAfter(query, "Get-ScheduledTask -TaskName "), login);
  EXPECT_EQ(LiteralAfter(query, "$_.ExecutablePath -eq "), target);
  // Only the presence of these pieces is checked: a whole-word daemon match, the process query,
  // the running-state test, the ambiguity error and compact JSON output.
  EXPECT_NE(query.find("-match '\\bdaemon\\b'"), std::string::npos);
  EXPECT_NE(query.find("Win32_Process"), std::string::npos);
  EXPECT_NE(query.find("if ($task.State -eq 'Running')"), std::string::npos);
  EXPECT_NE(query.find("throw 'Cannot identify task daemon'"), std::string::npos);
  EXPECT_NE(query.find("ConvertTo-Json -Compress"), std::string::npos);
  // $pid is PowerShell's own (read-only) variable: the script must not assign it.
  EXPECT_EQ(query.find("$pid ="), std::string::npos);

  const std::string stop = StopBody(kSID, target);
  EXPECT_EQ(LiteralAfter(stop, "Stop-ScheduledTask -TaskName "), login);
  EXPECT_EQ(LiteralAfter(stop, "$_.ExecutablePath -eq "), target);
  // Stop keeps waiting for daemons through up to 150 tries spaced 100 ms apart, and it must stop
  // the task before it starts waiting.
  EXPECT_NE(stop.find("$try -le 150"), std::string::npos);
  EXPECT_NE(stop.find("Start-Sleep -Milliseconds 100"), std::string::npos);
  EXPECT_NE(stop.find("throw 'Daemon did not stop'"), std::string::npos);
  EXPECT_LT(stop.find("Stop-ScheduledTask"), stop.find("Get-Daemons)"));

  // StartBody is exactly one command with no extra text.
  EXPECT_EQ(StartBody(kSID), "Start-ScheduledTask -TaskName '" + login + "'");

  const std::string cleanup = CleanupBody(kSID, kID);
  EXPECT_EQ(LiteralAfter(cleanup, "Get-ScheduledTask -TaskName "), UpdaterTaskName(kSID, kID));
  // Cleanup must not fail when the updater task is already gone, and it unregisters without asking
  // for confirmation.
  EXPECT_NE(cleanup.find("-ErrorAction SilentlyContinue"), std::string::npos);
  EXPECT_EQ(LiteralAfter(cleanup, "Unregister-ScheduledTask -TaskName "), UpdaterTaskName(kSID, kID));
  EXPECT_NE(cleanup.find("-Confirm:$false"), std::string::npos);
}

TEST(TaskScripts, QueryAnswers) {
  struct Case {
    std::string_view output;
    bool ok;
    std::string_view execute;
    std::int64_t pid;
  };
  // A trailing CRLF, an empty execute and a pid of 0 are all accepted. Null, arrays, missing
  // fields, wrong types, and negative, string or fractional pids are all rejected.
  const Case cases[] = {
      {R"({"execute":"C:\\Users\\Ann\\.deskvigil\\bin\\deskvigil.exe","pid":4242})",
       true,
       R"(C:\Users\Ann\.deskvigil\bin\deskvigil.exe)",
       4242},
      {"{\"execute\":\"\",\"pid\":0}\r\n", true, "", 0},
      {"", false, "", 0},
      {"null", false, "", 0},
      {R"(["x",1])", false, "", 0},
      {R"({"pid":1})", false, "", 0},
      {R"({"execute":1,"pid":1})", false, "", 0},
      {R"({"execute":"x","pid":-1})", false, "", 0},
      {R"({"execute":"x","pid":"1"})", false, "", 0},
      {R"({"execute":"x","pid":1.5})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto answer = ParseQuery(c.output);
    // On a mismatch, the parse error is printed alongside.
    ASSERT_EQ(answer.has_value(), c.ok) << (answer ? "" : answer.error().message());
    if (!c.ok) {
      // Every rejection shares this message prefix, whatever the cause.
      EXPECT_TRUE(answer.error().message().starts_with("invalid task query answer")) << answer.error().message();
      continue;
    }
    EXPECT_EQ(answer->execute, c.execute);
    EXPECT_EQ(answer->pid, c.pid);
  }
}

TEST(TaskScripts, ManagedOnlyForTheTasksDaemonOfTheTarget) {
  const std::string_view target = R"(C:\Users\Ann\.deskvigil\bin\deskvigil.exe)";
  struct Case {
    TaskQuery answer;
    std::int64_t pid;
    bool managed;
  };
  const Case cases[] = {
      {{.execute = std::string(target), .pid = 42}, 42, true},
      {{.execute = R"(c:\users\ann\.DESKVIGIL\bin\DeskVigil.EXE)", .pid = 42}, 42, true},  // letter case
      {{.execute = std::string(target), .pid = 42}, 43, false},
      {{.execute = std::string(target), .pid = 0}, 0, false},
      {{.execute = R"(C:\Users\Ann\Downloads\deskvigil.exe)", .pid = 42}, 42, false},
      {{.execute = std::string(target) + " ", .pid = 42}, 42, false},
      {{.execute = "", .pid = 42}, 42, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.execute);
    const auto managed = CheckManaged(c.answer, target, c.pid);
    EXPECT_EQ(managed.has_value(), c.managed);
    if (!managed) {
      EXPECT_EQ(managed.error().message(), "daemon is not managed by its installed login task");
    }
  }
}

}  // namespace
}  // namespace dv::update::task_scripts_test
