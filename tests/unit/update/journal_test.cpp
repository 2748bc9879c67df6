/*
 * Tests Journal, which keeps one update Operation as state.json in a folder. Phase sets the phase
 * and UpdatedAt from the clock given to the constructor and writes compact JSON with snake_case
 * keys in a fixed order. Read returns an empty optional when there is no file, and otherwise an
 * Operation or an error for oversize files, bad identity fields and malformed JSON.
 */
#include "update/journal.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dv::update {
namespace {

namespace fs = std::filesystem;

Operation Sample() {
  Operation op;
  op.ID = std::string(32, 'a');
  op.TargetVersion = "1.2.4";
  op.PreviousVersion = "1.2.3";
  op.Phase = "downloading";
  op.StartedAt = *core::Time::Parse("2026-12-17T10:00:00Z");
  op.Release = {.Version = "1.2.4",
                .Commit = std::string(40, 'c'),
                .Archive = "deskvigil-v1.2.4-linux-amd64.tar.gz",
                .SHA256 = std::string(64, 'd'),
                .NotesURL = "https://example.test/README.md"};
  op.HealthURL = "http://127.0.0.1:8080/healthz";
  op.OldPID = 4242;
  return op;
}

TEST(JournalTest, WritesEveryMemberAndReadsItBack) {
  testing::TempDir dir;
  const core::Time now = *core::Time::Parse("2026-12-17T10:00:05Z");
  // The injected clock makes UpdatedAt, and so the written text, exact.
  Journal journal(dir.path(), plainlog::Logger::Discard(), [now] { return now; });
  Operation op = Sample();
  ASSERT_TRUE(journal.Phase(op, phase::kVerifying));
  EXPECT_EQ(op.UpdatedAt, now);
  // The whole text is compared, so the key order and the absence of spaces are part of the format.
  EXPECT_EQ(testing::Slurp(dir / "state.json"),
            R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","target_version":"1.2.4","previous_version":"1.2.3",)"
            R"("phase":"verifying","started_at":"2026-12-17T10:00:00Z","updated_at":"2026-12-17T10:00:05Z",)"
            R"("release":{"version":"1.2.4","commit":"cccccccccccccccccccccccccccccccccccccccc",)"
            R"("archive":"deskvigil-v1.2.4-linux-amd64.tar.gz",)"
            R"("sha256":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
            R"("notes_url":"https://example.test/README.md"},)"
            R"("health_url":"http://127.0.0.1:8080/healthz","old_pid":4242})");
  auto read = journal.Read();
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->HealthURL, op.HealthURL);
  EXPECT_EQ((*read)->OldPID, 4242);
  // Comparing the JSON text of both checks every member of the round trip at once.
  EXPECT_EQ(core::ToJSONText(**read), core::ToJSONText(op));
}

TEST(JournalTest, NoJournalIsNoOperation) {
  testing::TempDir dir;
  auto read = Journal(dir.path(), plainlog::Logger::Discard()).Read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

TEST(JournalTest, RefusesWhatIsNotAJournal) {
  testing::TempDir dir;
  Journal journal(dir.path(), plainlog::Logger::Discard());
  const fs::path path = dir / "state.json";
  const std::string good = EncodeJournal(Sample());
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string_view> cases[] = {
      {good + std::string(kMaxJournalBytes + 1 - good.size(), ' '), "invalid update journal"},
      {with(std::string(32, 'a'), std::string(31, 'a')), "invalid update journal identity"},
      {with(std::string(32, 'a'), std::string(32, 'A')), "invalid update journal identity"},
      {with("\"target_version\":\"1.2.4\"", "\"target_version\":\"1.2.4-rc1\""), "invalid update journal identity"},
      {"{", "read update journal: "},
      {with("4242", "\"4242\""), "read update journal: "},
  };
  for (const auto& [text, error] : cases) {
    testing::Put(path, text);
    auto read = journal.Read();
    ASSERT_FALSE(read) << text.substr(0, 80);
    EXPECT_TRUE(read.error().message().starts_with(error)) << read.error().message();
  }
  // The largest journal allowed is read.
  testing::Put(path, good + std::string(kMaxJournalBytes - good.size(), ' '));
  EXPECT_TRUE(journal.Read());

  fs::remove(path);
  // A folder named state.json is refused rather than treated as no journal.
  fs::create_directory(path);
  auto folder = journal.Read();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "invalid update journal");
}

}  // namespace
}  // namespace dv::update
