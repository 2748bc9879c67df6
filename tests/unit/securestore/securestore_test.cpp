/*
 * Tests the secure store's file operations in a temporary directory. Covered are JSON writes that
 * create owner-only folders and keep a timestamped backup of each previous content, raw byte
 * writes, and refusals of links and non-regular files. Reads narrow permissions and wrap parse and
 * decode errors, and there are helpers for new files, replacement, executables and log folders.
 * Modes are read with symlink_status, so a link's own mode is compared, not its target's. The last
 * tests cover the owner-only SDDL strings and the JSON nesting bound on read.
 */
#include "securestore/securestore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"

namespace dv::securestore {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// Mode 0600.
constexpr fs::perms kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
// Mode 0700.
constexpr fs::perms kOwnerAll = fs::perms::owner_all;

// Does not follow links, and is masked to the permission bits alone.
fs::perms Mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

// Everything in `folder` except `target` itself, sorted by name.
std::vector<fs::path> Others(const fs::path& folder, const fs::path& target) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != target) out.push_back(e.path());
  }
  // Backup names carry their timestamp, so sorting by name puts the older backups first.
  std::sort(out.begin(), out.end());
  return out;
}

// Ordered JSON keeps "n" before "text", which makes the written text predictable.
core::OrderedJson Doc(int n) {
  core::OrderedJson j = core::OrderedJson::object();
  j["n"] = n;
  j["text"] = "value " + std::to_string(n);
  return j;
}

TEST(Write, NewFileGetsOwnerOnlyFoldersAndNoBackup) {
  TempDir dir;
  const fs::path target = dir / "a/b/config.json";
  ASSERT_TRUE(Write(target, Doc(1)));
  // Two-space indent and a trailing newline; every missing folder on the path is created 0700, and
  // a new file gets no backup.
  EXPECT_EQ(Slurp(target), "{\n  \"n\": 1,\n  \"text\": \"value 1\"\n}\n");
  EXPECT_EQ(Mode(target), kOwnerFile);
  EXPECT_EQ(Mode(dir / "a/b"), kOwnerAll);
  EXPECT_EQ(Mode(dir / "a"), kOwnerAll);
  EXPECT_TRUE(Others(dir / "a/b", target).empty());
}

TEST(Write, EachOverwriteLeavesOneBackupOfThePreviousContent) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  // "config.json.deskvigil-" yyyymmdd "T" hhmmss "." nnnnnnnnn ".bak"
  auto backup_name = [](const std::string& name) {
    const std::string prefix = "config.json.deskvigil-";
    // The prefix is followed by a 25-character stamp and ".bak", 29 characters in all: 8 digits,
    // 'T' at index 8, 6 digits, '.' at index 15, then 9 digits.
    if (name.size() != prefix.size() + 29 || !name.starts_with(prefix) || !name.ends_with(".bak")) return false;
    const std::string stamp = name.substr(prefix.size(), 25);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
      if (i == 8 ? stamp[i] != 'T' : i == 15 ? stamp[i] != '.' : !digit) return false;
    }
    return true;
  };
  ASSERT_TRUE(Write(target, Doc(1)));

  // The second write leaves one backup holding the first content, 0600.
  ASSERT_TRUE(Write(target, Doc(2)));
  auto others = Others(dir.path(), target);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(backup_name(others[0].filename().string())) << others[0];
  EXPECT_EQ(Slurp(others[0]), core::DumpFile(Doc(1)));
  EXPECT_EQ(Mode(others[0]), kOwnerFile);

  // The third write adds a second backup; the first one stays.
  ASSERT_TRUE(Write(target, Doc(3)));
  others = Others(dir.path(), target);
  ASSERT_EQ(others.size(), 2u);
  // The names sort by time, so the older backup comes first.
  EXPECT_EQ(Slurp(others[0]), core::DumpFile(Doc(1)));
  EXPECT_EQ(Slurp(others[1]), core::DumpFile(Doc(2)));
  EXPECT_EQ(Slurp(target), core::DumpFile(Doc(3)));
}

TEST(Write, BytesGoThroughUnchanged) {
  TempDir dir;
  const fs::path target = dir / "hooks.toml";
  // The explicit length keeps the bytes after the embedded NUL, which a plain literal would cut
  // off.
  const std::string bytes = std::string("a = 1\n\0binary\xff", 15);
  ASSERT_TRUE(writeBytes(target, bytes));
  EXPECT_EQ(Slurp(target), bytes);
  // An empty write leaves an empty file, not a missing one.
  ASSERT_TRUE(writeBytes(target, ""));
  EXPECT_EQ(Slurp(target), "");
}

