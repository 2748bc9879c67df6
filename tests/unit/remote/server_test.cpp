#include "remote/server.h"

#include <gtest/gtest.h>

#include "support/deep_json.h"
#include "support/recorder.h"

#include <thread>

namespace dv::remote {
namespace {

using namespace std::chrono_literals;

using dv::testing::Recorder;

const std::string kNode = std::string(64, 'a');
const std::string kGeneration = std::string(64, 'b');

class RelayTest : public ::testing::Test {
 protected:
  core::Time now = core::Time::FromUnix(1772355907);
  std::shared_ptr<service::Manager> manager = std::make_shared<service::Manager>(
      5min,
      plainlog::Logger::Discard(),
      [this] { return now; },
      [](std::int64_t, std::string_view) -> Result<bool> { return true; },
      [](std::string_view, std::string_view) { return std::optional<process::Identity>(); });
  credentials::Access access{std::string(64, 'c'), std::string(64, 'd'), "", ""};
  Server server{manager,
                nullptr,
                plainlog::Logger::Discard(),
                access,
                credentials::AccessInfo{"127.0.0.1:8766", access.Token, "f"},
                std::string(64, 'e'),
                [this] { return now; }};
  net::Handler handler = server.Handler();

  Recorder Post(std::string path, std::string body, std::string credential, std::string type = "application/json") {
    net::Request r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    if (!type.empty()) r.headers.Set("Content-Type", type);
    if (!credential.empty()) r.headers.Set("Authorization", credential);
    Recorder w;
    handler(r, w);
    return w;
  }
  std::string Registration(std::string node = kNode, int protocol = 2, std::string name = "lab") {
    return core::DumpCompact(ToJSON(remote::Registration{protocol, node, name, true, kGeneration}));
  }
  Recorder Register(std::string node = kNode) {
    return Post("/v2/subscriptions/register", Registration(node), "Bearer " + access.Token);
  }
  std::string LeaseOf(const Recorder& w) { return core::Json::parse(w.body)["lease"]; }
};

TEST_F(RelayTest, RegisterAnswersAndRefusals) {
  const Recorder ok = Register();
  ASSERT_EQ(ok.status, 201) << ok.body;
  const auto answer = core::Json::parse(ok.body);
  EXPECT_EQ(answer["protocol"], 2);
  EXPECT_EQ(answer["node_id"], access.ServerID);
  EXPECT_EQ(answer["epoch"], std::string(64, 'e'));
  EXPECT_EQ(answer["lease"].get<std::string>().size(), 64u);
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");

  struct Case {
    std::string body, credential, type;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {Registration(std::string(64, '1')), "Bearer wrong", "application/json", 401, "unauthorized\n"},
      {Registration(std::string(63, '1')), "Bearer " + access.Token, "application/json", 400, "invalid registration\n"},
      {Registration(std::string(64, '1'), 2, std::string(129, 'n')),
       "Bearer " + access.Token,
       "application/json",
       400,
       "invalid registration\n"},
      {Registration(std::string(64, '1')),
       "Bearer " + access.Token,
       "application/json; charset=utf-8",
       400,
       "invalid registration\n"},
      {R"({"protocol":2,"extra":1})", "Bearer " + access.Token, "application/json", 400, "invalid registration\n"},
      {Registration(std::string(64, '1'), 1),
       "Bearer " + access.Token,
       "application/json",
       426,
       "unsupported remote protocol; upgrade all nodes\n"},
      {Registration(std::string(64, '2')), access.Token, "application/json", 201, ""},  // bare token accepted
  };
  for (const auto& c : cases) {
    const Recorder w = Post("/v2/subscriptions/register", c.body, c.credential, c.type);
    EXPECT_EQ(w.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(w.body, c.message);
    }
  }
}

TEST_F(RelayTest, SecondRegistrationWaitsForTheFirstToLapse) {
  const std::string first = LeaseOf(Register());
  const Recorder again = Register();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "subscription instance already connected\n");
  now = now.Add(5s);
  const Recorder later = Register();
  ASSERT_EQ(later.status, 201);
  EXPECT_EQ(
      Post("/v2/subscriptions/report", core::DumpCompact(ToJSON(Report{true, kGeneration})), "Bearer " + first).status,
      401)
      << "the first lease was revoked";
}

TEST_F(RelayTest, ReportsKeepLeasesAliveAndSilenceEndsThem) {
  const std::string lease = LeaseOf(Register());
  const std::string report = core::DumpCompact(ToJSON(Report{false, kGeneration}));
  EXPECT_EQ(Post("/v2/subscriptions/report", R"({"active":true,"generation":"short"})", "Bearer " + lease).status, 400);
  EXPECT_EQ(Post("/v2/subscriptions/report", R"({"active":true})", "Bearer nobody").status, 400)
      << "the body is checked before the lease";
  now = now.Add(20s);
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 204);
  now = now.Add(20s);
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 204);
  auto list = server.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Active);
  EXPECT_FALSE(list[0].Online) << "no stream";
  now = now.Add(31s);
  server.expire();
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 401);
  EXPECT_EQ(server.List().size(), 1u) << "revoked records stay listed";
}

