/*
 * Exercises the remote relay server through its HTTP handler: registration, lease reports,
 * unregistering, node capacity, event framing, the byte-bounded history and live subscriber
 * streams. A fixture joins a session manager and a Server to a clock the test moves by hand, so
 * lease lapse and refresh are driven by assigning `now` instead of sleeping. Plain requests run
 * synchronously into a Recorder. Stream tests serve the stream on a thread of its own into a
 * writer whose flushes can be held, then poll and parse what has arrived. The server's run loop is
 * started only where periodic or coalesced snapshots are under test; elsewhere snapshots are
 * published by hand.
 */
#include "remote/server.h"

#include <gtest/gtest.h>

#include "support/deep_json.h"
#include "support/recorder.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dv::remote {
namespace {

using namespace std::chrono_literals;

using dv::testing::Recorder;

// Valid node and generation ids are 64 characters long; the refusal cases use 63 to fail
// validation.
const std::string kNode = std::string(64, 'a');
const std::string kGeneration = std::string(64, 'b');

class RelayTest : public ::testing::Test {
 protected:
  // Both clock lambdas read this member, so a test moves time for the manager and the server at
  // once by assigning to it.
  core::Time now = core::Time::FromUnix(1772355907);
  // The manager gets a first argument of 5 minutes, a discarding logger, the test clock, a check
  // that accepts every (integer, text) pair and a lookup that returns no identity.
  std::shared_ptr<service::Manager> manager = std::make_shared<service::Manager>(
      5min,
      plainlog::Logger::Discard(),
      [this] { return now; },
      [](std::int64_t, std::string_view) -> Result<bool> { return true; },
      [](std::string_view, std::string_view) { return std::optional<process::Identity>(); });
  // `Token` is the credential registration must present; `ServerID` comes back as `node_id` in
  // every register answer.
  credentials::Access access{std::string(64, 'c'), std::string(64, 'd'), "", ""};
  // The 64-character 'e' string is what register answers report as `epoch`.
  Server server{manager,
                nullptr,
                plainlog::Logger::Discard(),
                access,
                credentials::AccessInfo{"127.0.0.1:8766", access.Token, "f"},
                std::string(64, 'e'),
                [this] { return now; }};
  // Taken once and shared by every request, including stream threads, which keep a reference to
  // this member.
  net::Handler handler = server.Handler();

  // Content-Type and Authorization are set only when non-empty, so a test can leave either out;
  // the handler runs on this thread and the recorded response is returned.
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
  // Protocol and name default to valid values, so each refusal case changes only one field.
  std::string Registration(std::string node = kNode, int protocol = 2, std::string name = "lab") {
    return core::DumpCompact(ToJSON(remote::Registration{protocol, node, name, true, kGeneration}));
  }
  Recorder Register(std::string node = kNode) {
    return Post("/v2/subscriptions/register", Registration(node), "Bearer " + access.Token);
  }
  // The register answer's `lease` field; it is the Bearer credential for report, unregister and
  // stream.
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
  // Every case but one uses node '1' and is refused, so the last case's node '2' is new and gets
  // 201 rather than a conflict; the charset case shows that only a bare "application/json" type is
  // accepted.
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
    // A success has a JSON answer rather than a message, so its body is not compared.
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
  // After 5 s of test time the same node registers again, and that registration revokes the first
  // lease.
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
  // A valid lease with a malformed generation is still a 400.
  EXPECT_EQ(Post("/v2/subscriptions/report", R"({"active":true,"generation":"short"})", "Bearer " + lease).status, 400);
  // The body lacks a generation and the lease is unknown, yet the answer is 400 rather than 401.
  EXPECT_EQ(Post("/v2/subscriptions/report", R"({"active":true})", "Bearer nobody").status, 400)
      << "the body is checked before the lease";
  // Reports 20 s apart keep the lease alive: 40 s after registering it is still accepted.
  now = now.Add(20s);
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 204);
  now = now.Add(20s);
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 204);
  // `Active` follows the last report's false flag, and `Online` stays false because no stream is
  // open.
  auto list = server.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Active);
  EXPECT_FALSE(list[0].Online) << "no stream";
  // 31 s after the last report, `expire()` revokes the lease and later reports get 401.
  now = now.Add(31s);
  server.expire();
  EXPECT_EQ(Post("/v2/subscriptions/report", report, "Bearer " + lease).status, 401);
  EXPECT_EQ(server.List().size(), 1u) << "revoked records stay listed";
}

