/*
 * Tests the rate-limit reader, the JSON form of a snapshot, and the collector that fetches limits
 * from a server over a WebSocket. ParseRateLimits is checked against each answer shape, and a
 * Snapshot is written with ToJSON and read back with SnapshotFromJSON. The collector tests run
 * refresh or Run on another thread while the PeerTest fixture's peer plays the server.
 * ServeRateLimits fixes the exact messages the collector must send, and their order, before it
 * gets an answer.
 */
#include "codexusage/usage.h"

#include "fixture.h"

namespace dv::codexusage::testing {
namespace {

// Keeps each limit's ID in its original order, so comparing against an expected vector checks both
// which ids appear and in what order.
std::vector<std::string> Ids(const std::vector<Limit>& limits) {
  std::vector<std::string> ids;
  for (const auto& l : limits) ids.push_back(l.ID);
  return ids;
}

TEST(RateLimits, AnswerForms) {
  struct Case {
    std::string answer;
    std::vector<std::string> ids;
  };
  // Keys of rateLimitsByLimitId become the ids even when the inner limitId differs ("key", not
  // "other"). Ids sort byte-wise, so "B" comes before "a". An empty map falls back to the single
  // rateLimits entry, and a missing limitId gives an empty id.
  const Case cases[] = {
      {R"({"rateLimits":{"limitId":"codex","primary":null}})", {"codex"}},
      {R"({"rateLimits":{"limitName":"x"}})", {""}},
      {R"({"rateLimits":{"limitId":"solo"},"rateLimitsByLimitId":{"b":{"limitId":"b"},"a":{"limitId":"a"}}})",
       {"a", "b"}},
      {R"({"rateLimits":{"limitId":"solo"},"rateLimitsByLimitId":{}})", {"solo"}},
      {R"({"rateLimitsByLimitId":{"key":{"limitId":"other"}}})", {"key"}},
      {R"({"rateLimitsByLimitId":{"z":{},"B":{},"a":{}}})", {"B", "a", "z"}},
  };
  for (const auto& c : cases) {
    auto limits = ParseRateLimits(c.answer);
    ASSERT_TRUE(limits) << c.answer << ": " << limits.error().message();
    EXPECT_EQ(Ids(*limits), c.ids) << c.answer;
  }
  // Each of these answers has neither a usable map nor a rateLimits entry, and each fails with
  // this one message.
  for (std::string_view bad : {R"({})", R"({"rateLimitsByLimitId":{}})", R"({"other":1})"}) {
    EXPECT_EQ(ParseRateLimits(bad).error().message(), "no rate limit data") << bad;
  }
  // A field of the wrong type ("lots" as usedPercent) fails the whole parse rather than being
  // dropped.
  EXPECT_FALSE(ParseRateLimits(R"({"rateLimits":{"primary":{"usedPercent":"lots"}}})"));
}

TEST(RateLimits, WindowsKeepAbsentValuesAsNull) {
  auto limits = ParseRateLimits(
      R"({"rateLimits":{"limitId":"codex","limitName":"Codex","primary":{"usedPercent":null,"windowDurationMins":300,"resetsAt":1772355907},"secondary":{"usedPercent":12.5}}})");
  ASSERT_TRUE(limits);
  // The snapshot is built positionally: Available, UpdatedAt, then Limits as a shared const
  // vector.
  Snapshot s{true, core::Time::FromUnix(1772355907), std::make_shared<const std::vector<Limit>>(*limits)};
  // Every window value absent from the input is written as an explicit null. This covers the
  // explicit null in primary and the keys missing from secondary.
  EXPECT_EQ(core::DumpCompact(ToJSON(s)),
            R"({"available":true,"updated_at":"2026-03-01T09:05:07Z","limits":[{"id":"codex","name":"Codex",)"
            R"("primary":{"usedPercent":null,"windowDurationMins":300,"resetsAt":1772355907},)"
            R"("secondary":{"usedPercent":12.5,"windowDurationMins":null,"resetsAt":null}}]})");
  // Reading back must give equal limits, so a written null has to come back as absent rather than
  // as zero.
  auto back = SnapshotFromJSON(core::Json::parse(core::DumpCompact(ToJSON(s))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Limits, *limits);
  // A default snapshot writes no "limits" key at all, and its zero time appears as year 1.
  EXPECT_EQ(core::DumpCompact(ToJSON(Snapshot{})), R"({"available":false,"updated_at":"0001-01-01T00:00:00Z"})");
}

// Answers the collector's three messages, then hangs up.
void ServeRateLimits(dv::testing::WebSocketPeer& peer, const std::string& answer) {
  // Upgrade, then read "initialize" and reply with id 1, then expect the "initialized"
  // notification and the id 2 read request. Only after that is the answer sent. Any change to the
  // collector's message text or order breaks these exact comparisons.
  peer.Upgrade();
  auto init = peer.ReadFrame();
  ASSERT_TRUE(init);
  EXPECT_EQ(
      init->payload,
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"deskvigil","title":"DeskVigil","version":"1"}}})");
  peer.SendText(R"({"id":1,"result":{}})");
  EXPECT_EQ(peer.ReadFrame()->payload, R"({"method":"initialized","params":{}})");
  EXPECT_EQ(peer.ReadFrame()->payload, R"({"id":2,"method":"account/rateLimits/read","params":{}})");
  peer.SendText(answer);
}

TEST_F(PeerTest, CollectorPassesAndAFailedPassClears) {
  Collector collector;
  EXPECT_FALSE(collector.Snapshot().Available);

  // refresh blocks until the peer has played its script, so it runs asynchronously while this
  // thread accepts and serves.
  auto pass = std::async(std::launch::async, [&] { collector.refresh(); });
  ASSERT_TRUE(peer->Accept());
  ServeRateLimits(*peer, R"({"id":2,"result":{"rateLimits":{"limitId":"codex","primary":{"usedPercent":40}}}})");
  // get waits for the pass to finish and rethrows anything it threw, before the snapshot is read.
  pass.get();
  Snapshot s = collector.Snapshot();
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.UpdatedAt.IsZero());
  ASSERT_EQ(s.Limits->size(), 1u);
  EXPECT_EQ(s.Limits->front().Primary->UsedPercent, 40);

  auto failing = std::async(std::launch::async, [&] { collector.refresh(); });
  ASSERT_TRUE(peer->Accept());
  // An error reply in place of a result makes this pass fail.
  ServeRateLimits(*peer, R"({"id":2,"error":{"message":"no"}})");
  failing.get();
  s = collector.Snapshot();
  // A failed pass keeps none of the earlier data: the snapshot goes back to the default, with a
  // zero time and no limits.
  EXPECT_FALSE(s.Available);
  EXPECT_TRUE(s.UpdatedAt.IsZero());
  EXPECT_EQ(core::DumpCompact(ToJSON(s)), R"({"available":false,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(Collector, NoAppServerMeansNotAvailableAtOnce) {
  dv::testing::TempDir home;
  ::setenv("CODEX_HOME", home.path().c_str(), 1);
  Collector collector;
  const auto start = std::chrono::steady_clock::now();
  collector.refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(collector.Snapshot().Available);
  ::unsetenv("CODEX_HOME");
}

TEST_F(PeerTest, SilentAppServerCannotHoldTheCollectorPastItsStop) {
  Collector collector;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { collector.Run(stop.get_token()); });
  // Accept returns once the collector's handshake request is in: it waits for an
  // answer that never comes.
  ASSERT_TRUE(peer->Accept());
  // Time is measured from the stop request, so the five-second bound covers only how fast Run
  // leaves once stopped.
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

}  // namespace
}  // namespace dv::codexusage::testing
