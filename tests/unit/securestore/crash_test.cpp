// A writer killed at any moment must leave the old content or the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "securestore/securestore.h"
#include "support/temp_dir.h"

namespace dv::securestore {
namespace {

namespace fs = std::filesystem;

// Version n of the file: large enough that a torn write would show.
core::OrderedJson Version(std::int64_t n) {
  core::OrderedJson j = core::OrderedJson::object();
  j["version"] = n;
  j["padding"] = std::string(4096 + static_cast<std::size_t>(n % 997), static_cast<char>('a' + n % 26));
  return j;
}

// The version in the file now; -1 while it cannot be read whole.
std::int64_t ReadVersion(const fs::path& target) {
  std::ifstream in(target, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  auto parsed = core::ParseJSON(content.str());
  if (!parsed || !parsed->is_object() || !parsed->contains("version")) return -1;
  return (*parsed)["version"].get<std::int64_t>();
}

[[noreturn]] void WriteForever(const fs::path& target, std::int64_t from) {
  for (std::int64_t n = from;; ++n) {
    if (!Write(target, Version(n))) _exit(3);
  }
}

TEST(CrashSafety, KilledWriterLeavesAWholeVersion) {
  testing::TempDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(Write(target, Version(0)));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(500, 20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::int64_t last = 0;
  int kills = 0;
  for (; kills < 50 && std::chrono::steady_clock::now() < deadline; ++kills) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) WriteForever(target, last + 1);
    if (kills % 5 == 4) {
      // Every fifth writer is killed only once it has completed a write, however
      // slow the machine is: the kills must not all land before the first one.
      const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (ReadVersion(target) <= last && std::chrono::steady_clock::now() < wait_until) usleep(1000);
    }
    usleep(static_cast<useconds_t>(pause_us(rng)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed on its own: " << status;

    std::ifstream in(target, std::ios::binary);
    ASSERT_TRUE(in) << "target missing after kill " << kills;
    std::stringstream content;
    content << in.rdbuf();
    auto parsed = core::ParseJSON(content.str());
    ASSERT_TRUE(parsed) << "kill " << kills << ": " << parsed.error().message();
    const std::int64_t version = (*parsed)["version"].get<std::int64_t>();
    // Either the version before this writer started or one it wrote, whole.
    ASSERT_GE(version, last);
    EXPECT_EQ(content.str(), core::DumpFile(Version(version))) << "kill " << kills;
    last = version;
  }
  std::printf("kills %d, versions written %lld\n", kills, static_cast<long long>(last));
  EXPECT_GE(kills, 20);
  EXPECT_GT(last, 0) << "no writer ever completed a write";
}

}  // namespace
}  // namespace dv::securestore