TEST_F(RelayTest, UnregisterEndsTheLease) {
  const std::string lease = LeaseOf(Register());
  // Unregister takes an empty body and no Content-Type; the repeat is 401 because the lease is
  // already revoked.
  EXPECT_EQ(Post("/v2/subscriptions/unregister", "", "Bearer " + lease, "").status, 204);
  EXPECT_EQ(Post("/v2/subscriptions/unregister", "", "Bearer " + lease, "").status, 401);
  EXPECT_EQ(Register().status, 201) << "a revoked record does not block its node";
}

TEST_F(RelayTest, CapacityCountsDistinctNodes) {
  for (int i = 0; i < 256; ++i) {
    char id[65];
    // `%064x` writes the number as 64 zero-padded hex digits, e.g. 1 becomes 63 zeros then "1";
    // the buffer has room for the terminator.
    std::snprintf(id, sizeof id, "%064x", i + 1);
    ASSERT_EQ(Register(id).status, 201) << i;
    now = now.Add(1s);
  }
  // A 257th distinct node is refused once 256 are recorded.
  const Recorder full = Register(std::string(64, 'f'));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "subscription capacity reached\n");
  // Node 1, the first of the 256, is accepted again even while the table is full.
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
  // One event is an `id: <epoch>:<sequence>` line, an `event: <kind>` line, a single `data:` line
  // of compact JSON and a blank line; epoch "ep" and sequence 7 give "id: ep:7".
  EXPECT_EQ(
      FormatEvent(e),
      "id: ep:7\nevent: alert\ndata: {\"epoch\":\"ep\",\"sequence\":7,\"kind\":\"alert\",\"alert\":{\"id\":\"id\","
      "\"provider\":\"codex\",\"session_id\":\"s1\",\"kind\":\"completed\",\"at\":\"2026-03-01T09:05:07Z\"}}\n\n");
}

// With many sessions every snapshot is large. The history counts what each
// envelope brought: an unchanged session's bytes once, however many snapshots
// hold it; within its byte budget it keeps the newest envelopes, and always the
// latest one.
TEST_F(RelayTest, HistoryStaysWithinItsByteBudget) {
  ASSERT_EQ(Register().status, 201);  // numbering alone until someone subscribes
  // A new turn id changes each of the 50 sessions s0 to s49 at once.
  auto apply_all = [&](std::string_view turn) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(manager->Apply({.Provider = "codex",
                                  .SessionID = "s" + std::to_string(i),
                                  .Event = "working",
                                  .TurnID = std::string(turn)}));
    }
  };
  apply_all("t0");
  server.publishSnapshot();
  // The history's bytes after one snapshot of 50 sessions; being above 5000 makes the budgets
  // below meaningful.
  const std::size_t one = server.historyExtent().bytes;
  ASSERT_GT(one, 5000u);
  // Ten snapshots in which nothing changed add less than half of one, because an unchanged
  // session's bytes are counted once.
  for (int i = 0; i < 10; ++i) server.publishSnapshot();
  EXPECT_LT(server.historyExtent().bytes, one + one / 2) << "ten more snapshots of unchanged sessions";

  // With a budget of 3.5 snapshots, and each round changing every session so that every snapshot
  // costs about `one`, the three newest stay and their sequences run oldest, oldest+1, oldest+2.
  server.setHistoryBudget(one * 3 + one / 2);
  for (int i = 0; i < 10; ++i) {
    apply_all("t" + std::to_string(i + 1));  // every session changes
    server.publishSnapshot();
  }
  auto kept = server.historyExtent();
  EXPECT_EQ(kept.entries, 3u);
  EXPECT_LE(kept.bytes, one * 3 + one / 2);
  EXPECT_EQ(kept.newest, kept.oldest + 2);

  // A one-byte budget still keeps the newest envelope.
  server.setHistoryBudget(1);
  apply_all("last");
  server.publishSnapshot();
  kept = server.historyExtent();
  EXPECT_EQ(kept.entries, 1u) << "the newest envelope stays whatever its size";
}

