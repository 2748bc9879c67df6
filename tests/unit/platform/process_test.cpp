#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace dv::platform::process_test {
namespace {

namespace fs = std::filesystem;

// A shell (a copy of it, under another name) that waits on a pipe we hold: one
// process whose file is `program`, called args[0] and given the rest of `args`
// after its script, until the object goes away.
class Waiting {
 public:
  Waiting(const fs::path& program, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    args.insert(args.begin() + 1, {"-c", "read line"});  // args[0] is what it calls itself
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    hold_ = fds[1];
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { End(); }

  std::int64_t pid() const { return pid_; }
  // Whether it runs the program (exec done) with its arguments in place.
  bool Started() const {
    auto info = ReadProcess(pid_);
    return info && info->Arguments.size() > 1 && info->Arguments[1] == "-c";
  }
  void End() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

class FindProcessesTest : public ::testing::Test {
 protected:
  FindProcessesTest() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file("/bin/sh", program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  std::vector<std::int64_t> Find(const fs::path& executable) {
    auto found = FindProcesses(executable, "daemon");
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::vector<std::int64_t>{};
  }

  dv::testing::TempDir dir_;
  const fs::path program_ = dir_ / "bin" / "deskvigil";
};

TEST_F(FindProcessesTest, TheProgramsProcessesWithTheWord) {
  Waiting daemon(program_, {"deskvigil", "daemon", "--listen", "127.0.0.1:0"});
  Waiting second(program_, {"deskvigil", "--verbose", "daemon"});
  // The word must be a whole argument after the program's name.
  Waiting others[] = {
      {program_, {"deskvigil", "daemons"}},
      {program_, {"deskvigil", "--mode=daemon"}},
      {program_, {"daemon", "status"}},
      {"/bin/sh", {"deskvigil", "daemon"}},  // another program
  };
  for (const auto* w : {&daemon, &second, &others[0], &others[1], &others[2], &others[3]}) {
    ASSERT_TRUE(dv::testing::WaitUntil([&] { return w->Started(); }));
  }
  const std::vector<std::int64_t> both = {std::min(daemon.pid(), second.pid()), std::max(daemon.pid(), second.pid())};
  EXPECT_EQ(Find(program_), both);
  // Named through a link, or with a detour, it is the same file.
  const fs::path link = dir_ / "link";
  fs::create_symlink(program_, link);
  EXPECT_EQ(Find(link), both);
  EXPECT_EQ(Find(dir_ / "bin" / ".." / "bin" / "deskvigil"), both);

  second.End();
  EXPECT_EQ(Find(program_), std::vector<std::int64_t>{daemon.pid()});
  EXPECT_TRUE(Find(dir_ / "other").empty());
}

TEST_F(FindProcessesTest, ReplacedFileStillCounts) {
  Waiting daemon(program_, {"deskvigil", "daemon"});
  ASSERT_TRUE(dv::testing::WaitUntil([&] { return daemon.Started(); }));
  // An upgrade moves a new file over the one the daemon runs.
  const fs::path fresh = dir_ / "bin" / "fresh";
  fs::copy_file("/bin/sh", fresh);
  fs::rename(fresh, program_);
  EXPECT_EQ(Find(program_), std::vector<std::int64_t>{daemon.pid()});
  fs::remove(program_);
  EXPECT_EQ(Find(program_), std::vector<std::int64_t>{daemon.pid()});
}

}  // namespace
}  // namespace dv::platform::process_test
