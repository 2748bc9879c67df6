/*
 * Exercises RunProgram and RunProgramFor by running real commands such as sh, printf and head,
 * passed as an argv vector. RunProgram answers with standard output, or with an error on a
 * non-zero exit, a signal, a missing program or output past max_output. RunProgramFor also returns
 * standard error and the exit status, and adds a time bound. The stop and timeout tests check that
 * the whole process group dies, using a pid file left by a background helper and /proc to watch
 * the helper end.
 */
#include "platform/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace dv::platform {
namespace {

using namespace std::chrono_literals;
using dv::testing::WaitUntil;

// 1 << 20 is 1048576 bytes, far above what these commands print, so only cases with their own
// bound ever reach it.
constexpr std::size_t kBound = 1 << 20;

// Whether the process is gone: reaped, or a zombie nobody has reaped yet.
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // In /proc/<pid>/stat the pid comes first, then the command name in parentheses, then a
  // one-letter state. The last ')' is used because the name may itself contain one. For "42
  // (sleep) Z 1", paren + 2 lands on 'Z'. An unreadable file means the process was reaped.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || text.substr(paren + 2, 1) == "Z";
}

std::string FirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // Gives "" while the file is absent or still empty, which the wait loops poll on.
  std::getline(in, line);
  return line;
}

TEST(RunProgram, AnswersOutputOrTheReasonItFailed) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t max_output;
    Result<std::string> want;
  };
  // Exactly max_output bytes pass and one byte more fails, so the bound is inclusive. A non-zero
  // exit is an error even after output was written, and the output is then dropped.
  const Case cases[] = {
      // Each argument arrives as it is: no shell splits or expands it.
      {"arguments verbatim", {"printf", "%s|", "a b", "$HOME", ";", "*", "\"q\""}, kBound, "a b|$HOME|;|*|\"q\"|"},
      {"empty standard input", {"cat"}, kBound, ""},
      {"standard error discarded", {"sh", "-c", "echo out; echo err >&2"}, kBound, "out\n"},
      {"output exactly at the bound", {"head", "-c", "1000", "/dev/zero"}, 1000, std::string(1000, '\0')},
      {"output past the bound", {"head", "-c", "1001", "/dev/zero"}, 1000, Fail("output exceeds 1000 bytes")},
      {"exit status", {"sh", "-c", "echo partial; exit 7"}, kBound, Fail("exit status 7")},
      {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, kBound, Fail("signal: Terminated")},
      {"missing program", {"dv-no-such-program"}, kBound, Fail("start dv-no-such-program: no such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = RunProgram(c.argv, {}, c.max_output);
    // The outcome is compared first so that a wrong one prints what came back instead of reading
    // the wrong member.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
}

TEST(RunProgram, LargeOutputArrivesWhole) {
  // 4 << 20 is 4194304 bytes, above the 3000000 requested, so the whole output must be gathered
  // across many reads within the bound.
  const auto got = RunProgram({"head", "-c", "3000000", "/dev/urandom"}, {}, 4 << 20);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 3000000u);
}

// A stop kills the program and whatever it started in its group, even while
// the program keeps its output open or has closed it and runs on.
TEST(RunProgram, StopKillsTheProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // $1: where to leave the helper's process id
  };
  const Case cases[] = {
      {"output open", "sleep 30 & echo $! > \"$1\"; wait"},
      {"output closed", "exec >&-; sleep 30 & echo $! > \"$1\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dv::testing::TempDir dir;
    const auto pid_file = dir / "helper.pid";
    std::stop_source stop;
    std::atomic<bool> done{false};
    Result<std::string> got = Fail("not run");
    std::jthread runner([&] {
      // The script follows -c, then "sh" becomes $0 and the pid file becomes $1. The backgrounded
      // sleep stays in the script's process group.
      got = RunProgram({"sh", "-c", c.script, "sh", pid_file.string()}, stop.get_token(), kBound);
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return !FirstLine(pid_file).empty(); }));
    const std::string helper = FirstLine(pid_file);
    // done still false before the stop shows that RunProgram stays blocked, even in the case whose
    // output is already closed.
    EXPECT_FALSE(done.load());
    stop.request_stop();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    runner.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kProgramStopped)) << got.error().message();
    EXPECT_TRUE(WaitUntil([&] { return Gone(helper); })) << "helper " << helper << " outlived the stop";
  }
}

