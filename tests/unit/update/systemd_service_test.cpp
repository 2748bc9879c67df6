#include "update/systemd_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/process.h"
#include "platform/run.h"
#include "platform/userunit.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/files.h"

// The login unit and the updater's unit against the stand-in systemctl and
// systemd-run of tools/systemctl, first on PATH with a state folder of their
// own; no real service manager is asked. The installed executable is a copy of
// the shell, so that its processes are processes of that file, and the unit
// runs it as `deskvigil -c LOOP daemon`.
namespace dv::update::systemd_service_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dv::testing::Put;
using dv::testing::Slurp;
using dv::testing::WaitUntil;

constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNotManaged = "daemon is not managed by its installed login task";
// What the fake daemon runs: it lives until it is signalled.
constexpr std::string_view kLoop = "while :; do sleep 1; done";

std::string Line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Gone(std::int64_t pid) { return !platform::ReadProcess(pid); }

class SystemdServiceTest : public ::testing::Test {
 protected:
  SystemdServiceTest() {
    for (const auto& d : {bin_, state_, units_, target_.parent_path()}) fs::create_directories(d);
    for (const char* tool : {"systemctl", "systemd-run"}) fs::create_symlink(DV_SYSTEMCTL_STANDIN, bin_ / tool);
    fs::copy_file("/bin/sh", target_);
    fs::permissions(target_, fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("DESKVIGIL_STANDIN_STATE", state_.string());
    env_.Set("HOME", home_.string());
    env_.Set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.Set("DESKVIGIL_STANDIN_STOP_TIMEOUT_SEC", "2");
    env_.Unset("DESKVIGIL_STANDIN_RESTART_SEC");
    env_.Unset("DESKVIGIL_STANDIN_NO_MANAGER");
    WriteUnit("deskvigil.service", fmt::format("\"{}\" -c \"{}\" daemon", target_.string(), kLoop));
  }
  // The stand-in's supervisor, and whatever it started, goes with the test.
  ~SystemdServiceTest() override {
    const auto down =
        platform::RunProgramFor({(bin_ / "systemctl").string(), "--user", "standin-shutdown"}, {}, 1 << 16, 30s);
    EXPECT_TRUE(down && down->exit_status == 0) << (down ? down->err : down.error().message());
  }

  void WriteUnit(const std::string& name, const std::string& exec_start) {
    Put(units_ / name, fmt::format("[Service]\nType=exec\nExecStart={}\n", exec_start));
    ASSERT_TRUE(units_control_.DaemonReload({}));
  }
  // Another unit that runs a daemon of the installed executable.
  void StartStray(const std::string& loop = std::string(kLoop)) {
    WriteUnit("stray.service", fmt::format("\"{}\" -c \"{}\" daemon", target_.string(), loop));
    ASSERT_TRUE(units_control_.Start("stray.service", {}));
  }
  std::int64_t MainPID(std::string_view unit = kLoginUnit) {
    const auto state = units_control_.State(unit, {});
    EXPECT_TRUE(state) << state.error().message();
    return state ? state->main_pid : 0;
  }
  // The updater: records its arguments and process id, then waits for "go".
  fs::path WriteUpdater() {
    const fs::path updater = Transaction(UpdateFolder(home_), kID).updater;
    fs::create_directories(updater.parent_path());
    Put(updater,
        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/updater.args'\necho $$ > '{0}/updater.pid'\n"
                    "while [ ! -e '{0}/go' ]; do sleep 0.05; done\n",
                    dir_.path().string()));
    fs::permissions(updater, fs::perms::owner_all);
    return updater;
  }

  dv::testing::TempDir dir_;
  const fs::path bin_ = dir_ / "bin";
  const fs::path state_ = dir_ / "state";
  const fs::path units_ = dir_ / "config" / "systemd" / "user";
  const fs::path home_ = dir_ / "home with blanks";
  const fs::path target_ = InstalledPath(home_);
  dv::testing::ScopedEnv env_;
  const platform::UserUnits units_control_;
};

TEST_F(SystemdServiceTest, StoppedUnitRunsNoDaemon) {
  SystemdService service(home_, target_);
  EXPECT_EQ(service.Running({}), 0);
  auto managed = service.Managed({}, ::getpid());
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), kNotManaged);
  // A daemon of the installed executable outside the unit changes nothing.
  StartStray();
  EXPECT_EQ(service.Running({}), 0);
  managed = service.Managed({}, MainPID("stray.service"));
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), kNotManaged);
}

TEST_F(SystemdServiceTest, StartManagedStop) {
  SystemdService service(home_, target_);
  ASSERT_TRUE(service.Start({}));
  const auto pid = service.Running({});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_GT(*pid, 0);
  EXPECT_EQ(*pid, MainPID());
  EXPECT_TRUE(service.Managed({}, *pid));
  for (const std::int64_t other : {std::int64_t{0}, std::int64_t{::getpid()}, *pid + 1}) {
    SCOPED_TRACE(other);
    const auto managed = service.Managed({}, other);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(), kNotManaged);
  }
  ASSERT_TRUE(service.Stop({}));
  EXPECT_TRUE(Gone(*pid));
  EXPECT_EQ(service.Running({}), 0);
  EXPECT_TRUE(service.Stop({}));  // already stopped
}

TEST_F(SystemdServiceTest, TwoDaemonsCannotBeTold) {
  SystemdService service(home_, target_);
  ASSERT_TRUE(service.Start({}));
  StartStray();
  const auto running = service.Running({});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "Cannot identify task daemon");
  const auto managed = service.Managed({}, MainPID());
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), "Cannot identify task daemon");
}

