/*
 * Drives UserUnits, which runs systemctl --user and systemd-run, against the program at
 * DV_SYSTEMCTL_STANDIN, linked into a private bin directory placed first on PATH. Unit files live
 * under a temporary XDG_CONFIG_HOME. The fixture builds the directories, links and environment,
 * and its destructor shuts that program's supervisor down. The tests walk a unit through enable,
 * start, state, stop and disable, and run transient services. They check how failures are
 * classified: kNoUserManager when no manager answers or systemctl is missing, kUnitNotLoaded for
 * unknown units, kProgramTimedOut at each operation's bound, and plain errors quoting systemctl's
 * first line. Invalid names and transient specs must be refused before anything runs.
 */
#include "platform/userunit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Every test here talks to the stand-in systemctl of tools/systemctl, first on
// PATH, with a state folder of its own; no real service manager is asked.
namespace dv::platform {
namespace {

using namespace std::chrono_literals;
using dv::testing::WaitUntil;

// A valid user service name shared by most tests; the invalid-name test shows which forms are
// refused.
constexpr const char* kUnit = "dv-test.service";

using dv::testing::ScopedEnv;

// Whether the process is gone: reaped, or a zombie nobody has reaped yet.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  // Same reading as elsewhere: for "42 (sh) Z 1", paren + 2 is 'Z', a zombie. An unreadable file
  // means the process was reaped.
  return paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

std::string ReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The outcome of State without the state, beside the other operations.
Result<void> Outcome(const Result<UnitState>& state) {
  // Keeps only the error, so State can share a table of Result<void> calls with the other
  // operations.
  if (!state) return Fail(state.error());
  return {};
}

void Executable(const std::filesystem::path& path, std::string_view script) {
  dv::testing::Put(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class UserUnitsTest : public ::testing::Test {
 protected:
  UserUnitsTest() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(units_);
    std::filesystem::create_directories(state_);
    // Both command names lead to one program, so transient runs and unit commands see the same
    // state folder.
    std::filesystem::create_symlink(DV_SYSTEMCTL_STANDIN, bin_ / "systemctl");
    std::filesystem::create_symlink(DV_SYSTEMCTL_STANDIN, bin_ / "systemd-run");
    const char* path = ::getenv("PATH");
    // bin_ goes first on PATH so its links win over any installed systemctl. When PATH is unset, a
    // usual default follows.
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("DESKVIGIL_STANDIN_STATE", state_.string());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("DESKVIGIL_STANDIN_RESTART_SEC", "0.05");
    env_.Set("DESKVIGIL_STANDIN_STOP_TIMEOUT_SEC", "2");
    // Removed so that a value in the environment running the tests cannot carry into them.
    env_.Unset("DESKVIGIL_STANDIN_NO_MANAGER");
  }
  // The stand-in's supervisor, and whatever it started, goes with the test.
  ~UserUnitsTest() override {
    // The shutdown runs through RunProgramFor with a 65536-byte output bound and 30 s. A non-zero
    // status fails the test and prints systemctl's standard error.
    const auto down = RunProgramFor({(bin_ / "systemctl").string(), "--user", "standin-shutdown"}, {}, 1 << 16, 30s);
    EXPECT_TRUE(down && down->exit_status == 0) << (down ? down->err : down.error().message());
  }

  void WriteUnit(const std::string& name, const std::string& text) { dv::testing::Put(units_ / name, text); }

  dv::testing::TempDir dir_;
  const std::filesystem::path bin_ = dir_ / "bin";
  const std::filesystem::path state_ = dir_ / "state";
  // Matches the XDG_CONFIG_HOME set in the constructor; WriteUnit puts unit files here.
  const std::filesystem::path units_ = dir_ / "config" / "systemd" / "user";
  ScopedEnv env_;
};

TEST_F(UserUnitsTest, EnableStartStateStopDisable) {
  const auto pid_file = dir_ / "pid";
  // In a unit file $$ stands for a literal $, so $$$$ reaches sh as $$, the shell's own pid. exec
  // keeps that pid for sleep, so it must equal MainPID.
  WriteUnit(kUnit,
            fmt::format("[Service]\nExecStart=/bin/sh -c 'echo $$$$ > {}; exec sleep 300'\n"
                        "[Install]\nWantedBy=default.target\n",
                        pid_file.string()));
  const UserUnits units;
  ASSERT_TRUE(units.DaemonReload({}));
  ASSERT_TRUE(units.Enable(kUnit, {}));
  // WantedBy=default.target makes Enable create the link in default.target.wants.
  EXPECT_TRUE(std::filesystem::is_symlink(units_ / "default.target.wants" / kUnit));

  auto state = units.State(kUnit, {});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->load_state, "loaded");
  EXPECT_EQ(state->active_state, "inactive");
  EXPECT_EQ(state->sub_state, "dead");
  // A unit with no running main process reports main_pid 0.
  EXPECT_EQ(state->main_pid, 0);
  EXPECT_TRUE(state->enabled);

  ASSERT_TRUE(units.Start(kUnit, {}));
  ASSERT_TRUE(WaitUntil([&] { return !ReadLine(pid_file).empty(); }));
  const int pid = std::stoi(ReadLine(pid_file));
  state = units.State(kUnit, {});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->active_state, "active");
  EXPECT_EQ(state->sub_state, "running");
  EXPECT_EQ(state->main_pid, pid);
  EXPECT_TRUE(units.Start(kUnit, {}));  // a running unit stays as it is
  EXPECT_EQ(units.State(kUnit, {})->main_pid, pid);

