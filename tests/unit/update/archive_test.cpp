/*
 * Tests Extract, which checks a release package's SHA256 and then writes only the program
 * executable to a single output file, and SafeEntry, which judges archive entry names. ExtractTest
 * builds tar.gz packages with TarBuilder and WriteGzip in a temporary folder and takes the release
 * checksum from the written package, so only the contents decide the result. The cases cover
 * unsafe names and entry kinds, size and count limits applied from headers, caps on decompressed
 * size, cut streams, wrong checksums and zip packages for Windows. Every refusal must leave no
 * output file behind.
 */
#include "update/archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "crypto/crypto.h"
#include "package_builder.h"
#include "support/temp_dir.h"

namespace dv::update {
namespace {

using testing::TarBuilder;

// The top folder of a Linux package; kExe inside it is the one entry Extract writes out.
constexpr std::string_view kTop = "deskvigil-v1.2.3-linux-amd64";
const std::string kExe = std::string(kTop) + "/deskvigil";
// 1,048,576 bytes.
constexpr std::int64_t kMiB = 1024 * 1024;

// Hex-encoded SHA256 of the file's whole contents.
std::string Hash(const std::filesystem::path& p) {
  return core::HexEncode(crypto::SHA256(core::AsBytes(testing::Slurp(p))));
}

class ExtractTest : public ::testing::Test {
 protected:
  // The checksum is taken from the package as written, so it matches unless a test alters it; the
  // archive name sets the expected layout, tar.gz by default or a zip name for Windows.
  Release ReleaseFor(const std::filesystem::path& package, std::string archive = std::string(kTop) + ".tar.gz") {
    return Release{.Version = "1.2.3", .Commit = std::string(40, 'a'), .Archive = archive, .SHA256 = Hash(package)};
  }
  // trailing_zeros is the count of zero bytes added inside the gzip stream after the tar; finish
  // false leaves out the tar's end marker, so a header can stand without its data.
  Result<void> ExtractTar(const TarBuilder& tar, std::int64_t trailing_zeros = 0, bool finish = true) {
    testing::WriteGzip(package_, finish ? tar.Finish() : tar.Unfinished(), trailing_zeros);
    return Extract(package_, out_, "linux", ReleaseFor(package_));
  }

  testing::TempDir dir_;
  std::filesystem::path package_ = dir_ / "package";
  std::filesystem::path out_ = dir_ / "candidate";
};

TEST_F(ExtractTest, WritesOnlyTheExecutableRunnableByItsOwner) {
  TarBuilder tar;
  // Type '5' marks a directory entry; the README is a regular file that Extract must skip.
  tar.Add(std::string(kTop) + "/", "", '5').Add(std::string(kTop) + "/README.md", "notes").Add(kExe, "#!/bin/sh\n");
  ASSERT_TRUE(ExtractTar(tar)) << "extract";
  EXPECT_EQ(testing::Slurp(out_), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat(out_.c_str(), &st), 0);
  // 0700 means read, write and execute for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "README.md"));
}

TEST_F(ExtractTest, RefusesUnsafeOrInvalidEntriesAndLeavesNothing) {
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string_view error;
  };
  // Starting from a valid executable means the refusal can only come from the extra entry.
  auto exe = [] { return TarBuilder().Add(kExe, "binary"); };
  Case cases[] = {
      {"climbs out", exe().Add("../evil", "x"), "unsafe archive entry"},
      {"absolute", exe().Add("/etc/evil", "x"), "unsafe archive entry"},
      {"dot prefix", TarBuilder().Add("./" + kExe, "binary"), "unsafe archive entry"},
      {"drive", exe().Add("C:evil", "x"), "unsafe archive entry"},
      {"backslash", exe().Add("a\\b", "x"), "unsafe archive entry"},
      {"symbolic link", exe().Add("link", "", '2', 0, "/etc/passwd"), "unsafe archive entry"},
      {"hard link", exe().Add("hard", "", '1', 0, kExe), "unsafe archive entry"},
      {"hard link as the executable", TarBuilder().Add("x", "binary").Add(kExe, "", '1', 0, "x"),
       "unsafe archive entry"},
      {"device", exe().Add("dev", "", '3'), "unsafe archive entry"},
      {"fifo", exe().Add("fifo", "", '6'), "unsafe archive entry"},
      {"duplicate", exe().Add(kExe, "binary"), "invalid or duplicate executable"},
      {"empty", TarBuilder().Add(kExe, ""), "invalid or duplicate executable"},
      {"missing", TarBuilder().Add(std::string(kTop) + "/other", "x"), "package executable missing"},
      {"folder of the name", TarBuilder().Add(kExe, "", '5'), "invalid or duplicate executable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = ExtractTar(c.tar);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

TEST_F(ExtractTest, LimitsHoldBeforeTheDataIsRead) {
  // Only the header of a 200 MiB entry is there: the limit needs no more.
  auto big = ExtractTar(TarBuilder().Add(kExe, "x", '0', 200 * kMiB), 0, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "archive entry exceeds size limit");

  TarBuilder many;
  // Runs from 0 to kMaxEntries inclusive, which is kMaxEntries + 1 entries, one more than allowed.
  for (int i = 0; i <= kMaxEntries; ++i) many.Add("d" + std::to_string(i) + "/", "", '5');
  auto count = ExtractTar(many);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "too many archive entries");
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(ExtractTest, ExpansionIsCappedWhateverTheEntriesDeclare) {
  // 300 MiB declared by three entries whose zeros compress to almost nothing;
  // the third header is refused before its data.
  testing::WriteGzip(package_,
                     {{TarBuilder().Add(kExe, "binary").Header("a", 100 * kMiB).Unfinished(), 100 * kMiB},
                      {TarBuilder().Header("b", 100 * kMiB).Unfinished(), 100 * kMiB},
                      {TarBuilder().Header("c", 100 * kMiB).Unfinished(), 0}});
  auto over = Extract(package_, out_, "linux", ReleaseFor(package_));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "expanded archive exceeds size limit");

  // A valid archive followed, inside the gzip stream, by 300 MiB of zeros.
  auto bomb = ExtractTar(TarBuilder().Add(kExe, "binary"), 300 * kMiB);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(), "expanded archive exceeds size limit");
  EXPECT_FALSE(std::filesystem::exists(out_));

  // Zeros that stay under the cap are read and accepted.
  ASSERT_TRUE(ExtractTar(TarBuilder().Add(kExe, "binary"), 8 * kMiB));
}

TEST_F(ExtractTest, ChecksCutStreamsAndChecksums) {
  testing::WriteGzip(package_, TarBuilder().Add(kExe, "binary").Finish());
  Release release = ReleaseFor(package_);
  // Changes the first hex digit to a different one: '0' becomes '1', anything else becomes '0'.
  release.SHA256[0] = release.SHA256[0] == '0' ? '1' : '0';
  auto mismatch = Extract(package_, out_, "linux", release);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "package SHA256 mismatch");