TEST_F(SystemdServiceTest, UnitThatIsNotTheInstalledDaemon) {
  const fs::path link = dir_ / "link";
  fs::create_symlink(target_, link);
  // (what the unit runs, why it does not count)
  const std::pair<std::string, std::string> cases[] = {
      // The same file, but the unit names another path.
      {fmt::format("\"{}\" -c \"{}\" daemon", link.string(), kLoop), "a link"},
      // The daemon runs, but the unit's main process is another process of the
      // installed executable above it.
      {fmt::format("\"{0}\" -c '\"{0}\" -c \"{1}\" daemon; exit 0'", target_.string(), kLoop), "a parent"},
  };
  SystemdService service(home_, target_);
  for (const auto& [exec_start, why] : cases) {
    SCOPED_TRACE(why);
    WriteUnit("deskvigil.service", exec_start);
    ASSERT_TRUE(service.Start({}));
    std::int64_t daemon = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const auto found = platform::FindProcesses(target_, "daemon");
      daemon = found && found->size() == 1 ? found->front() : 0;
      return daemon != 0;
    }));
    EXPECT_EQ(service.Running({}), daemon);
    const auto managed = service.Managed({}, daemon);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(), kNotManaged);
    ASSERT_TRUE(service.Stop({}));
  }
}

TEST_F(SystemdServiceTest, StopWaitsForEveryDaemon) {
  SystemdService service(home_, target_);
  ASSERT_TRUE(service.Start({}));
  // A daemon outside the unit that ends a moment later: Stop waits for it.
  StartStray("i=0; while [ $$i -lt 4 ]; do sleep 0.1; i=$$((i+1)); done");
  const auto stray = MainPID("stray.service");
  ASSERT_GT(stray, 0);
  ASSERT_TRUE(service.Stop({}));
  EXPECT_TRUE(Gone(stray));

  // One that stays makes Stop fail once its tries are spent.
  SystemdService impatient(home_, target_, {.stop_poll = 10ms, .stop_polls = 5});
  ASSERT_TRUE(impatient.Start({}));
  StartStray();
  const auto stopped = impatient.Stop({});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Daemon did not stop");
  EXPECT_EQ(impatient.Running({}), 0);  // the unit itself did stop
}

TEST_F(SystemdServiceTest, LaunchRunsTheUpdaterAsAUnitOfItsOwn) {
  SystemdService service(home_, target_);
  const fs::path updater = WriteUpdater();
  ASSERT_TRUE(service.Launch({}, updater, kID));
  ASSERT_TRUE(WaitUntil([&] { return !Line(dir_ / "updater.pid").empty(); }));
  const std::int64_t pid = std::stoll(Line(dir_ / "updater.pid"));
  EXPECT_EQ(Slurp(dir_ / "updater.args"), fmt::format("update-apply\n--home\n{}\n--id\n{}\n", home_.string(), kID));
  // Its parent is the manager, and it is neither in our session nor in our group.
  const auto info = platform::ReadProcess(pid);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->ParentPID, ::getpid());
  EXPECT_NE(::getsid(static_cast<pid_t>(pid)), ::getsid(0));
  EXPECT_NE(::getpgid(static_cast<pid_t>(pid)), ::getpgrp());
  const auto unit = units_control_.State(SystemdService::UpdaterUnit(kID), {});
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(unit->main_pid, pid);
  EXPECT_EQ(unit->exec_program, updater.string());

  // Once it ends, the manager starts the login unit again and forgets the updater's.
  EXPECT_EQ(service.Running({}), 0);
  Put(dir_ / "go", "");
  std::int64_t daemon = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const auto running = service.Running({});
    daemon = running ? *running : 0;
    return daemon > 0;
  }));
  EXPECT_TRUE(service.Managed({}, daemon));
  EXPECT_TRUE(WaitUntil([&] {
    const auto gone = units_control_.State(SystemdService::UpdaterUnit(kID), {});
    return gone && gone->load_state == "not-found";
  }));
  EXPECT_TRUE(service.Cleanup({}, kID));  // already gone
}

TEST_F(SystemdServiceTest, CleanupEndsARunningUpdater) {
  SystemdService service(home_, target_);
  ASSERT_TRUE(service.Launch({}, WriteUpdater(), kID));
  ASSERT_TRUE(WaitUntil([&] { return !Line(dir_ / "updater.pid").empty(); }));
  const std::int64_t pid = std::stoll(Line(dir_ / "updater.pid"));
  ASSERT_TRUE(service.Cleanup({}, kID));
  EXPECT_TRUE(Gone(pid));
  // Its end starts the login unit, as any end of the updater does.
  EXPECT_TRUE(WaitUntil([&] {
    const auto running = service.Running({});
    return running && *running > 0;
  }));
  EXPECT_TRUE(service.Cleanup({}, kID));
}

TEST_F(SystemdServiceTest, InvalidTransactionRunsNothing) {
  SystemdService service(home_, target_);
  const fs::path updater = WriteUpdater();
  for (const std::string_view id : {std::string_view(""), std::string_view("../x"), kID.substr(1)}) {
    SCOPED_TRACE(id);
    const auto launched = service.Launch({}, updater, id);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "invalid update transaction id");
    EXPECT_FALSE(service.Cleanup({}, id));
  }
  EXPECT_FALSE(fs::exists(dir_ / "updater.pid"));
}

}  // namespace
}  // namespace dv::update::systemd_service_test
