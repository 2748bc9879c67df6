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
  EXPECT_EQ(dv::testing::Slurp(path), "one\ntwo\n");

  auto missing = OpenForAppend(dir / "no" / "such.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist)) << missing.error().message();
}

}  // namespace
}  // namespace dv::platform
