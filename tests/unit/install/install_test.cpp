/*
 * Tests of the two top-level commands over a temporary home. Install copies the built program into
 * the home, sets up hooks and configures the login task; ConfigureService only configures the task
 * for a given program. InstallTest passes its environment map, PATH map, RecordingTask and
 * captured output through a Host, so each test controls what the commands see by editing those
 * members. Snapshot and Mode turn folder trees and permission bits into values that can be
 * compared before and after a run.
 */
#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "install/layout.h"
#include "install/systemd_task.h"
#include "support/captured_output.h"
#include "support/temp_dir.h"

// Install and ConfigureService with a login task that records what it is asked
// to do: the order of the checks, what a refusal leaves, the copy, and the
// restart after a failure. The systemd task itself is tested against the
// stand-in manager in systemd_task_test.cpp.
namespace dv::install::install_flow_test {
namespace {

namespace fs = std::filesystem;
using dv::testing::Put;
using dv::testing::Slurp;
using dv::testing::TempDir;

using Output = dv::testing::CapturedOutput;

// A login task that runs nothing. Its checks are the systemd task's own, which
// only read files.
class RecordingTask final : public LoginTask {
 public:
  // The real systemd task reads unit files under the given config folder, so checks look inside
  // the test's folder and never at the user's own units.
  explicit RecordingTask(fs::path xdg_config_home) : real_({.xdg_config_home = xdg_config_home.string()}) {}

  std::string_view Name() const override { return "test.service"; }
  // Recording the path shows which executable each check concerns: the installed copy for Install,
  // the given program for ConfigureService.
  Result<void> Check(const fs::path& home, const fs::path& executable) override {
    calls.push_back("check " + executable.string());
    return real_.Check(home, executable);
  }
  // Stopping records whether the task was running, the only condition under which Resume may
  // restart it.
  Result<void> Stop(const fs::path&) override {
    calls.push_back("stop");
    if (running) stopped_running = true;
    running = false;
    return {};
  }
  // start_tried is set before the failure return, so a failed start also blocks Resume from
  // starting the old task.
  Result<void> Configure(const fs::path&, const fs::path& executable, std::FILE*) override {
    calls.push_back("configure " + executable.string());
    start_tried = true;
    if (configure_error) return Fail(*configure_error);
    running = true;
    return {};
  }
  // Trace: running starts true, Stop sets stopped_running, and a failure before Configure leaves
  // start_tried false, so Resume restarts the task and returns true. After any Configure call, or
  // when nothing was running, it returns false.
  Result<bool> Resume() override {
    calls.push_back("resume");
    if (!stopped_running || start_tried) return false;
    start_tried = running = true;
    return true;
  }

  std::vector<std::string> calls;
  // Starts true, so a default task counts as running when Install stops it.
  bool running = true;
  bool stopped_running = false;
  bool start_tried = false;
  std::optional<std::string> configure_error;

 private:
  SystemdLoginTask real_;
};

// Every entry under a folder with its type, mode, inode and content: what a
// refused or repeated installation must leave as it was.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Entries are read without following links, and a regular file also records its inode and
  // contents, so both its identity and its bytes are compared.
  std::map<std::string, std::string> out;
  // A root that does not exist yields an empty map, so a folder that a refused run must not create
  // compares equal only while it stays absent.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = fs::symlink_status(entry.path());
    std::string what =
        fmt::format("type {} mode {:o}", static_cast<int>(status.type()), static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      what += fmt::format(" inode {} {}", st.st_ino, Slurp(entry.path()));
    }
    out[fs::relative(entry.path(), root).string()] = what;
  }
  return out;
}

// Permission bits of the entry itself; for a link, these are the link's own bits.
fs::perms Mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

std::size_t Backups(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".bak";
  return n;
}

class InstallTest : public ::testing::Test {
 protected:
  // Only the home and the build folder exist at first; the unit config folder xdg_ is not created.
  InstallTest() {
    fs::create_directories(home_);
    fs::create_directories(source_.parent_path());
    Put(source_, "program one");
  }

