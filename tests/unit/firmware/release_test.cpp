#include "firmware/release.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace dv::firmware {
namespace {

TEST(Validity, Models) {
  const std::string longest(32, 'm');
  for (std::string_view good : {"a", "Z", "7", "desk-1", "Desk_Mini.2", "a..b", "a-", longest.c_str()}) {
    EXPECT_TRUE(ValidModel(good)) << good;
  }
  const std::string too_long(33, 'm');
  for (std::string_view bad : {"", ".", "..", "-a", "_a", ".a", "a/b", "a b", "a%2F", "dësk", too_long.c_str()}) {
    EXPECT_FALSE(ValidModel(bad)) << bad;
  }
}

TEST(Validity, Versions) {
  // 31 bytes: the longest accepted.
  const std::string longest = "v1." + std::string(28, '9');
  for (std::string_view good : {"v0.0", "v1.10", "v10.0", "v2.0", longest.c_str()}) {
    EXPECT_TRUE(ValidVersion(good)) << good;
  }
  const std::string too_long = "v1." + std::string(29, '9');
  for (std::string_view bad : {"",
                               "v",
                               "v1",
                               "v1.",
                               "v.1",
                               "1.3",
                               "V1.2",
                               "v01.2",
                               "v1.02",
                               "v1.2.3",
                               "v1.2 ",
                               "v-1.2",
                               "v+1.2",
                               "vv1.2",
                               "beta",
                               too_long.c_str()}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
  }
}

TEST(Validity, CommitsAndChecksums) {
  EXPECT_TRUE(ValidCommit(std::string(40, 'a')));
  EXPECT_TRUE(ValidCommit(std::string(64, '0')));
  EXPECT_FALSE(ValidCommit(std::string(39, 'a')));
  EXPECT_FALSE(ValidCommit(std::string(65, 'a')));
  EXPECT_FALSE(ValidCommit(std::string(40, 'A')));
  EXPECT_FALSE(ValidCommit(std::string(39, 'a') + "g"));

  EXPECT_TRUE(ValidChecksum(std::string(64, 'f')));
  EXPECT_FALSE(ValidChecksum(std::string(63, 'f')));
  EXPECT_FALSE(ValidChecksum(std::string(40, 'f')));
  EXPECT_FALSE(ValidChecksum(std::string(63, 'f') + "F"));
}

TEST(Compare, OrdersMajorThenMinorAsNumbersOfAnyLength) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"v1.9", "v1.10", -1},
      {"v1.10", "v1.9", 1},
      {"v2.0", "v1.10", 1},
      {"v1.2", "v1.2", 0},
      {"v0.0", "v0.1", -1},
      {"v9.99", "v10.0", -1},
      // Past every integer type: compared as the numbers they write.
      {"v18446744073709551616.0", "v18446744073709551615.9", 1},
      {"v1.99999999999999999999999", "v1.100000000000000000000000", -1},
      {"v123456789012345678901234.5", "v123456789012345678901234.5", 0},
  };
  for (const auto& c : cases) {
    auto got = Compare(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b;
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
  for (auto [a, b] : {std::pair{"v1.2", "beta"}, {"1.2", "v1.2"}, {"v01.2", "v1.2"}, {"", ""}}) {
    auto got = Compare(a, b);
    ASSERT_FALSE(got) << a << " vs " << b;
    EXPECT_TRUE(got.error().Is(kInvalidVersion));
    EXPECT_EQ(got.error().message(), "firmware version must be v<major>.<minor>");
  }
}

TEST(AssetName, NamesModelAndVersion) { EXPECT_EQ(AssetName("desk-1", "v2.0"), "deskvigil-desk-1-v2.0.bin"); }

TEST(FindChecksum, ReadsTheLineOfTheFile) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string file = "deskvigil-desk-1-v2.0.bin";
  struct Case {
    std::string name;
    std::string sums;
    std::string want;                 // the checksum found, or empty
    const ErrorCode* code = nullptr;  // else the failure
  } cases[] = {
      {"two spaces", a + "  " + file + "\n", a},
      {"binary mode", a + " *" + file + "\n", a},
      {"tab, no final line feed", a + "\t" + file, a},
      {"carriage returns", b + "  other.bin\r\n" + a + "  " + file + "\r\n", a},
      {"other files around it", b + "  other.bin\n\n" + a + "  " + file + "\n" + b + "  README.md\n", a},
      {"lines of other shapes skipped",
       b + "  " + file + "  extra\n# checksum of " + file + "\n" + a + "  " + file + "\n",
       a},
      {"only one star is dropped", b + "  **" + file + "\n" + a + "  " + file + "\n", a},
      {"a second line for the file", a + "  " + file + "\n" + a + " *" + file + "\n", "", &kBadChecksum},
      {"upper case", std::string(64, 'A') + "  " + file + "\n", "", &kBadChecksum},
      {"short checksum", std::string(63, 'a') + "  " + file + "\n", "", &kBadChecksum},
      {"not hexadecimal", std::string(63, 'a') + "g  " + file + "\n", "", &kBadChecksum},
      {"only other files", b + "  other.bin\n" + b + "  " + file + ".asc\n", "", &kChecksumMissing},
      {"a name that merely contains it", b + "  x" + file + "\n", "", &kChecksumMissing},
      {"empty", "", "", &kChecksumMissing},
  };
  for (const auto& c : cases) {
    auto got = FindChecksum(c.sums, file);
    if (c.code == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.code)) << c.name << ": " << got.error().message();
      EXPECT_EQ(got.error().message(), c.code->text) << c.name;
    }
  }
}

TEST(Release, JSONKeysInOrderAndBack) {
  const Release r{.Model = "desk-1",
                  .Version = "v2.0",
                  .Commit = std::string(40, 'c'),
                  .Filename = "deskvigil-desk-1-v2.0.bin",
                  .SHA256 = std::string(64, 'e'),
                  .Size = 1024,
                  .NotesURL = "https://git.deskvigil.com/deskvigil/deskvigil_release/raw/commit/c/README.md"};
  const std::string text = core::ToJSONText(r);
  EXPECT_EQ(text,
            R"({"model":"desk-1","version":"v2.0","commit":")" + r.Commit +
                R"(","filename":"deskvigil-desk-1-v2.0.bin","sha256":")" + r.SHA256 + R"(","size":1024,"notes_url":")" +
                r.NotesURL + R"("})");
  EXPECT_EQ(core::DumpCompact(ToJSON(r)), text);
  auto back = core::ReadRecord<Release>(*core::ParseJSON(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Empty members are written too.
  EXPECT_EQ(core::ToJSONText(Release{}),
            R"({"model":"","version":"","commit":"","filename":"","sha256":"","size":0,"notes_url":""})");
}

}  // namespace
}  // namespace dv::firmware