// A subscriber's stream served on a thread of its own into a writer that the
// test reads while it runs; `gate` closed holds every flush.
class Streaming {
 public:
  // One parsed event; `kind` and `sequence` are copied out of its JSON `data`.
  struct Envelope {
    std::string kind;
    std::uint64_t sequence = 0;
    core::Json data;
  };

  // The stop token is handed to the handler so the stream can end when stopped; `Ended` is marked
  // once the handler returns, whatever the reason.
  Streaming(net::Handler& handler, const std::string& lease) {
    thread_ = std::jthread([this, &handler, lease](std::stop_token stop) {
      net::Request r;
      r.method = "GET";
      r.path = "/v2/subscriptions/stream";
      r.headers.Set("Authorization", "Bearer " + lease);
      r.stop = stop;
      handler(r, writer_);
      writer_.Ended();
    });
  }
  // Opening the writer releases a Flush held by `Hold`, which would otherwise keep the thread from
  // ever returning; `thread_` is declared after `writer_`, so it is joined before the writer is
  // destroyed.
  ~Streaming() {
    thread_.request_stop();
    writer_.Open();
  }

  void Hold() { writer_.Hold(); }
  void Open() { writer_.Open(); }
  // False if the handler has not returned within 5 s.
  bool Ended() { return writer_.WaitEnded(5s); }

  // Waits (at most 5 s) until the envelopes received satisfy `done`; returns them.
  std::vector<Envelope> Until(const std::function<bool(const std::vector<Envelope>&)>& done) {
    // Each poll parses the whole body again; after 5 s it records a failure and returns the last
    // parse anyway.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<Envelope> got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = Parse(writer_.Body());
      if (done(got)) return got;
      std::this_thread::sleep_for(5ms);  // polling the test's own writer
    }
    ADD_FAILURE() << "stream condition not met in 5 s";
    return got;
  }

 private:
  // Writes pile up in `pending_` and reach `body_` only on Flush; while held, Flush blocks the
  // serving thread, so nothing new becomes visible and the server's queue for this stream grows.
  class Writer final : public net::ResponseWriter {
   public:
    net::Headers& Header() override { return headers_; }
    void WriteHeader(int) override {}
    void Write(std::string_view d) override {
      std::lock_guard lock(mu_);
      pending_ += d;
    }
    bool Flush() override {
      std::unique_lock lock(mu_);
      // Blocks until `Open`; `Hold` leaves a flush already past this wait unaffected.
      cv_.wait(lock, [this] { return open_; });
      body_ += pending_;
      pending_.clear();
      return true;
    }
    int Status() const override { return 200; }
    std::string Body() {
      std::lock_guard lock(mu_);
      return body_;
    }
    void Hold() {
      std::lock_guard lock(mu_);
      open_ = false;
    }
    void Open() {
      std::lock_guard lock(mu_);
      open_ = true;
      cv_.notify_all();
    }
    void Ended() {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    bool WaitEnded(std::chrono::seconds limit) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, limit, [this] { return ended_; });
    }

   private:
    net::Headers headers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string pending_, body_;
    // Starts open, so flushes go through until a test calls `Hold`.
    bool open_ = true;
    bool ended_ = false;
  };

  // Blocks end at a blank line, and a trailing block without one is left for a later poll; a block
  // with no "\ndata: " line is skipped, and the JSON starts after that 7-character prefix.
  static std::vector<Envelope> Parse(const std::string& body) {
    std::vector<Envelope> out;
    std::size_t at = 0;
    while (true) {
      const std::size_t end = body.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string block = body.substr(at, end - at);
      at = end + 2;
      const std::size_t data = block.find("\ndata: ");
      if (data == std::string::npos) continue;  // a heartbeat
      Envelope e;
      e.data = core::Json::parse(block.substr(data + 7));
      e.kind = e.data["kind"];
      e.sequence = e.data["sequence"];
      out.push_back(std::move(e));
    }
    return out;
  }

  Writer writer_;
  std::jthread thread_;
};