  ASSERT_TRUE(units.Stop(kUnit, {}));
  EXPECT_TRUE(ProcessGone(pid));  // Stop returns once the daemon has ended
  state = units.State(kUnit, {});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->active_state, "inactive");
  EXPECT_EQ(state->main_pid, 0);
  EXPECT_TRUE(state->enabled);  // stopped, not disabled: the next login starts it

  ASSERT_TRUE(units.Disable(kUnit, {}));
  EXPECT_FALSE(units.State(kUnit, {})->enabled);
}

TEST_F(UserUnitsTest, UnitThatEndsAtOnce) {
  struct Case {
    const char* exec_start;
    const char* active_state;
    const char* sub_state;
  };
  // Exit 0 ends as inactive/dead. A non-zero exit, or a program that cannot run, ends as
  // failed/failed.
  const Case cases[] = {
      {"/bin/sh -c 'exit 0'", "inactive", "dead"},
      {"/bin/sh -c 'exit 3'", "failed", "failed"},
      {"/nonexistent/deskvigil daemon", "failed", "failed"},  // the start itself succeeds
  };
  const UserUnits units;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec_start);
    WriteUnit(kUnit, fmt::format("[Service]\nExecStart={}\n", c.exec_start));
    ASSERT_TRUE(units.DaemonReload({}));
    const auto started = units.Start(kUnit, {});
    ASSERT_TRUE(started) << started.error().message();
    // Starts as an error so that, if no answer ever came, the assertion prints "not asked" instead
    // of reading an empty value.
    Result<UnitState> state = Fail("not asked");
    // The state changes after Start returns, so it is polled; the last answer stays in state for
    // the checks below.
    EXPECT_TRUE(WaitUntil([&] {
      state = units.State(kUnit, {});
      return state && state->active_state == c.active_state;
    }));
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->active_state, c.active_state);
    EXPECT_EQ(state->sub_state, c.sub_state);
    EXPECT_EQ(state->main_pid, 0);
  }
}