TEST_F(RelayTest, UnregisterEndsTheLease) {
  const std::string lease = LeaseOf(Register());
  EXPECT_EQ(Post("/v2/subscriptions/unregister", "", "Bearer " + lease, "").status, 204);
  EXPECT_EQ(Post("/v2/subscriptions/unregister", "", "Bearer " + lease, "").status, 401);
  EXPECT_EQ(Register().status, 201) << "a revoked record does not block its node";
}

TEST_F(RelayTest, CapacityCountsDistinctNodes) {
  for (int i = 0; i < 256; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i + 1);
    ASSERT_EQ(Register(id).status, 201) << i;
    now = now.Add(1s);
  }
  const Recorder full = Register(std::string(64, 'f'));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "subscription capacity reached\n");
  now = now.Add(40s);
  char known[65];
  std::snprintf(known, sizeof known, "%064x", 1);
  EXPECT_EQ(Register(known).status, 201) << "a known node may register again";
}

TEST_F(RelayTest, EventsAreFramedWithEpochAndSequence) {
  ASSERT_TRUE(manager->Apply({.Provider = "codex", .SessionID = "s1", .Event = "working", .TurnID = "t"}));
  server.publishSnapshot();
  Envelope e;
  e.Epoch = "ep";
  e.Sequence = 7;
  e.Kind = "alert";
  e.Alert = std::make_shared<const Alert>(Alert{"id", "codex", "s1", "completed", now});
  EXPECT_EQ(
      Server::FormatEvent(e),
      "id: ep:7\nevent: alert\ndata: {\"epoch\":\"ep\",\"sequence\":7,\"kind\":\"alert\",\"alert\":{\"id\":\"id\","
      "\"provider\":\"codex\",\"session_id\":\"s1\",\"kind\":\"completed\",\"at\":\"2026-03-01T09:05:07Z\"}}\n\n");
}

// With many sessions every snapshot is large; the history keeps the newest
// envelopes within its byte budget, and always the latest one.
TEST_F(RelayTest, HistoryStaysWithinItsByteBudget) {
  ASSERT_EQ(Register().status, 201);  // numbering alone until someone subscribes
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        manager->Apply({.Provider = "codex", .SessionID = "s" + std::to_string(i), .Event = "working", .TurnID = "t"}));
  }
  server.publishSnapshot();
  const std::size_t one = server.historyExtent().bytes;
  ASSERT_GT(one, 5000u);

  server.setHistoryBudget(one * 3 + one / 2);
  for (int i = 0; i < 10; ++i) server.publishSnapshot();
  auto kept = server.historyExtent();
  EXPECT_EQ(kept.entries, 3u);
  EXPECT_LE(kept.bytes, one * 3 + one / 2);
  EXPECT_EQ(kept.newest, kept.oldest + 2);

  server.setHistoryBudget(1);
  server.publishSnapshot();
  kept = server.historyExtent();
  EXPECT_EQ(kept.entries, 1u) << "the newest envelope stays whatever its size";
  EXPECT_NEAR(static_cast<double>(kept.bytes), static_cast<double>(one), 8.0) << "only the sequence's digits differ";
}

TEST(WireSessionJSON, CarriesTaskFieldsAndRoundTrips) {
  model::Session s;
  s.SourceID = "n";
  s.SessionID = "x";
  s.TaskSeconds = 42;
  WireSession w{s, 42, core::Time::FromUnix(1772355907, 5)};
  const std::string text = core::DumpCompact(ToJSON(w));
  EXPECT_NE(text.find(R"("task_seconds":42,"task_running_at":"2026-03-01T09:05:07.000000005Z")"), std::string::npos)
      << text;
  auto back = WireSessionFromJSON(core::Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TaskSeconds, 42u);
  EXPECT_EQ(back->TaskRunningAt, w.TaskRunningAt);
  EXPECT_FALSE(WireSessionFromJSON(core::Json::parse(R"({"task_seconds":-1})")));
}

TEST(Decode, RefusesNestingPastTheBound) {
  for (const bool objects : {false, true}) {
    for (const auto& c : dv::testing::kDepthCases) {
      net::Request r;
      r.headers.Set("Content-Type", "application/json");
      r.body = R"({"name":)" + dv::testing::Nested(c.levels - 1, objects) + "}";
      auto doc = Decode(r, {"name"});
      EXPECT_EQ(doc.has_value(), c.accepted) << c.levels;
      if (!doc) {
        EXPECT_EQ(doc.error().message(), "invalid JSON");
      }
    }
  }
}

}  // namespace
}  // namespace dv::remote