  Host host() {
    // Both lookups capture this and read the maps at call time. An unset name gives an empty
    // string, and a command not in on_path_ gives nullopt.
    return Host{[this](std::string_view name) {
                  const auto it = environment_.find(std::string(name));
                  return it == environment_.end() ? std::string() : it->second;
                },
                [this](std::string_view name) -> std::optional<fs::path> {
                  const auto it = on_path_.find(std::string(name));
                  if (it == on_path_.end()) return std::nullopt;
                  return it->second;
                },
                &task_,
                out_.get()};
  }

  Result<void> Run(const fs::path& home, const fs::path& executable, InstallOptions options = {}) {
    return Install(home, executable, options, host());
  }

  // Declaration order matters: the paths below are built from dir_, installed_ from home_, and
  // task_ from xdg_, each after its source is initialized.
  TempDir dir_;
  const fs::path home_ = dir_ / "home";
  const fs::path xdg_ = dir_ / "config";
  const fs::path source_ = dir_ / "build" / "deskvigil";
  const fs::path installed_ = InstalledPath(home_);
  std::map<std::string, std::string> environment_;
  std::map<std::string, fs::path> on_path_;
  RecordingTask task_{xdg_};
  Output out_;
};

// Each fault is refused before anything changes, and before every fault that
// follows it in the order of the checks: the table is applied from its end, so
// the first fault of each run is the one reported.
TEST_F(InstallTest, ChecksComeFirstInTheirOrderAndChangeNothing) {
  struct Fault {
    std::string name;
    std::function<void(fs::path& home, fs::path& executable, InstallOptions& options)> apply;
    std::string want;  // the whole message, or its start when it ends with "*"
  };
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  // The faults are listed in the order the commands check them; each apply edits the arguments or
  // the files so that its own check fails.
  const std::vector<Fault> faults = {
      {"sudo",
       [&](fs::path&, fs::path&, InstallOptions&) { environment_["SUDO_USER"] = "alice"; },
       "run install as your regular user, without sudo"},
      {"relative home",
       [&](fs::path& home, fs::path&, InstallOptions&) { home = "home"; },
       "installation paths must be absolute"},
      {"control character",
       [&](fs::path&, fs::path& executable, InstallOptions&) { executable = dir_ / "build\x1b" / "deskvigil"; },
       fmt::format("installation paths must contain no control characters: \"{}/build\\x1b/deskvigil\"",
                   dir_.path().string())},
      {"unknown provider",
       [&](fs::path&, fs::path&, InstallOptions& options) {
         // "Codex" passes despite its case, so "gemini" alone is reported.
         options.providers = {"Codex", "gemini"};
       },
       "unknown provider \"gemini\""},
      {"missing executable",
       [&](fs::path&, fs::path& executable, InstallOptions&) { executable = dir_ / "build" / "gone"; },
       fmt::format("lstat {}/build/gone: no such file or directory", dir_.path().string())},
      {"executable is a folder",
       [&](fs::path&, fs::path& executable, InstallOptions&) { executable = dir_ / "build"; },
       "binary must be a regular file"},
      {"linked bin",
       [&](fs::path&, fs::path&, InstallOptions&) {
         fs::create_directories(home_ / ".deskvigil");
         // The program folder becomes a link to a real folder, and it must be refused even though
         // it leads to a folder.
         fs::create_directory_symlink(elsewhere, installed_.parent_path());
       },
       fmt::format("install binary: program folder must be a folder: \"{}\"", installed_.parent_path().string())},
      {"unit in the way",
       [&](fs::path&, fs::path&, InstallOptions&) {
         fs::create_directories(xdg_ / "systemd" / "user");
         // A link where the unit file belongs is caught by the task's Check. The table order shows
         // that this check runs after the program folder check and before the configuration is
         // read.
         fs::create_symlink(elsewhere, xdg_ / "systemd" / "user" / "deskvigil.service");
       },
       fmt::format("login task unit must be a regular file: \"{}/systemd/user/deskvigil.service\"", xdg_.string())},
      {"broken configuration",
       [&](fs::path&, fs::path&, InstallOptions&) {
         fs::create_directories(home_ / ".deskvigil");
         Put(ConfigPath(home_), "{\"schema\": 1,");
       },
       "read configuration: *"},
  };
  // Worked order: with first = 6, the loop applies faults 8, 7 and 6, so a broken configuration, a
  // unit in the way and a linked bin are all present, and the linked bin message, from the
  // earliest check, must win.
  for (std::size_t first = 0; first < faults.size(); ++first) {
    SCOPED_TRACE(faults[first].name);
    // Everything the previous row left is wiped first, so only this row's faults are present.
    environment_.clear();
    fs::remove_all(home_);
    fs::remove_all(xdg_);
    fs::create_directories(home_);
    task_.calls.clear();
    fs::path home = home_;
    fs::path executable = source_;
    InstallOptions options;
    for (std::size_t i = faults.size(); i-- > first;) faults[i].apply(home, executable, options);
    const auto home_before = Snapshot(home_);
    const auto units_before = Snapshot(xdg_);

    const auto got = Run(home, executable, options);
    ASSERT_FALSE(got);
    const std::string& want = faults[first].want;
    if (want.ends_with("*")) {
      EXPECT_TRUE(got.error().message().starts_with(want.substr(0, want.size() - 1))) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
    // Checks may run, but a refusal must come before any stop or configure.
    for (const auto& call : task_.calls) EXPECT_TRUE(call.starts_with("check ")) << call;
    EXPECT_EQ(Snapshot(home_), home_before);
    EXPECT_EQ(Snapshot(xdg_), units_before);
    // out_ is never cleared, so output from any earlier row would also fail this expectation.
    EXPECT_EQ(out_.text(), "") << "a refusal prints nothing";
  }
}

TEST_F(InstallTest, CopiesAProgramItCanRunAndKeepsTheEarlierOnePrivate) {
  // The expected calls show the task checked and stopped twice before it is configured, each time
  // with the installed path rather than the build output.
  ASSERT_TRUE(Run(home_, source_, {.skip_hooks = true})) << out_.text();
  EXPECT_EQ(task_.calls,
            (std::vector<std::string>{"check " + installed_.string(),
                                      "stop",
                                      "check " + installed_.string(),
                                      "stop",
                                      "configure " + installed_.string()}));
  EXPECT_EQ(Slurp(installed_), "program one");
  // The copy is runnable only by its owner (0700), its folder is 0700, the configuration is 0600,
  // and a first copy leaves no backup.
  EXPECT_EQ(Mode(installed_), fs::perms::owner_all);
  EXPECT_EQ(Mode(installed_.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(Mode(ConfigPath(home_)), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Backups(installed_.parent_path()), 0u);
  EXPECT_EQ(out_.text(), "程序已安装： " + installed_.string() + "\n");

  // New bytes in the build replace the installed program and leave exactly one backup, which holds
  // the earlier bytes with mode 0600.
  Put(source_, "program two");
  ASSERT_TRUE(Run(home_, source_, {.skip_hooks = true}));
  EXPECT_EQ(Slurp(installed_), "program two");
  EXPECT_EQ(Mode(installed_), fs::perms::owner_all);
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
    if (entry.path().extension() == ".bak") backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Slurp(backups[0]), "program one");
  EXPECT_EQ(Mode(backups[0]), fs::perms::owner_read | fs::perms::owner_write) << "a backup is not run";
}

// "Already installed" is the same file, however it is named, or the same bytes.
TEST_F(InstallTest, TheSameProgramIsNotCopiedAgain) {
  ASSERT_TRUE(Run(home_, source_));
  // The snapshot is taken before the mode is lowered to 0600, so each case must bring the
  // installed program back to 0700 while its inode and contents stay the same and no backup
  // appears.
  const auto once = Snapshot(home_ / ".deskvigil" / "bin");

  const fs::path copy = dir_ / "other" / "deskvigil";
  fs::create_directories(copy.parent_path());
  fs::copy_file(source_, copy);
  const fs::path linked_home = dir_ / "linked-home";
  fs::create_directory_symlink(home_, linked_home);
  fs::permissions(installed_, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string name;
    fs::path executable;
  };
  // The last two cases name the installed file itself, one of them through a linked home path.
  const Case cases[] = {
      {"the same build again", source_},
      {"a copy with the same bytes", copy},
      {"the installed program itself", installed_},
      {"the installed program through another path", InstalledPath(linked_home)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task_.calls.clear();
    ASSERT_TRUE(Run(home_, c.executable)) << out_.text();
    EXPECT_EQ(Snapshot(home_ / ".deskvigil" / "bin"), once) << "no copy, no backup, and mode 700 again";
    // Even with no copy made, each run still ends by configuring the task for the installed path.
    EXPECT_EQ(task_.calls.back(), "configure " + installed_.string());
  }
}

TEST_F(InstallTest, HooksAreWrittenForTheInstalledProgram) {
  on_path_["claude"] = dir_ / "tools" / "claude";
  fs::create_directories(home_ / ".claude");
  Put(home_ / ".claude" / "settings.json", R"({"theme": "dark"})");
  ASSERT_TRUE(Run(home_, source_));
  // The merged settings keep theme and point the Stop hook at the installed copy, never at the
  // build output.
  const auto settings = core::ParseJSON(Slurp(home_ / ".claude" / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["theme"], "dark");
  const std::string stop = (*settings)["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>();
  EXPECT_NE(stop.find(installed_.string()), std::string::npos) << stop;
  EXPECT_EQ(stop.find(source_.string()), std::string::npos) << stop;
  EXPECT_NE(out_.text().find("Provider 未检测到：Codex（PATH 中不可用）。\n"), std::string::npos) << out_.text();

  const auto before = Snapshot(home_ / ".claude");
  ASSERT_TRUE(Run(home_, source_));
  EXPECT_EQ(Snapshot(home_ / ".claude"), before) << "the same hooks again: no rewrite, no backup";

  const std::string text_before = out_.text();
  InstallOptions skip;
  skip.skip_hooks = true;
  // With hooks skipped, a removed .claude folder is not recreated, and the only new printed line
  // is the install confirmation.
  fs::remove_all(home_ / ".claude");
  ASSERT_TRUE(Run(home_, source_, skip));
  EXPECT_FALSE(fs::exists(home_ / ".claude"));
  EXPECT_EQ(out_.text().substr(text_before.size()), "程序已安装： " + installed_.string() + "\n");
}

TEST_F(InstallTest, PrintsTheRemoteSources) {
  ASSERT_TRUE(Run(home_, source_));
  auto config = core::ParseJSON(Slurp(ConfigPath(home_)));
  ASSERT_TRUE(config);
  (*config)["sources"] = core::Json::array(
      {core::Json{
           {"id", "a"}, {"name", "DESK"}, {"url", "https://desk.example:8766"}, {"enabled", true}, {"fingerprint", ""}},
       core::Json{
           {"id", "b"}, {"name", "LAB_2"}, {"url", "https://lab.example"}, {"enabled", false}, {"fingerprint", ""}}});
  // Two sources are added to the configuration. The next run prints one line per source, in list
  // order, with its name and enabled flag, after the install line.
  Put(ConfigPath(home_), config->dump());
  const std::string before = out_.text();
  ASSERT_TRUE(Run(home_, source_, {.skip_hooks = true}));
  EXPECT_EQ(
      out_.text().substr(before.size()),
      "程序已安装： " + installed_.string() + "\n远程来源：DESK（enabled=true）\n远程来源：LAB_2（enabled=false）\n");
}

// A failure after the stop starts the task again when it ran, and says so; a
// failed start of the new task is not followed by a start of the old one.
TEST_F(InstallTest, AFailureAfterTheStopStartsTheTaskAgain) {
  on_path_["codex"] = dir_ / "tools" / "codex";
  fs::create_directories(home_ / ".codex");
  // Inline hooks in the codex config.toml make the hook step fail after the task has been stopped.
  Put(home_ / ".codex" / "config.toml", "[hooks]\nStop = []\n");
  const auto got = Run(home_, source_, {.providers = {"codex"}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Codex config.toml contains inline hooks")) << got.error().message();
  // Resume is the last call and succeeds, because the task was running and Configure never ran.
  EXPECT_EQ(task_.calls.back(), "resume");
  EXPECT_TRUE(task_.running);
  EXPECT_TRUE(out_.text().ends_with("已重新启动原有的自启动服务：test.service\n")) << out_.text();

  fs::remove(home_ / ".codex" / "config.toml");
  // Assigning a fresh RecordingTask keeps task_ at the same address, so the Host built by host()
  // still reaches it; the old call log and flags are discarded.
  task_ = RecordingTask(xdg_);
  task_.configure_error = "DeskVigil task did not start";
  const std::string before = out_.text();
  const auto failed = Run(home_, source_, {.skip_hooks = true});
  ASSERT_FALSE(failed);
  // The failure carries the configure step's prefix. The printed lines confirm the copy, report
  // the unfinished start and give the daemon command for a manual start.
  EXPECT_EQ(failed.error().message(), "configure login service: configure login task: DeskVigil task did not start");
  EXPECT_EQ(out_.text().substr(before.size()),
            "程序已安装： " + installed_.string() +
                "\n自启动未完成：configure login task: DeskVigil task did not start\n可手动启动：" +
                installed_.string() + " daemon\n");
  // The failing Configure set start_tried, so no restart follows and the task stays stopped.
  EXPECT_FALSE(task_.running);
  EXPECT_TRUE(fs::exists(installed_)) << "the program stays installed";

  task_ = RecordingTask(xdg_);
  // A task that was not running leaves stopped_running false, so Resume declines and no restart
  // line appears after the saved offset.
  task_.running = false;
  Put(home_ / ".codex" / "config.toml", "[hooks]\nStop = []\n");
  const std::string quiet = out_.text();
  ASSERT_FALSE(Run(home_, source_, {.providers = {"codex"}}));
  EXPECT_FALSE(task_.running) << "a task that did not run stays stopped";
  EXPECT_EQ(out_.text().find("已重新启动", quiet.size()), std::string::npos) << out_.text();
}

TEST_F(InstallTest, ConfigureServiceChecksThenConfiguresTheGivenProgram) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    fs::path home;
    fs::path executable;
    std::string want;
  };
  // ConfigureService checks sudo first, even when the paths are relative. It then checks for
  // absolute paths and control characters, then that the executable exists and is a regular file,
  // each with its own message prefix.
  const Case cases[] = {
      {"sudo",
       {{"SUDO_USER", "bob"}},
       "relative",
       "relative",
       "run configure-service as your regular user, without sudo"},
      {"relative", {}, "home", source_, "service paths must be absolute and contain no control characters: \"home\""},
      {"line feed",
       {},
       home_,
       dir_ / "a\nb",
       fmt::format("service paths must be absolute and contain no control characters: \"{}/a\\nb\"",
                   dir_.path().string())},
      {"missing",
       {},
       home_,
       dir_ / "gone",
       fmt::format("inspect service executable: lstat {}/gone: no such file or directory", dir_.path().string())},
      {"folder",
       {},
       home_,
       dir_ / "build",
       fmt::format("service executable is not an executable regular file: {}/build", dir_.path().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment_ = c.environment;
    task_.calls.clear();
    const auto got = ConfigureService(c.home, c.executable, host());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // Every refusal comes before the task is even checked.
    EXPECT_TRUE(task_.calls.empty()) << task_.calls.front();
  }
  environment_.clear();
  ASSERT_TRUE(ConfigureService(home_, source_, host()));
  // On success the task is checked, stopped and configured with the given program as it is, and
  // nothing is copied.
  EXPECT_EQ(task_.calls,
            (std::vector<std::string>{"check " + source_.string(), "stop", "configure " + source_.string()}));
  EXPECT_FALSE(fs::exists(home_ / ".deskvigil" / "bin")) << "configure-service installs nothing";
}

TEST(TaskExportPath, TicksSinceTheStartOfYearOne) {
  using std::chrono::system_clock;
  // The zero time point is the Unix epoch, so 621355968000000000 is the epoch's offset in
  // 100-nanosecond ticks from the start of year one.
  EXPECT_EQ(TaskExportPath("/h", system_clock::time_point{}), "/h/.deskvigil/run/task-621355968000000000.bak");
  // 2024-01-02T03:04:05.1234567Z, as .NET counts it.
  const auto at = system_clock::time_point{std::chrono::seconds(1704164645) + std::chrono::nanoseconds(123456789)};
  // Worked: 1704164645 s gives 17041646450000000 ticks, and adding the offset gives
  // 638397614450000000. 123456789 ns is 1234567 whole ticks with the last 89 ns dropped, which
  // yields 638397614451234567.
  EXPECT_EQ(TaskExportPath("/h", at), "/h/.deskvigil/run/task-638397614451234567.bak");
}

}  // namespace
}  // namespace dv::install::install_flow_test
