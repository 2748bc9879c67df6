/*
 * Tests plainlog's text format and logger. Handler::Format renders a record as "[date time]
 * [LEVEL] message key=value ...", quoting values only when needed, naming in-between levels by
 * their offset, and joining group names into dotted key prefixes. Attributes and groups preset
 * with WithAttrs and WithGroup apply to every record. Logger drops records below the handler's
 * level and hands each line to the writer whole, even under concurrent calls. ParseLevel accepts
 * the lowercase level names only.
 */
#include "plainlog/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace dv::plainlog {
namespace {

// Keeps every written line for inspection, with no locking of its own, so the many-thread test
// also checks that Write calls reach it one at a time.
class CollectWriter final : public LineWriter {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// 2026-03-01 09:05:07.250 local time at +08:00.
const core::Time kAt = core::Time::FromUnix(1772327107, 250'000'000, 8 * 3600);

// A handler at kDebug filters nothing; Format returns the line instead of writing it, so the
// writer is discarded. The header keeps whole seconds and drops kAt's 250 ms.
std::string Line(std::string_view message, std::initializer_list<Attr> attrs, Level level = kInfo) {
  Handler h(std::make_shared<DiscardWriter>(), kDebug);
  return h.Format(Record{kAt, level, message, std::span<const Attr>(attrs.begin(), attrs.size())});
}

// A value with no space stays bare, backslash and all; the space in "C:\my work" forces quotes,
// and inside quotes the backslash is doubled.
TEST(Handler, TheDocumentedExampleLine) {
  EXPECT_EQ(Line("session state changed",
                 {{"session_id", "abcd1234"},
                  {"provider", "codex"},
                  {"cwd", "C:\\work"},
                  {"from", "working"},
                  {"to", "task_success"}}),
            "[2026-03-01 09:05:07] [INFO] session state changed session_id=abcd1234 provider=codex cwd=C:\\work "
            "from=working to=task_success");
  EXPECT_EQ(Line("x", {{"cwd", "C:\\my work"}}), "[2026-03-01 09:05:07] [INFO] x cwd=\"C:\\\\my work\"");
}

TEST(Handler, ValueFormats) {
  struct Case {
    Attr attr;
    std::string_view want;
  };
  const Case cases[] = {
      {{"k", ""}, R"(k="")"},
      {{"k", "a=b"}, R"(k="a=b")"},
      {{"k", "say \"x\""}, R"(k="say \"x\"")"},
      {{"k", "a\tb"}, R"(k="a\tb")"},
      {{"k", "line\nbreak"}, R"(k="line\nbreak")"},
      {{"k", "cr\rforged"}, R"(k="cr\rforged")"},
      {{"k", "esc\x1b[31m"}, R"(k="esc\x1b[31m")"},
      {{"k", "bad\xff"}, R"(k="bad\xff")"},
      {{"k", "\xE6\x97\xA5\xE6\x9C\xAC"}, "k=\xE6\x97\xA5\xE6\x9C\xAC"},
      {{"k", "nbsp\xC2\xA0x"}, R"(k="nbsp\u00a0x")"},
      {{"k", -42}, "k=-42"},
      {{"k", std::uint64_t{18446744073709551615u}}, "k=18446744073709551615"},
      {{"k", true}, "k=true"},
      {{"k", 0.25}, "k=0.25"},
      {{"k", 1e6}, "k=1e+06"},
      {{"k", 123456.0}, "k=123456"},
      {{"k", 1.5e-7}, "k=1.5e-07"},
      {{"k", 0.0001}, "k=0.0001"},
      {{"k", 100.0}, "k=100"},
      {{"k", -2.5e21}, "k=-2.5e+21"},
      {{"k", 0.0}, "k=0"},
      {{"k", 0.1 + 0.2}, "k=0.30000000000000004"},
      {{"k", core::Duration(std::chrono::seconds(300))}, "k=5m0s"},
      {{"k", core::Duration(std::chrono::microseconds(20))}, "k=20\xC2\xB5s"},
      {{"k", kAt}, "k=2026-03-01T09:05:07.250+08:00"},
      {{"k", core::Time::FromUnix(0)}, "k=1970-01-01T00:00:00.000Z"},
      {{"k", Error("open config: no such file")}, R"(k="open config: no such file")"},
      {{"k", Value::Owned("[a b]")}, R"(k="[a b]")"},
  };
  for (const auto& c : cases) {
    Handler h(std::make_shared<DiscardWriter>(), kDebug);
    const std::string line = h.Format(Record{kAt, kInfo, "m", std::span<const Attr>(&c.attr, 1)});
    // Keeps only the attribute text after the message "m".
    EXPECT_EQ(line.substr(line.find(" m ") + 3), c.want);
  }
}

// The cases imply kDebug -4, kInfo 0, kWarn 4 and kError 8. Any other level is named from the
// nearest named level below it plus the gap (12 gives ERROR+4), and a level under kDebug counts
// down from it (-6 gives DEBUG-2).
TEST(Handler, LevelNames) {
  struct Case {
    Level level;
    std::string_view name;
  };
  const Case cases[] = {{kDebug, "DEBUG"},
                        {kInfo, "INFO"},
                        {kWarn, "WARN"},
                        {kError, "ERROR"},
                        {2, "INFO+2"},
                        {12, "ERROR+4"},
                        {-6, "DEBUG-2"},
                        {-1, "DEBUG+3"},
                        {5, "WARN+1"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name);
  EXPECT_EQ(Line("m", {}, kWarn), "[2026-03-01 09:05:07] [WARN] m");
}

TEST(Handler, GroupsAndEmptyAttributes) {
  EXPECT_EQ(Line("m", {Group("req", {{"method", "GET"}, {"status", 200}})}),
            "[2026-03-01 09:05:07] [INFO] m req.method=GET req.status=200");
  // An attribute with an empty key and empty value is dropped entirely.
  EXPECT_EQ(Line("m", {{"", Value()}, {"k", "v"}}), "[2026-03-01 09:05:07] [INFO] m k=v");
  // A group with an empty name adds no prefix; its members appear at the top level.
  EXPECT_EQ(Line("m", {Group("", {{"a", 1}})}), "[2026-03-01 09:05:07] [INFO] m a=1");

  Handler base(std::make_shared<DiscardWriter>(), kInfo);
  const Attr preset[] = {{"node", "n1"}};
  // The preset node=n1 comes before the group, so it stays unprefixed. Record attributes get "g.",
  // and a nested group adds its own segment (g.sub.x).
  const Handler derived = base.WithAttrs(preset).WithGroup("g");
  const Attr own[] = {{"k", "v"}, Group("sub", {{"x", 1}})};
  EXPECT_EQ(derived.Format(Record{kAt, kInfo, "m", own}), "[2026-03-01 09:05:07] [INFO] m node=n1 g.k=v g.sub.x=1");
}

// Debug falls below the kInfo threshold. An Error value with no space is written bare.
TEST(Logger, BelowTheLevelNothingIsWritten) {
  auto writer = std::make_shared<CollectWriter>();
  Logger log(std::make_shared<Handler>(writer, kInfo));
  log.Debug("hidden", {{"k", 1}});
  log.Info("shown", {{"k", 1}});
  log.Error("failed", {{"error", Error("boom")}});
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_TRUE(writer->lines[0].ends_with("] [INFO] shown k=1"));
  EXPECT_TRUE(writer->lines[1].ends_with("] [ERROR] failed error=boom"));
  EXPECT_FALSE(log.Enabled(kDebug));
  EXPECT_TRUE(log.Enabled(kWarn));
}

// Four threads of 500 calls give 2000 lines. The jthreads join when the inner scope closes, before
// the count. Each line must still end with its 200-character pad, which a split or merged line
// would break.
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  auto writer = std::make_shared<CollectWriter>();
  Logger log(std::make_shared<Handler>(writer, kDebug));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) log.Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  ASSERT_EQ(writer->lines.size(), 2000u);
  for (const auto& line : writer->lines) {
    ASSERT_EQ(line.find('\n'), std::string::npos);
    ASSERT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
  }
}

// Matching is case-sensitive, so "INFO" fails, and the message lists the accepted spellings.
TEST(ParseLevel, NamesAndError) {
  EXPECT_EQ(*ParseLevel("debug"), kDebug);
  EXPECT_EQ(*ParseLevel("error"), kError);
  auto bad = ParseLevel("INFO");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(invalid log level "INFO" (want debug, info, warn, or error))");
}

}  // namespace
}  // namespace dv::plainlog