TEST_F(UserUnitsTest, UnknownUnit) {
  const UserUnits units;
  // An unknown unit is not an error for State; it answers "not-found" and inactive.
  const auto state = units.State("dv-absent.service", {});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->load_state, "not-found");
  EXPECT_EQ(state->active_state, "inactive");
  EXPECT_FALSE(state->enabled);

  // The error carries the first line systemctl wrote, quoted.
  const auto started = units.Start("dv-absent.service", {});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().Is(kNoUserManager));
  EXPECT_TRUE(started.error().Is(kUnitNotLoaded));
  // Exit status 5 keeps the unit-not-loaded kind, and systemctl's line is quoted after the status.
  EXPECT_EQ(started.error().message(),
            "systemctl --user start dv-absent.service: exit status 5: "
            "\"Failed to start dv-absent.service: Unit dv-absent.service not found.\"");
}

TEST_F(UserUnitsTest, StateNamesTheProgram) {
  // (ExecStart=, the program the manager runs)
  const std::pair<std::string, std::string> cases[] = {
      {"/bin/sleep 300", "/bin/sleep"},
      {fmt::format("\"{}/a b;c/prog\" daemon", dir_.path().string()),
       fmt::format("{}/a b;c/prog", dir_.path().string())},
  };
  const UserUnits units;
  for (const auto& [exec_start, program] : cases) {
    SCOPED_TRACE(exec_start);
    WriteUnit(kUnit, fmt::format("[Service]\nExecStart={}\n", exec_start));
    ASSERT_TRUE(units.DaemonReload({}));
    const auto state = units.State(kUnit, {});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->exec_program, program);
  }
  const auto absent = units.State("dv-absent.service", {});
  ASSERT_TRUE(absent) << absent.error().message();
  // With no unit there is no program, so the field is empty.
  EXPECT_EQ(absent->exec_program, "");
}

// A program run by the manager as a unit of its own: its arguments arrive as
// given, it is no child of ours, and once it has ended the manager forgets it.
TEST_F(UserUnitsTest, TransientService) {
  const auto args_file = dir_ / "args";
  const auto pid_file = dir_ / "pid";
  const auto post_file = dir_ / "post";
  // The arguments "$HOME", "x$$y" and "--unit=z" must arrive unchanged, with no expansion and no
  // option parsing, as the args file check shows. So the script's $$ reaches sh as written and
  // names the shell, whose pid exec keeps.
  const TransientService service{
      .unit = "dv-once.service",
      .argv = {"/bin/sh",
               "-c",
               fmt::format(
                   "echo $$ > {}; printf '%s\\n' \"$@\" > {}; exec sleep 300", pid_file.string(), args_file.string()),
               "sh",
               "a b",
               "$HOME",
               "x$$y",
               "--unit=z"},
      .runtime_max = 300s,
      .stop_post = fmt::format("/bin/sh -c 'echo $$SERVICE_RESULT > {}'", post_file.string()),
  };
  const UserUnits units;
  const auto ran = units.RunTransient(service, {});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(WaitUntil([&] { return !ReadLine(pid_file).empty(); }));
  const int pid = std::stoi(ReadLine(pid_file));
  EXPECT_EQ(dv::testing::Slurp(args_file), "a b\n$HOME\nx$$y\n--unit=z\n");
  // A pid equal to its own session id leads its session.
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own, not ours
  auto state = units.State("dv-once.service", {});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->active_state, "active");
  EXPECT_EQ(state->main_pid, pid);
  EXPECT_EQ(state->exec_program, "/bin/sh");

  // A second unit of the same name is refused while the first one runs.
  EXPECT_FALSE(units.RunTransient(service, {}));

  ASSERT_TRUE(units.Stop("dv-once.service", {}));
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(ReadLine(post_file), "success");
  state = units.State("dv-once.service", {});
  ASSERT_TRUE(state) << state.error().message();
  // Once stopped, the transient unit is forgotten and loads as not-found.
  EXPECT_EQ(state->load_state, "not-found");
  // All three calls run while the array is built, in this order, before the loop checks them.
  const std::pair<const char*, Result<void>> gone[] = {
      {"stop", units.Stop("dv-once.service", {})},
      {"reset-failed", units.ResetFailed("dv-once.service", {})},
      {"start", units.Start("dv-once.service", {})},
  };
  for (const auto& [verb, got] : gone) {
    SCOPED_TRACE(verb);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kUnitNotLoaded)) << got.error().message();
  }
}