  // The executable's data ends before its declared size.
  std::string cut = TarBuilder().Add(kExe, std::string(4096, 'x')).Unfinished();
  // Keeps the 512-byte header and 1000 of the 4096 data bytes, so the stream ends 3096 bytes
  // early.
  cut.resize(512 + 1000);
  testing::WriteGzip(package_, cut);
  auto short_read = Extract(package_, out_, "linux", ReleaseFor(package_));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().message().starts_with("read package: ")) << short_read.error().message();

  testing::Put(package_, "not gzip at all");
  auto plain = Extract(package_, out_, "linux", ReleaseFor(package_));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().message().starts_with("read package: ")) << plain.error().message();
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(ExtractTest, ZipPackagesForWindows) {
  const std::string archive = "deskvigil-v1.2.3-windows-amd64.zip";
  const std::string exe = "deskvigil-v1.2.3-windows-amd64/deskvigil.exe";
  {
    testing::ZipBuilder zip(package_);
    // AE_IFDIR and the other AE_ types are libarchive's entry-type constants.
    zip.Add("deskvigil-v1.2.3-windows-amd64/", "", AE_IFDIR).Add(exe, "MZ program").Close();
  }
  ASSERT_TRUE(Extract(package_, out_, "windows", ReleaseFor(package_, archive)));
  EXPECT_EQ(testing::Slurp(out_), "MZ program");
  // Removing the output lets each later case show that its own failed run wrote nothing.
  std::filesystem::remove(out_);

  struct Case {
    const char* what;
    std::string name;
    std::string data;
    unsigned type;
    std::string_view error;
  };
  const Case cases[] = {
      {"climbs out", "../evil.exe", "x", AE_IFREG, "unsafe archive entry"},
      {"symbolic link", "link", "target", AE_IFLNK, "unsafe archive entry"},
      {"duplicate", exe, "again", AE_IFREG, "invalid or duplicate executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      testing::ZipBuilder zip(package_);
      zip.Add(exe, "MZ program").Add(c.name, c.data, c.type).Close();
    }
    auto result = Extract(package_, out_, "windows", ReleaseFor(package_, archive));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

TEST(SafeEntryTest, Names) {
  // Names must be relative and use forward slashes only, with no empty, "." or ".." parts apart
  // from one trailing slash; a backslash or colon is refused anywhere, while "..." is allowed
  // because only an exact "." or ".." part counts.
  const std::pair<std::string_view, bool> cases[] = {
      {"a", true},         {"a/b", true},     {"a/b/", true},     {"deskvigil-v1/deskvigil", true},
      {"", false},         {"/", false},      {"/a", false},      {"..", false},
      {"../a", false},     {"a/../b", false}, {"a/..", false},    {"./a", false},
      {"a/./b", false},    {"a//b", false},   {"a/b//", false},   {"a\\b", false},
      {"C:/a", false},     {"a:b", false},    {".", false},       {"...", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(SafeEntry(name), safe) << core::Quote(name);
}

}  // namespace
}  // namespace dv::update
