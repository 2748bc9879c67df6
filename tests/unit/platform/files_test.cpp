/*
 * Checks three file helpers against the real filesystem inside a fresh temporary directory.
 * OpenForAppend must create owner-only files and append to existing ones. SameFile must compare
 * device and inode, not path text or content. CreateSymlink must refuse to replace an existing
 * entry. Each helper returns either a value or an error, and the tests check both the error's kind
 * and its exact message.
 */
#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dv::platform {
namespace {

// A log file is private from the moment it exists, whatever the umask, and an
// existing one is appended to.
TEST(OpenForAppend, CreatesOwnerOnlyAndAppends) {
  dv::testing::TempDir dir;
  const auto path = dir / "daemon.log";
  // The mask is cleared so that a file created with mode 0666 would really be 0666. A 0600 result
  // therefore comes from OpenForAppend itself, not from the process umask. The old mask goes back
  // at once so the rest of the test binary keeps it.
  const mode_t old_mask = ::umask(0);
  auto first = OpenForAppend(path);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message();
  std::fputs("one\n", *first);
  std::fclose(*first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = OpenForAppend(path);
  ASSERT_TRUE(second);
  std::fputs("two\n", *second);
  std::fclose(*second);
  // Reopening adds to the end instead of truncating, so both writes remain, in order.
  EXPECT_EQ(dv::testing::Slurp(path), "one\ntwo\n");

  // The parent directory does not exist and is not created, so the open fails with kNotExist.
  auto missing = OpenForAppend(dir / "no" / "such.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist)) << missing.error().message();
}

// The same file is the same device and inode, whatever path leads to it; equal
// bytes elsewhere are another file.
TEST(SameFile, IdentityNotPathTextNorContent) {
  dv::testing::TempDir dir;
  const auto file = dir / "program";
  dv::testing::Put(file, "bytes");
  dv::testing::Put(dir / "copy", "bytes");
  std::filesystem::create_hard_link(file, dir / "hard");
  std::filesystem::create_symlink(file, dir / "soft");
  // A directory link gives a path whose text differs at a directory step but still reaches the
  // same inode.
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked");
  struct Case {
    std::filesystem::path other;
    bool want;
  };
  const Case cases[] = {
      {file, true},
      {dir / "." / "program", true},
      {dir / "linked" / "program", true},
      {dir / "hard", true},
      {dir / "soft", true},
      {dir / "copy", false},
      {dir / "absent", false},
  };
  for (const auto& c : cases) {
    const auto same = SameFile(file, c.other);
    ASSERT_TRUE(same) << c.other << ": " << same.error().message();
    EXPECT_EQ(*same, c.want) << c.other;
  }
  // Looking below a regular file fails with ENOTDIR. SameFile reports that as an error, unlike the
  // absent path above, which answers false.
  const auto denied = SameFile(file / "below", file);
  ASSERT_FALSE(denied) << "a path through a file is an error, not \"absent\"";
  EXPECT_EQ(denied.error().message(), "stat " + (file / "below").string() + ": not a directory");
}

TEST(CreateSymlink, LinksAndNeverReplaces) {
  dv::testing::TempDir dir;
  const auto link = dir / "link";
  // The target does not exist; only the link text is stored.
  ASSERT_TRUE(CreateSymlink("/target/of/link", link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "/target/of/link");
  const auto again = CreateSymlink("/elsewhere", link);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "symlink " + link.string() + ": file exists");
  EXPECT_EQ(std::filesystem::read_symlink(link), "/target/of/link");
}

}  // namespace
}  // namespace dv::platform