TEST(BackupPath, UTCWithNanoseconds) {
  struct Case {
    core::Time at;
    std::string want;
  };
  // The second case's third argument of 3600 gives the same clock fields as the first, so the name
  // does not depend on it; nanoseconds are always 9 zero-padded digits.
  const Case cases[] = {
      {core::Time::FromUnix(1767366245, 123456789), "/x/c.json.deskvigil-20260102T150405.123456789.bak"},
      {core::Time::FromUnix(1767366245, 5, 3600), "/x/c.json.deskvigil-20260102T150405.000000005.bak"},
      {core::Time::FromUnix(0), "/x/c.json.deskvigil-19700101T000000.000000000.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupPath("/x/c.json", c.at).string(), c.want);
}

// A real file, a folder, a link to the file, a real folder and a link to that folder.
TEST(Refusals, LinksFoldersAndOtherTypes) {
  TempDir dir;
  const fs::path real = dir / "real.json";
  Put(real, "{}\n");
  fs::create_directory(dir / "folder");
  fs::create_symlink(real, dir / "link.json");
  fs::create_directory(dir / "realdir");
  fs::create_directory_symlink(dir / "realdir", dir / "linkdir");

  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"write over a folder", [&] { return Write(dir / "folder", Doc(1)); }, "destination must be a regular file"},
      {"write over a link", [&] { return Write(dir / "link.json", Doc(1)); }, "destination must be a regular file"},
      {"write into a linked folder",
       [&] { return Write(dir / "linkdir/c.json", Doc(1)); },
       "configuration directory must be a directory"},
      {"check a folder", [&] { return Check(dir / "folder"); }, "configuration must be a regular file"},
      {"check a link", [&] { return Check(dir / "link.json"); }, "configuration must be a regular file"},
      {"read a link",
       [&] {
         Json j;
         return Read(dir / "link.json", j);
       },
       "configuration must be a regular file"},
      {"protect a linked executable",
       [&] { return ProtectExecutable(dir / "link.json"); },
       "executable must be a regular file"},
      {"protect a folder as executable",
       [&] { return ProtectExecutable(dir / "folder"); },
       "executable must be a regular file"},
      {"log file that is a folder",
       [&] { return WriteLogDirectory(dir / "folder"); },
       "configuration must be a regular file"},
  };
  // The group read bit is added first, so any narrowing done through the link would show on
  // `real`.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Every operation must fail with its exact message, whatever the kind of path.
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Nothing reached through a link was touched.
  EXPECT_EQ(Slurp(real), "{}\n");
  EXPECT_EQ(Mode(real), kOwnerFile | fs::perms::group_read);
  EXPECT_TRUE(fs::is_empty(dir / "realdir"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
}

TEST(Read, RestoresOwnerOnlyAccessBeforeReading) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  ASSERT_TRUE(Write(target, Doc(7)));
  // Both the file and its folder are opened to everyone before the read.
  fs::permissions(target, fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  Json j;
  ASSERT_TRUE(Read(target, j));
  EXPECT_EQ(j["n"], 7);
  // Read narrows the file back to 0600 but leaves the folder as it is.
  EXPECT_EQ(Mode(target), kOwnerFile);
  // The next write narrows the folder again too.
  ASSERT_TRUE(Write(target, Doc(8)));
  EXPECT_EQ(Mode(dir.path()), kOwnerAll);
}

TEST(Read, InvalidJSONNamesTheParserError) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  Put(target, "{\"n\": 1,");
  // The expected message is built from the parser's own error for the same text.
  const std::string parser = core::ParseJSON("{\"n\": 1,").error().message();
  Json j = "untouched";
  auto r = Read(target, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read configuration: " + parser);
  // A failed read leaves the output as it was.
  EXPECT_EQ(j, "untouched");
}

TEST(Read, DecoderErrorsAreWrappedAndItsPartialWorkStays) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  Put(target, R"({"a": "x", "b": 5})");
  struct Record {
    std::string a, b;
  } record;
  auto decode = [](const Json& v, Record& out) -> Result<void> {
    // "a" is read first and succeeds; "b" holds a number and fails.
    DV_TRY(core::ReadText(v, "a", out.a));
    DV_TRY(core::ReadText(v, "b", out.b));
    return {};
  };
  auto r = Read(target, record, decode);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(read configuration: json: cannot read number into field "b" of type string)");
  // What the decoder set before it failed is kept.
  EXPECT_EQ(record.a, "x");
}

TEST(Read, MissingFileIsTheNotExistError) {
  TempDir dir;
  Json j;
  auto r = Read(dir / "absent.json", j);
  ASSERT_FALSE(r);
  // The error is recognised as not-exist and its message carries the system text.
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos) << r.error().message();
  // Reading a missing file creates nothing.
  EXPECT_FALSE(fs::exists(dir / "absent.json"));
}