std::size_t Count(const std::vector<Streaming::Envelope>& got, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const auto& e) { return e.kind == kind; }));
}

// Snapshots after a burst of changes are few, and the last shows every session
// as it ended up; an alert comes at once, right after a snapshot that shows it.
TEST_F(RelayTest, SnapshotsAfterChangesAreCoalescedAlertsAreNot) {
  // Register, start the stream, start the run loop, then wait for a first envelope.
  Streaming stream(handler, LeaseOf(Register()));
  std::jthread running([this](std::stop_token stop) { server.Run(stop); });
  stream.Until([](const auto& got) { return !got.empty(); });

  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        manager->Apply({.Provider = "codex", .SessionID = "s" + std::to_string(i), .Event = "working", .TurnID = "t"}));
  }
  // Waits until the newest envelope is a snapshot counting all 40 sessions; 40 changes must yield
  // at most 12 snapshots.
  auto got = stream.Until([](const auto& got) {
    return !got.empty() && got.back().kind == "snapshot" && got.back().data["snapshot"]["status"]["total"] == 40;
  });
  EXPECT_LE(Count(got, "snapshot"), 12u) << "40 changes, a few snapshots";

  ASSERT_TRUE(manager->Apply({.Provider = "codex", .SessionID = "s7", .Event = "completed", .TurnID = "t"}));
  got = stream.Until([](const auto& got) { return Count(got, "alert") == 1; });
  const auto alert = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.kind == "alert"; });
  // The alert is not the first envelope, and the one just before it must be a snapshot numbered
  // one lower that already shows s7 as task_success.
  ASSERT_NE(alert, got.begin());
  const auto& before = *(alert - 1);
  EXPECT_EQ(before.kind, "snapshot");
  EXPECT_EQ(alert->sequence, before.sequence + 1);
  EXPECT_EQ(alert->data["alert"]["session_id"], "s7");
  bool shown = false;
  for (const auto& s : before.data["snapshot"]["sessions"])
    shown |= s["session_id"] == "s7" && s["state"] == "task_success";
  EXPECT_TRUE(shown) << "the snapshot before the alert shows its session's new state";

  // A burst of alerts: each comes right after a snapshot or another alert, in
  // sequence, and the snapshot before a run of alerts shows all their sessions.
  for (int i = 10; i < 20; ++i) {
    ASSERT_TRUE(manager->Apply(
        {.Provider = "codex", .SessionID = "s" + std::to_string(i), .Event = "completed", .TurnID = "t"}));
  }
  // One earlier alert plus ten new ones makes 11.
  got = stream.Until([](const auto& got) { return Count(got, "alert") == 11; });
  const Streaming::Envelope* last_snapshot = nullptr;
  // Each envelope other than a snapshot is checked to be numbered right after its predecessor, and
  // the latest snapshot seen must show its session finished.
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i].kind == "snapshot") {
      last_snapshot = &got[i];
      continue;
    }
    EXPECT_EQ(got[i].sequence, got[i - 1].sequence + 1);
    ASSERT_NE(last_snapshot, nullptr);
    bool done = false;
    for (const auto& s : last_snapshot->data["snapshot"]["sessions"]) {
      done |= s["session_id"] == got[i].data["alert"]["session_id"] && s["state"] == "task_success";
    }
    EXPECT_TRUE(done) << got[i].data["alert"]["session_id"];
  }
}