TEST_F(UserUnitsTest, TransientServiceRefusedBeforeAnythingRuns) {
  env_.Set("PATH", (dir_ / "nowhere").string());  // a run would fail as kNoUserManager
  const UserUnits units;
  // The five cases are an empty argv, a program without a path, a $ in the program path, a space
  // in the unit name, and a newline in stop_post. Since PATH leads nowhere, anything but
  // kNoUserManager shows the refusal came first.
  const TransientService cases[] = {
      {.unit = "dv-x.service", .argv = {}},
      {.unit = "dv-x.service", .argv = {"sleep", "1"}},
      {.unit = "dv-x.service", .argv = {"/opt/$APP/run"}},
      {.unit = "dv x.service", .argv = {"/bin/true"}},
      {.unit = "dv-x.service", .argv = {"/bin/true"}, .stop_post = "/bin/true\n/bin/false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit + " " + (c.argv.empty() ? "" : c.argv[0]));
    const auto got = units.RunTransient(c, {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(kNoUserManager)) << got.error().message();
  }
}

TEST_F(UserUnitsTest, NoManagerIsItsOwnError) {
  WriteUnit(kUnit, "[Service]\nExecStart=/bin/sleep 300\n[Install]\nWantedBy=default.target\n");
  // With this file in the state folder, every manager call below must fail as kNoUserManager.
  dv::testing::Put(state_ / "no-manager", "");
  const UserUnits units;
  // The vector's pairs are built, and every call made, before the loop. The expected message
  // repeats each command line, property list included.
  const std::vector<std::pair<const char*, Result<void>>> calls = {
      {"daemon-reload", units.DaemonReload({})},
      {"start dv-test.service", units.Start(kUnit, {})},
      {"stop dv-test.service", units.Stop(kUnit, {})},
      {"show dv-test.service --property=LoadState,ActiveState,SubState,MainPID,UnitFileState,ExecStart",
       Outcome(units.State(kUnit, {}))},
  };
  for (const auto& [command, got] : calls) {
    SCOPED_TRACE(command);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kNoUserManager)) << got.error().message();
    EXPECT_EQ(got.error().message(),
              fmt::format("systemctl --user {}: the systemd user manager is not running: "
                          "\"Failed to connect to bus: No such file or directory\"",
                          command));
  }
  // Enabling only writes files; it works without the manager.
  EXPECT_TRUE(units.Enable(kUnit, {}));
}

TEST_F(UserUnitsTest, SystemctlMissingMeansNoManager) {
  const auto empty = dir_ / "empty";
  std::filesystem::create_directories(empty);
  // An empty directory as PATH means systemctl cannot be found. Unlike the case above, even enable
  // fails, because it also runs systemctl.
  env_.Set("PATH", empty.string());
  const UserUnits units;
  const std::vector<std::pair<const char*, Result<void>>> calls = {
      {"daemon-reload", units.DaemonReload({})},
      {"enable", units.Enable(kUnit, {})},
      {"start", units.Start(kUnit, {})},
      {"show", Outcome(units.State(kUnit, {}))},
  };
  for (const auto& [verb, got] : calls) {
    SCOPED_TRACE(verb);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kNoUserManager)) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(": the systemd user manager is not running: systemctl is not on PATH"))
        << got.error().message();
  }
}