TEST(WriteNew, RefusesAnExistingFile) {
  TempDir dir;
  const fs::path target = dir / "b.bak";
  ASSERT_TRUE(writeNew(target, "one"));
  EXPECT_EQ(Mode(target), kOwnerFile);
  // The second write finds the file present, fails and leaves "one" in place.
  auto again = writeNew(target, "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(Slurp(target), "one");
}

TEST(ReplaceFile, MovesOverTheTarget) {
  TempDir dir;
  Put(dir / "new", "new");
  Put(dir / "old", "old");
  ASSERT_TRUE(replaceFile(dir / "new", dir / "old"));
  EXPECT_EQ(Slurp(dir / "old"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The source is gone after the move, so a second call fails.
  EXPECT_FALSE(replaceFile(dir / "new", dir / "old"));
}

TEST(ProtectExecutable, KeepsTheOwnersRightToRun) {
  TempDir dir;
  const fs::path exe = dir / "deskvigil";
  Put(exe, "#!/bin/sh\n");
  fs::permissions(exe, fs::perms::all);
  // Narrowed to 0700, which keeps the owner's right to run the file.
  ASSERT_TRUE(ProtectExecutable(exe));
  EXPECT_EQ(Mode(exe), kOwnerAll);
  EXPECT_TRUE(IsNotExist(ProtectExecutable(dir / "absent").error()));
}

// A program written in place may be run from the moment it is there; the copy
// of the one it replaced is kept to restore by hand, never to be run.
TEST(WriteExecutable, RunnableByItsOwnerWithAPrivateBackup) {
  TempDir dir;
  const fs::path exe = dir / "bin" / "deskvigil";
  // The first write creates the bin folder and the program, 0700, with no backup.
  ASSERT_TRUE(writeExecutable(exe, "one"));
  EXPECT_EQ(Mode(exe), kOwnerAll);
  EXPECT_TRUE(Others(dir / "bin", exe).empty());
  ASSERT_TRUE(writeExecutable(exe, "two"));
  EXPECT_EQ(Slurp(exe), "two");
  EXPECT_EQ(Mode(exe), kOwnerAll);
  const auto backups = Others(dir / "bin", exe);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(Slurp(backups[0]), "one");
  // The backup is 0600, so it can't be run as it stands.
  EXPECT_EQ(Mode(backups[0]), kOwnerFile);
}

TEST(WriteLogDirectory, PreparesFolderAndChecksAnExistingLog) {
  TempDir dir;
  const fs::path log = dir / "logs/deep/daemon.log";
  // Folders are created 0700, but the log itself is not created.
  ASSERT_TRUE(WriteLogDirectory(log));
  EXPECT_EQ(Mode(dir / "logs/deep"), kOwnerAll);
  EXPECT_FALSE(fs::exists(log));

  Put(log, "line\n");
  fs::permissions(log, fs::perms::all);
  // An existing log is narrowed to 0600 and its lines are kept.
  ASSERT_TRUE(WriteLogDirectory(log));
  EXPECT_EQ(Mode(log), kOwnerFile);
  EXPECT_EQ(Slurp(log), "line\n");
}

TEST(OwnerOnlySDDL, FilesAndFolders) {
  struct Case {
    std::string sid;
    bool folder;
    std::string want;
  };
  // The given SID appears in the first entry; the file and folder strings differ only in each
  // entry's flag field.
  const Case cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001",
       false,
       "D:P(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;FA;;;SY)"},
      {"S-1-5-21-1004336348-1177238915-682003330-1001",
       true,
       "D:P(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;OICI;FA;;;SY)"},
      {"S-1-5-18", true, "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;SY)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::OwnerOnlySDDL(c.sid, c.folder), c.want);
}

TEST(Read, RefusesNestingPastTheBound) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  for (const bool objects : {false, true}) {
    for (const auto& c : dv::testing::kDepthCases) {
      // Unlike the Decode test, the nested value is the whole document, so its depth is `levels`.
      Put(target, dv::testing::Nested(c.levels, objects));
      Json j;
      auto r = Read(target, j);
      EXPECT_EQ(r.has_value(), c.accepted) << c.levels;
      if (!r) {
        // Refusals name the 512-level bound after the "read configuration: " prefix.
        EXPECT_TRUE(r.error().message().starts_with("read configuration: json: nesting deeper than 512 levels"));
      }
    }
  }
}

}  // namespace
}  // namespace dv::securestore
