#include "process/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/process.h"

namespace dv::process {
namespace {

// A fake process table: pid -> (parent, command line).
DetailsFunc Table(std::map<std::int64_t, std::pair<std::int64_t, std::string>> table) {
  return [table = std::move(table)](std::int64_t pid) -> Result<Details> {
    const auto it = table.find(pid);
    if (it == table.end()) return Fail(platform::kProcessNotFound);
    if (it->second.second.empty()) return Fail("process command line is unavailable");
    return Details{it->second.first, StartText(static_cast<std::uint64_t>(pid) << 32 | 7), it->second.second};
  };
}

TEST(StartText, SixteenLowerCaseHexDigits) {
  EXPECT_EQ(StartText(0), "0000000000000000");
  EXPECT_EQ(StartText(0x01D9ABCDEF012345ull), "01d9abcdef012345");
}

TEST(DiscoverFrom, WalksUpToTheAgent) {
  const auto details = Table({
      {100, {1, "systemd --user"}},
      {200, {100, "bash"}},
      {300, {200, "claude --resume x"}},
      {400, {300, "sh -c deskvigil hook --provider claude"}},
      {500, {400, "deskvigil hook --provider claude"}},
  });
  const auto found = DiscoverFrom("claude", 500, details);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PID, 300);
  EXPECT_EQ(found->Start, StartText(300ull << 32 | 7));
  EXPECT_FALSE(DiscoverFrom("codex", 500, details));
  EXPECT_FALSE(DiscoverFrom("gemini", 500, details));
  EXPECT_FALSE(DiscoverFrom("claude", 1, details));
}

TEST(DiscoverFrom, StopsAtBoundariesErrorsLoopsAndDepth) {
  // codex app-server runs hooks that belong to no command-line session.
  EXPECT_FALSE(
      DiscoverFrom("codex", 30, Table({{10, {1, "codex"}}, {20, {10, "codex app-server"}}, {30, {20, "sh"}}})));
  // An unreadable command line ends the walk.
  EXPECT_FALSE(DiscoverFrom("codex", 30, Table({{10, {1, "codex"}}, {20, {10, ""}}, {30, {20, "sh"}}})));
  // A process that is its own parent.
  EXPECT_FALSE(DiscoverFrom("codex", 30, Table({{30, {30, "sh"}}})));

  // A chain of 17 shells above the hook with the agent at the top: the 16th
  // ancestor is the last one examined.
  std::map<std::int64_t, std::pair<std::int64_t, std::string>> chain;
  chain[1000] = {1, "codex"};
  for (std::int64_t pid = 1001; pid <= 1016; ++pid) chain[pid] = {pid - 1, "sh"};
  EXPECT_FALSE(DiscoverFrom("codex", 1016, Table(chain)));
  EXPECT_TRUE(DiscoverFrom("codex", 1015, Table(chain)));
}

TEST(Alive, QueriesNothingForImpossibleIdentities) {
  for (auto [pid, start] : {std::pair<std::int64_t, std::string>{0, "x"}, {1, "x"}, {platform::CurrentPID(), ""}}) {
    auto alive = Alive(pid, start);
    ASSERT_TRUE(alive);
    EXPECT_FALSE(*alive);
  }
}

TEST(Details, ThisProcess) {
  auto d = details(platform::CurrentPID());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ParentPID, platform::ParentPID());
  EXPECT_EQ(d->Start.size(), 16u);
  EXPECT_TRUE(d->CommandLine.starts_with("test_process")) << d->CommandLine;  // base name of argv[0]
  EXPECT_TRUE(*Alive(platform::CurrentPID(), d->Start));
  EXPECT_FALSE(*Alive(platform::CurrentPID(), "0000000000000001")) << "another start text is another process";
  auto gone = details(0x3FFFFFFF);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(platform::kProcessNotFound));
}

// Real processes: a shell posing as the agent ("codex" by name) starts a
// grandchild; the walk from the grandchild finds the shell.
TEST(RealProcesses, DiscoveredFromAGrandchildAndDeadAfterExit) {
  const auto dir = std::filesystem::temp_directory_path() / ("dv-process-" + std::to_string(platform::CurrentPID()));
  std::filesystem::create_directories(dir);
  const auto agent = dir / "codex";
  std::filesystem::remove(agent);
  std::filesystem::create_symlink("/bin/sh", agent);

  const std::string command = agent.string() + " -c 'sleep 30 & echo $$ $!; wait' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  long long agent_pid = 0, child_pid = 0;
  ASSERT_EQ(std::fscanf(out, "%lld %lld", &agent_pid, &child_pid), 2);

  // The background job is a copy of the shell until it has started sleep.
  for (int i = 0; i < 200; ++i) {
    auto d = details(child_pid);
    if (d && d->CommandLine.starts_with("sleep")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto found = DiscoverFrom("codex", child_pid, details);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PID, agent_pid);
  auto alive = Alive(found->PID, found->Start);
  ASSERT_TRUE(alive);
  EXPECT_TRUE(*alive);
  EXPECT_FALSE(DiscoverFrom("claude", child_pid, details));

  kill(static_cast<pid_t>(child_pid), SIGKILL);
  kill(static_cast<pid_t>(agent_pid), SIGKILL);
  pclose(out);
  // The agent is gone once reaped (or while it waits to be reaped).
  bool dead = false;
  for (int i = 0; i < 100 && !dead; ++i) {
    auto a = Alive(found->PID, found->Start);
    dead = a && !*a;
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(dead);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dv::process
