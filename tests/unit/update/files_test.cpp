/*
 * Tests helpers from update/files.h: building the health URL from a listen address, private
 * folders, the update lock, atomic file writes and copies, path comparison and the candidate's
 * version check. Each test works in its own temporary folder. Modes are read with lstat, so a link
 * is judged by its own entry rather than its target, and the version check runs real shell
 * scripts.
 */
#include "update/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dv::update {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links; the mask keeps the permission bits plus setuid, setgid and sticky.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void Script(const fs::path& path, std::string_view body) {
  testing::Put(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(HealthURLTest, LoopbackForWildcardsAndBracketsForIPv6) {
  const std::pair<std::string_view, std::string_view> ok[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/healthz"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/healthz"},
      {"[::]:9000", "http://[::1]:9000/healthz"},
      {"[::1]:7", "http://[::1]:7/healthz"},
      {"[fe80::1]:80", "http://[fe80::1]:80/healthz"},
      {"localhost:1", "http://localhost:1/healthz"},
  };
  for (const auto& [listen, url] : ok) {
    auto got = HealthURL(listen);
    ASSERT_TRUE(got) << listen;
    EXPECT_EQ(*got, url);
  }
  for (std::string_view bad : {":8080", "", "/x"}) {
    auto got = HealthURL(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid update health address");
  }
}

TEST(PrivateDirTest, CreatesOwnerOnlyAndRefusesALink) {
  testing::TempDir dir;
  ASSERT_TRUE(PrivateDir(dir / "a/b"));
  EXPECT_EQ(Mode(dir / "a/b"), 0700u);
  // A link to a valid private folder is still refused.
  fs::create_directory_symlink(dir / "a/b", dir / "link");
  auto linked = PrivateDir(dir / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "update directory must not be a symlink");
}

TEST(AcquireTest, ConflictsInsideOneProcessUntilClosed) {
  testing::TempDir dir;
  const fs::path path = dir / "update.lock";
  auto first = Acquire(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(Mode(path), 0600u);
  // Another descriptor of the file opened and closed does not drop the lock.
  { std::ifstream other(path); }
  auto second = Acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kConflict));
  // Closing releases the lock, so the next Acquire succeeds.
  first->Close();
  EXPECT_TRUE(Acquire(path));

  fs::create_directory(dir / "folder.lock");
  auto folder = Acquire(dir / "folder.lock");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "invalid update lock");
}

TEST(AtomicFileTest, ReplacesWithTheRightModeAndRefusesNonFiles) {
  testing::TempDir dir;
  ASSERT_TRUE(AtomicFile(dir / "state.json", "one"));
  // The second write replaces the first, and a plain file gets mode 0600.
  ASSERT_TRUE(AtomicFile(dir / "state.json", "two"));
  EXPECT_EQ(testing::Slurp(dir / "state.json"), "two");
  EXPECT_EQ(Mode(dir / "state.json"), 0600u);

  ASSERT_TRUE(AtomicFile(dir / "program", "#!/bin/sh\n", FileKind::kExecutable));
  EXPECT_EQ(Mode(dir / "program"), 0700u);
  // The copy keeps the source's executable mode of 0700.
  ASSERT_TRUE(AtomicCopy(dir / "copy", dir / "program"));
  EXPECT_EQ(testing::Slurp(dir / "copy"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dir / "copy"), 0700u);

  fs::create_directory(dir / "folder");
  // Refused even though the link points to a regular file, and the target keeps "two".
  fs::create_symlink(dir / "state.json", dir / "link");
  for (const char* name : {"folder", "link"}) {
    auto refused = AtomicFile(dir / name, "x");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "destination is not a regular file");
  }
  EXPECT_EQ(testing::Slurp(dir / "state.json"), "two");
  // A refused write must leave no temporary ".update-" file behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-")) << entry.path();
  }
}

TEST(SamePathTest, ResolvesLinksAndKeepsCase) {
  testing::TempDir dir;
  testing::Put(dir / "deskvigil", "x");
  fs::create_symlink(dir / "deskvigil", dir / "link");
  EXPECT_TRUE(SamePath(dir / "link", dir / "deskvigil"));
  EXPECT_TRUE(SamePath(dir / "./deskvigil", dir / "deskvigil"));
  // Comparison is case-sensitive, even on file systems that ignore case.
  EXPECT_FALSE(SamePath(dir / "DeskVigil", dir / "deskvigil"));
  // A path that does not exist matches nothing, not even itself.
  EXPECT_FALSE(SamePath(dir / "missing", dir / "missing"));
}

TEST(VerifyVersionTest, RunsAloneInItsFolderWithBoundedOutput) {
  testing::TempDir dir;
  const fs::path folder = dir / "tx";
  fs::create_directory(folder);
  ::setenv("DV_DAEMON_SECRET", "secret", 1);
  // Canonical so the folder matches the resolved path the script prints.
  const std::string where = fs::canonical(folder).string();
  Script(folder / "candidate", R"sh(echo "$1:${DV_DAEMON_SECRET:-none}:$(pwd)")sh");
  // The expected output shows that the candidate got "version" as its argument, no
  // DV_DAEMON_SECRET in its environment, and the transaction folder as its working directory.
  ASSERT_TRUE(VerifyVersion({}, folder / "candidate", "version:none:" + where));

  struct Case {
    const char* what;
    const char* body;
    std::string_view error;
  };
  const Case cases[] = {
      {"other version", "echo 1.2.4", "candidate version mismatch"},
      {"failing", "exit 3", "candidate version check: exit status 3"},
      {"chatty", "head -c 5000 /dev/zero", "candidate version check: output exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script(folder / "candidate", c.body);
    auto got = VerifyVersion({}, folder / "candidate", "1.2.3");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  ::unsetenv("DV_DAEMON_SECRET");
}

}  // namespace
}  // namespace dv::update