TEST(RunProgram, StoppedBeforeStartRunsNothing) {
  dv::testing::TempDir dir;
  std::stop_source stop;
  stop.request_stop();
  const auto marker = dir / "ran";
  // The token is stopped before the call. The absent marker shows that touch was never started,
  // not merely killed.
  const auto got = RunProgram({"touch", marker.string()}, stop.get_token(), kBound);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kProgramStopped));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProgramFor, KeepsStandardErrorAndTheExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::size_t max_output;
    Result<ProgramResult> want;
  };
  // Unlike RunProgram, a non-zero exit is a result carrying its status, both streams are kept, and
  // max_output applies to standard error too. A signal is still an error, and what was written to
  // standard error is dropped.
  const Case cases[] = {
      {"both outputs and the status",
       {"sh", "-c", "echo out; echo err >&2; exit 3"},
       kBound,
       ProgramResult{3, "out\n", "err\n"}},
      {"success", {"printf", "%s", "a b"}, kBound, ProgramResult{0, "a b", ""}},
      {"error past the bound", {"sh", "-c", "head -c 1001 /dev/zero >&2"}, 1000, Fail("output exceeds 1000 bytes")},
      {"killed by a signal", {"sh", "-c", "echo dying >&2; kill -TERM $$"}, kBound, Fail("signal: Terminated")},
      {"missing program", {"dv-no-such-program"}, kBound, Fail("start dv-no-such-program: no such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these commands comes near the 5 s bound.
    const auto got = RunProgramFor(c.argv, {}, c.max_output, 5s);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->out : got.error().message());
    if (got) {
      EXPECT_EQ(got->exit_status, c.want->exit_status);
      EXPECT_EQ(got->out, c.want->out);
      EXPECT_EQ(got->err, c.want->err);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
}

// At its time bound the program and what it started in its group are killed,
// whether it keeps its outputs open or has closed them and runs on.
TEST(RunProgramFor, TimeBoundKillsTheProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // $1: where to leave the helper's process id
  };
  const Case cases[] = {
      {"outputs open", "sleep 30 & echo $! > \"$1\"; wait"},
      {"outputs closed", "exec >&- 2>&-; sleep 30 & echo $! > \"$1\"; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dv::testing::TempDir dir;
    const auto pid_file = dir / "helper.pid";
    const auto began = std::chrono::steady_clock::now();
    const auto got = RunProgramFor({"sh", "-c", c.script, "sh", pid_file.string()}, {}, kBound, 300ms);
    // The call lasts at least the bound even when both outputs are closed early, so the end of
    // output does not end the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kProgramTimedOut));
    EXPECT_EQ(got.error().message(), "did not finish within 300 ms");
    const std::string helper = FirstLine(pid_file);
    ASSERT_FALSE(helper.empty());
    EXPECT_TRUE(WaitUntil([&] { return Gone(helper); })) << "helper " << helper << " outlived the bound";
  }
}

TEST(RunProgramFor, StopStillStops) {
  dv::testing::TempDir dir;
  const auto marker = dir / "running";
  std::stop_source stop;
  std::jthread stopper([&] {
    // The stop is sent only once the marker shows the program is running. The 30 s bound keeps the
    // timeout from being what ends it; if the marker never appears, the run times out and the kind
    // check below fails.
    if (WaitUntil([&] { return std::filesystem::exists(marker); })) stop.request_stop();
  });
  const auto got =
      RunProgramFor({"sh", "-c", "touch \"$1\"; exec sleep 30", "sh", marker.string()}, stop.get_token(), kBound, 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kProgramStopped)) << got.error().message();
}

}  // namespace
}  // namespace dv::platform
