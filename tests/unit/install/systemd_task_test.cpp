/*
 * Drives SystemdLoginTask's Check, Stop, Configure and Resume against a systemctl linked into a
 * private bin folder. It then inspects the unit files, backups, folder modes and unit state they
 * leave. The fixture gives every test its own temporary tree and environment: PATH puts that bin
 * folder first, HOME and XDG_CONFIG_HOME point into the tree, and the state folder is passed
 * through DESKVIGIL_STANDIN_STATE. Each test's destructor shuts that systemctl's processes down
 * before the environment is restored.
 */
#include "install/systemd_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "install/layout.h"
#include "install/systemd_unit.h"
#include "platform/run.h"
#include "platform/userunit.h"
#include "support/captured_output.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// The login task against the stand-in systemctl of tools/systemctl, first on
// PATH with a state folder of its own; no real service manager is asked. The
// programs the unit starts are small shell scripts.
namespace dv::install::systemd_task_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dv::testing::Put;
using dv::testing::Slurp;

using Output = dv::testing::CapturedOutput;

// Treats a process as ended when /proc holds no stat file for it or its state letter is Z, since
// an ended child not yet reaped still has an entry. The letter sits two characters after the last
// ')', found with rfind because the command name in parentheses may itself hold one: for "1234
// (sleep) Z 1" the paren is at 11 and the letter at 13.
bool ProcessGone(int pid) {
  std::FILE* stat = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (stat == nullptr) return true;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
  std::fclose(stat);
  const std::string text(buf, n);
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

fs::perms Mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// Compared before and after a second Configure to show that the unit file was not replaced.
ino_t Inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

class SystemdTaskTest : public ::testing::Test {
 protected:
  // The link makes systemctl in bin_ run the program named by DV_SYSTEMCTL_STANDIN; with bin_
  // first on PATH, every systemctl the code under test runs is that one, and /usr/bin:/bin is used
  // when PATH was unset.
  SystemdTaskTest() {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    fs::create_directories(home_);
    fs::create_symlink(DV_SYSTEMCTL_STANDIN, bin_ / "systemctl");
    const char* path = ::getenv("PATH");
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("DESKVIGIL_STANDIN_STATE", state_.string());
    env_.Set("HOME", home_.string());
    env_.Set("XDG_CONFIG_HOME", config_.string());
    env_.Set("DESKVIGIL_STANDIN_STOP_TIMEOUT_SEC", "2");
    // The unit's own RestartSec=60: a daemon that fails waits to be restarted.
    env_.Unset("DESKVIGIL_STANDIN_RESTART_SEC");
    env_.Unset("DESKVIGIL_STANDIN_NO_MANAGER");
  }
  // The body runs before env_ is destroyed, so the shutdown still sees this test's state folder;
  // the full path to bin_/systemctl is used because one test points PATH at an empty folder.
  // Output is capped at 1 << 16 bytes and the run at 30 seconds.
  ~SystemdTaskTest() override {
    const auto down =
        platform::RunProgramFor({(bin_ / "systemctl").string(), "--user", "standin-shutdown"}, {}, 1 << 16, 30s);
    EXPECT_TRUE(down && down->exit_status == 0) << (down ? down->err : down.error().message());
  }

  // Writes an sh script with mode 0700 so it can be run; calling it again with the same name
  // overwrites the earlier script, which the failing-daemon cases rely on.
  fs::path Program(const std::string& name, const std::string& script) {
    const fs::path path = dir_ / "programs" / name;
    fs::create_directories(path.parent_path());
    Put(path, "#!/bin/sh\n" + script + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Settle is 500 ms, polled every 50 ms: the daemon that sleeps 0.2 s and exits ends inside that
  // window and must be caught.
  SystemdTaskOptions Options() const { return {.xdg_config_home = config_.string(), .settle = 500ms, .poll = 50ms}; }

  platform::UnitState State() const {
    auto state = platform::UserUnits().State(kUserUnitName, {});
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : platform::UnitState{};
  }

  dv::testing::TempDir dir_;
  const fs::path bin_ = dir_ / "bin";
  const fs::path state_ = dir_ / "state";
  const fs::path home_ = dir_ / "home";
  const fs::path config_ = dir_ / "config";
  const fs::path units_ = config_ / "systemd" / "user";
  const fs::path unit_ = units_ / "deskvigil.service";
  dv::testing::ScopedEnv env_;
};

TEST_F(SystemdTaskTest, ConfigureKeepsACopyOfTheUnitItChangesOutsideTheUsersFolder) {
  fs::create_directories(units_);
  // The folder is 0755 and the old unit 0620 (group-writable), so the test can see that only the
  // unit's mode is tightened.
  fs::permissions(units_,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
  const std::string earlier = "[Service]\nExecStart=/bin/false\n";
  Put(unit_, earlier);
  fs::permissions(unit_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  Put(units_ / "other.service", "[Service]\nExecStart=/bin/true\n");
  const fs::path daemon = Program("daemon", "exec sleep 300");

  SystemdLoginTask task(Options());
  ASSERT_TRUE(task.Check(home_, daemon));
  ASSERT_TRUE(task.Stop(home_));
  Output out;
  const auto configured = task.Configure(home_, daemon, out.get());
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(out.text(), "用户登录自启动已启用：deskvigil.service\n日志：" + LogPath(home_).string() + "\n");

  EXPECT_EQ(Slurp(unit_), UserUnitText(daemon, DaemonArguments(ConfigPath(home_), LogPath(home_))));
  EXPECT_EQ(Mode(unit_), fs::perms::owner_read | fs::perms::owner_write) << "not writable by others";
  EXPECT_EQ(Mode(units_),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec)
      << "the user's folder keeps its modes";
  // default.target.wants is the folder that enabling the unit creates; any other extra name would
  // be a stray backup or temporary file.
  EXPECT_EQ(Names(units_), (std::set<std::string>{"default.target.wants", "deskvigil.service", "other.service"}))
      << "no backup or temporary file in the user's folder";
  // The previous unit is saved under RunFolder as the single task-*.bak file, with the old text
  // and mode 0600, and that folder is 0700.
  const auto kept = Names(RunFolder(home_));
  ASSERT_EQ(kept.size(), 1u);
  const fs::path copy = RunFolder(home_) / *kept.begin();
  EXPECT_TRUE(copy.filename().string().starts_with("task-") && copy.extension() == ".bak") << copy;
  EXPECT_EQ(Slurp(copy), earlier);
  EXPECT_EQ(Mode(copy), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(RunFolder(home_)), fs::perms::owner_all);

  const auto running = State();
  EXPECT_EQ(running.active_state, "active");
  EXPECT_EQ(running.sub_state, "running");
  EXPECT_TRUE(running.enabled);
  ASSERT_GT(running.main_pid, 0);

  // The same unit again: neither written nor copied.
  const auto inode = Inode(unit_);
  ASSERT_TRUE(task.Stop(home_));
  EXPECT_TRUE(ProcessGone(running.main_pid)) << "Stop returns once the daemon has ended";
  ASSERT_TRUE(task.Configure(home_, daemon, out.get()));
  // The second Configure finds the unit text it would write already in place, so the inode and the
  // single backup stay, yet a new main pid shows the daemon was started again.
  EXPECT_EQ(Inode(unit_), inode);
  EXPECT_EQ(Names(RunFolder(home_)).size(), 1u);
  EXPECT_NE(State().main_pid, running.main_pid);
}

// Resume yields true only when it started a unit that the same task object's Stop had stopped. A
// task that never stopped anything gets false; after a Stop, the first Resume starts a new process
// and a second gets false.
TEST_F(SystemdTaskTest, ResumeStartsOnlyWhatStopStoppedAndNothingStartedSince) {
  const fs::path daemon = Program("daemon", "exec sleep 300");
  Output out;
  {
    SystemdLoginTask first(Options());
    ASSERT_TRUE(first.Configure(home_, daemon, out.get()));
    auto resumed = first.Resume();
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(*resumed) << "nothing was stopped";
  }
  const int before = State().main_pid;
  SystemdLoginTask task(Options());
  ASSERT_TRUE(task.Stop(home_));
  EXPECT_EQ(State().main_pid, 0);
  auto resumed = task.Resume();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(*resumed);
  const auto after = State();
  EXPECT_EQ(after.active_state, "active");
  EXPECT_NE(after.main_pid, before);
  resumed = task.Resume();
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(*resumed) << "only once";

  SystemdLoginTask stopped(Options());
  ASSERT_TRUE(stopped.Stop(home_));
  const auto failed = stopped.Configure(home_, Program("gone", "exit 1"), out.get());
  ASSERT_FALSE(failed);
  resumed = stopped.Resume();
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(*resumed) << "the new daemon's start was tried: the old one is not started after it";
}

// A start that succeeded is not enough: the daemon must keep running, with the
// same process, for the settle time.
TEST_F(SystemdTaskTest, ADaemonThatEndsIsNotReportedAsStarted) {
  struct Case {
    std::string name;
    std::string script;
    std::string want;  // the start of the message
  };
  // Messages are compared by prefix only: the first and third must go on with ActiveState= right
  // after the unit name, while for the second only the unit name is fixed.
  const Case cases[] = {
      {"exits at once", "exit 1", "DeskVigil task did not start: deskvigil.service ActiveState="},
      {"exits within the settle time", "sleep 0.2; exit 3", "DeskVigil task did not start: deskvigil.service "},
      {"is stopped by a signal", "kill -KILL $$", "DeskVigil task did not start: deskvigil.service ActiveState="},
  };
  // Each case reuses the name "daemon", so Program replaces the script; every failure must name
  // the log file and print nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemdLoginTask task(Options());
    Output out;
    const auto got = task.Configure(home_, Program("daemon", c.script), out.get());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    EXPECT_NE(got.error().message().find(LogPath(home_).string()), std::string::npos) << got.error().message();
    EXPECT_EQ(out.text(), "");
  }
  // A program that cannot be run fails the start itself.
  SystemdLoginTask task(Options());
  Output out;
  const auto got = task.Configure(home_, dir_ / "programs" / "missing", out.get());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("systemctl --user start deskvigil.service: exit status "))
      << got.error().message();
}

// With no reachable manager Configure still writes the unit and its default.target.wants link,
// then fails with an error that Is kNoUserManager.
TEST_F(SystemdTaskTest, WithoutAManagerTheUnitIsWrittenAndEnabledAndTheErrorSaysSo) {
  const fs::path daemon = Program("daemon", "exec sleep 300");
  const fs::path link = units_ / "default.target.wants" / "deskvigil.service";
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  // The first setup creates a no-manager file in the state folder; the second leaves PATH naming
  // only an empty folder, so systemctl cannot be found.
  const Case cases[] = {
      {"the manager cannot be reached",
       [&] { Put(state_ / "no-manager", ""); },
       "systemctl --user daemon-reload: the systemd user manager is not running: "
       "\"Failed to connect to bus: No such file or directory\""},
      {"systemctl is missing",
       [&] { env_.Set("PATH", empty.string()); },
       "systemctl --user daemon-reload: the systemd user manager is not running: systemctl is not on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the configuration folder makes every case write the unit and link afresh; the
    // second case's PATH change stays until env_ restores it.
    fs::remove_all(config_);
    c.setup();
    SystemdLoginTask task(Options());
    ASSERT_TRUE(task.Stop(home_)) << "nothing runs without a manager";
    Output out;
    const auto got = task.Configure(home_, daemon, out.get());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(platform::kNoUserManager));
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(Slurp(unit_), UserUnitText(daemon, DaemonArguments(ConfigPath(home_), LogPath(home_))));
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::canonical(link), fs::canonical(unit_));
    EXPECT_EQ(out.text(), "");
  }
}

// The task writes its unit under a folder other than the XDG_CONFIG_HOME the environment gives, so
// the manager reports LoadState=not-found and the error names both the unit and the folder; no
// daemon is left running.
TEST_F(SystemdTaskTest, AManagerThatReadsAnotherFolderIsAClearError) {
  SystemdTaskOptions options = Options();
  options.xdg_config_home = (dir_ / "elsewhere").string();
  SystemdLoginTask task(options);
  Output out;
  const auto got = task.Configure(home_, Program("daemon", "exec sleep 300"), out.get());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            fmt::format("the systemd user manager did not load \"{0}/systemd/user/deskvigil.service\" "
                        "(LoadState=not-found): does it read units from \"{0}/systemd/user\"?",
                        (dir_ / "elsewhere").string()));
  EXPECT_EQ(State().main_pid, 0);
}

// A unit path that is a folder and a program path with an apostrophe are both refused; a path with
// a space passes, and the program file need not exist for Check to accept it.
TEST_F(SystemdTaskTest, CheckRefusesBeforeAnythingChanges) {
  fs::create_directories(unit_);
  SystemdLoginTask task(Options());
  const auto folder = task.Check(home_, Program("daemon", "exec sleep 300"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), fmt::format("login task unit must be a regular file: \"{}\"", unit_.string()));
  fs::remove(unit_);
  const auto quoted = task.Check(home_, dir_ / "o'b" / "deskvigil");
  ASSERT_FALSE(quoted);
  EXPECT_TRUE(quoted.error().message().starts_with("systemd cannot start a program whose path holds a quote"));
  EXPECT_TRUE(task.Check(home_, dir_ / "a b" / "deskvigil"));
  EXPECT_FALSE(fs::exists(state_ / "supervisor.pid")) << "no systemctl was run";
}

}  // namespace
}  // namespace dv::install::systemd_task_test