// Other systemctl programs first on PATH, for answers the stand-in never gives.
TEST_F(UserUnitsTest, WhatSystemctlSaidReachesTheError) {
  struct Case {
    const char* script;
    bool no_manager;
    const char* message;
  };
  // A bus-connection failure counts as no manager. Leading blank lines are skipped and only the
  // first line with text is quoted, with quotes and backslashes escaped and control and non-ASCII
  // bytes as \x escapes. With nothing on standard error the message ends at the status, and a
  // signal is named instead of a status.
  const Case cases[] = {
      {"echo 'Failed to connect to bus: No medium found' >&2; exit 1",
       true,
       "systemctl --user start dv-test.service: the systemd user manager is not running: "
       "\"Failed to connect to bus: No medium found\""},
      {"printf '\\n  \\nFailed: \\033[1mbold\\033[0m \"q\" \\\\ \\303\\251\\nsecond line\\n' >&2; exit 4",
       false,
       "systemctl --user start dv-test.service: exit status 4: "
       "\"Failed: \\x1b[1mbold\\x1b[0m \\\"q\\\" \\\\ \\xc3\\xa9\""},
      {"exit 1", false, "systemctl --user start dv-test.service: exit status 1"},
      {"kill -KILL $$", false, "systemctl --user start dv-test.service: signal: Killed"},
  };
  const auto fakes = dir_ / "fakes";
  std::filesystem::create_directories(fakes);
  // fakes comes before bin_, so each case's script answers instead of the linked program.
  env_.Set("PATH", fakes.string() + ":" + ::getenv("PATH"));
  const UserUnits units;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Executable(fakes / "systemctl", fmt::format("#!/bin/sh\n{}\n", c.script));
    const auto got = units.Start(kUnit, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Is(kNoUserManager), c.no_manager);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // An answer to show without the expected properties is a plain error that quotes what came back.
  Executable(fakes / "systemctl", "#!/bin/sh\necho nonsense\n");
  const auto state = units.State(kUnit, {});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(),
            "systemctl --user show dv-test.service: no ActiveState or MainPID in its answer \"nonsense\"");
}

// A systemctl that never answers is killed at the bound of its operation.
TEST_F(UserUnitsTest, HungSystemctlIsKilledAtTheBound) {
  struct Case {
    const char* verb;
    UserUnitBounds bounds;  // the operation's own bound short, the others long
    std::function<Result<void>(const UserUnits&)> call;
  };
  const Case cases[] = {
      {"stop", {.stop = 200ms, .start = 20s, .other = 20s}, [](const UserUnits& u) { return u.Stop(kUnit, {}); }},
      {"start", {.stop = 20s, .start = 200ms, .other = 20s}, [](const UserUnits& u) { return u.Start(kUnit, {}); }},
      {"show",
       {.stop = 20s, .start = 20s, .other = 200ms},
       [](const UserUnits& u) { return Outcome(u.State(kUnit, {})); }},
      {"daemon-reload",
       {.stop = 20s, .start = 20s, .other = 200ms},
       [](const UserUnits& u) { return u.DaemonReload({}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // The verb written here is the one expected to hang. Its bound alone is 200 ms: show and
    // daemon-reload use .other.
    dv::testing::Put(state_ / "hang", std::string(c.verb) + "\n");
    const auto began = std::chrono::steady_clock::now();
    const auto got = c.call(UserUnits(c.bounds));
    // Under 5 s shows that the 200 ms bound, not a 20 s one, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kProgramTimedOut)) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(": did not finish within 200 ms")) << got.error().message();
  }
}

TEST_F(UserUnitsTest, InvalidUnitNamesRunNothing) {
  env_.Set("PATH", (dir_ / "nowhere").string());  // a run would fail as kNoUserManager
  const UserUnits units;
  for (const char* name :
       {"", "dv-test", ".service", "-dv.service", "dv test.service", "dv/x.service", "dv.service\n", "dv.target"}) {
    SCOPED_TRACE(name);
    const auto got = units.Start(name, {});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Is(kNoUserManager));
    EXPECT_TRUE(got.error().message().starts_with("invalid unit name \"")) << got.error().message();
  }
}

}  // namespace
}  // namespace dv::platform