TEST_F(RelayTest, ASnapshotAtLeastEverySecondWhenNothingChanges) {
  Streaming stream(handler, LeaseOf(Register()));
  std::jthread running([this](std::stop_token stop) { server.Run(stop); });
  // With nothing changing, three snapshots must arrive within the 5 s that `Until` allows,
  // numbered in increasing order.
  const auto got = stream.Until([](const auto& got) { return Count(got, "snapshot") >= 3; });
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].sequence, got[i - 1].sequence);
}

// A subscriber whose queue holds more bytes than its budget is cut off, as one
// 256 envelopes behind is; nothing it missed is kept for it.
TEST_F(RelayTest, AStreamTooFarBehindInBytesIsCutOff) {
  // Fifty sessions make each snapshot large, so a few of them exceed the queue budget.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        manager->Apply({.Provider = "codex", .SessionID = "s" + std::to_string(i), .Event = "working", .TurnID = "t"}));
  }
  Streaming stream(handler, LeaseOf(Register()));
  stream.Until([](const auto& got) { return !got.empty(); });
  server.publishSnapshot();
  const std::size_t one = server.historyExtent().bytes;
  // Holding the writer stalls the stream, so envelopes queue on the server.
  stream.Hold();
  server.setStreamQueueBudget(3 * one);
  // Six snapshots exceed a budget of three, so the stream is cut off and listed offline.
  for (int i = 0; i < 6; ++i) server.publishSnapshot();
  ASSERT_EQ(server.List().size(), 1u);
  EXPECT_FALSE(server.List()[0].Online);
  const std::size_t before = stream.Until([](const auto&) { return true; }).size();
  stream.Open();
  EXPECT_TRUE(stream.Ended());
  // After opening, at most one envelope more may appear, such as one already written and waiting
  // in the held Flush.
  EXPECT_LE(stream.Until([](const auto&) { return true; }).size(), before + 1)
      << "what was queued for a revoked stream is not sent";
}

TEST(WireSessionJSON, CarriesTaskFieldsAndRoundTrips) {
  model::Session s;
  s.SourceID = "n";
  s.SessionID = "x";
  s.TaskSeconds = 42;
  // A running time with 5 nanoseconds shows that the wire text keeps nanosecond precision.
  WireSession w{s, 42, core::Time::FromUnix(1772355907, 5)};
  const std::string text = core::DumpCompact(ToJSON(w));
  EXPECT_NE(text.find(R"("task_seconds":42,"task_running_at":"2026-03-01T09:05:07.000000005Z")"), std::string::npos)
      << text;
  auto back = WireSessionFromJSON(core::Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TaskSeconds, 42u);
  EXPECT_EQ(back->TaskRunningAt, w.TaskRunningAt);
  // A negative `task_seconds` is refused.
  EXPECT_FALSE(WireSessionFromJSON(core::Json::parse(R"({"task_seconds":-1})")));
}

TEST(Decode, RefusesNestingPastTheBound) {
  for (const bool objects : {false, true}) {
    for (const auto& c : dv::testing::kDepthCases) {
      net::Request r;
      r.headers.Set("Content-Type", "application/json");
      // Wrapping the nested value under "name" adds one level, so the document is `levels` deep in
      // all; `Decode` is given "name" as its field list.
      r.body = R"({"name":)" + dv::testing::Nested(c.levels - 1, objects) + "}";
      auto doc = Decode(r, {"name"});
      EXPECT_EQ(doc.has_value(), c.accepted) << c.levels;
      // Each refusal reports only "invalid JSON".
      if (!doc) {
        EXPECT_EQ(doc.error().message(), "invalid JSON");
      }
    }
  }
}

}  // namespace
}  // namespace dv::remote
