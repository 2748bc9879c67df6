/*
 * Exercises the sources manager over a local session manager with a fixed clock, a configuration
 * file in a temporary directory and, for usage, a collector fed by a WebSocket peer. Each test
 * creates the manager from that file and records the node ID it holds, which local sessions and
 * changes are expected to carry. Running drives Run on a detached thread for the tests that need
 * workers or relayed changes. The cases cover snapshot labelling and order, configuration
 * normalisation, validation, token retention, the redacted view, subscriber queues and their
 * overflow, routing of ended-session deletion to the local node, and node-prefixed usage.
 */
#include "sources/manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "support/temp_dir.h"
#include "support/ws_peer.h"

namespace dv::sources {
namespace {

using namespace std::chrono_literals;
using dv::testing::Slurp;
using dv::testing::TempDir;

// Sixty-four hex characters, the shape the fingerprint check accepts; "abc" is refused.
const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A token of this length is accepted, while "short" is refused as invalid.
const std::string kToken = std::string(64, 't');

// The ID is left empty so Update assigns one, and HasToken stays false.
nodeconfig::Source Source(
    std::string name, std::string url, bool enabled, std::string token = "", std::string fingerprint = "") {
  nodeconfig::Source s;
  s.Name = std::move(name);
  s.URL = std::move(url);
  s.Enabled = enabled;
  s.Token = std::move(token);
  s.Fingerprint = std::move(fingerprint);
  return s;
}

// Runs the sources manager on a thread of its own. The thread keeps it
// alive, so a Run that fails to return cannot hang the test binary: Stop
// reports it and the thread is left behind.
class Running {
 public:
  // The thread holds its own reference and releases it in an inner scope before setting the
  // promise. Once Stop returns true, the thread no longer keeps the manager alive.
  explicit Running(std::shared_ptr<Manager> m) {
    auto finished = std::make_shared<std::promise<void>>();
    finished_ = finished->get_future();
    // Detached rather than joined, so a Run that ignores its stop token leaves a stray thread
    // instead of blocking the destructor forever.
    std::thread([m = std::move(m), stop = stop_.get_token(), finished]() mutable {
      {
        auto mine = std::move(m);
        mine->Run(stop);
      }
      finished->set_value();
    }).detach();
  }
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // True when Run returned in time.
  bool Stop() {
    stop_.request_stop();
    // Waits at most 5 s. When the destructor calls Stop again, it only requests stop once more and
    // waits on the same future.
    return finished_.wait_for(5s) == std::future_status::ready;
  }

 private:
  std::stop_source stop_;
  std::future<void> finished_;
};

// Polls `done` for up to five seconds.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SourcesManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "config.json";
  // The local manager reads time through this lambda, so event times are fixed and the relay test
  // can compare a change's At with `now`.
  core::Time now = core::Time::FromUnix(1772355907);
  std::shared_ptr<service::Manager> local = std::make_shared<service::Manager>(
      5min,
      plainlog::Logger::Discard(),
      [this] { return now; },
      [](std::int64_t, std::string_view) -> Result<bool> { return true; },
      [](std::string_view, std::string_view) { return std::optional<process::Identity>(); });
  // Null except in UsageTest, which sets it before calling Create.
  std::shared_ptr<codexusage::Collector> collector;
  std::shared_ptr<Manager> m;
  std::string node;

  void SetUp() override { Create(); }

  void Create() {
    // The old manager is dropped first, so the new one is built from the file its predecessor
    // wrote.
    m.reset();
    auto created = Manager::New(path, local, collector, plainlog::Logger::Discard());
    ASSERT_TRUE(created) << created.error().message();
    m = *created;
    node = m->View().Config.NodeID;
    // A 64-character node ID is present right after New.
    ASSERT_EQ(node.size(), 64u);
    // local is null only in the test of Run without a local manager.
    if (local) local->SetNodeID(node);
  }

  void Event(std::string provider, std::string id, std::string event, std::string hook = "") {
    auto r =
        local->Apply({.Provider = provider, .SessionID = id, .Event = event, .SourceHook = hook, .TurnID = "turn"});
    ASSERT_TRUE(r) << r.error().message();
  }
  // A SessionStart followed by a SessionEnd hook leaves the session in the "ended" state that the
  // clearing and deletion tests rely on.
  void Ended(std::string id) {
    Event("claude", id, "started", "SessionStart");
    Event("claude", id, "ended", "SessionEnd");
  }

  nodeconfig::Config Stored() {
    // Reads the file independently of the manager. After a recorded failure, value_or returns an
    // empty config so the comparison still runs.
    auto loaded = nodeconfig::Load(path);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded.value_or(nodeconfig::Config{});
  }

  // Records a failure and returns null when the name is missing. The pointer points into v, so v
  // must outlive its use.
  const SourceStatus* Status(const View& v, std::string_view name) {
    for (const auto& s : v.Sources) {
      if (s.Name == name) return &s;
    }
    ADD_FAILURE() << "no source " << name;
    return nullptr;
  }
};

TEST_F(SourcesManagerTest, SnapshotLabelsAndSortsLocalSessions) {
  Event("codex", "b", "started");
  Event("claude", "z", "working");
  Event("codex", "a", "started");
  // Sources that have no worker add nothing.
  nodeconfig::Config config = m->View().Config;
  config.Sources = {Source("LAB", "https://lab.example", true, kToken, kPin)};
  // No Run has started, so the enabled source has no worker and the snapshot holds only the three
  // local sessions.
  ASSERT_TRUE(m->Update(config));

  const model::Status s = m->Snapshot();
  ASSERT_EQ(s.Sessions.size(), 3u);
  std::vector<std::string> order;
  for (const auto& session : s.Sessions) {
    order.push_back(session.Provider + ":" + session.SessionID);
    EXPECT_EQ(session.SourceID, node);
    EXPECT_EQ(session.SourceEpoch, "");
    EXPECT_EQ(session.HostLabel, "LOCAL");
  }
  // Sessions come out sorted by provider and then session ID, whatever order they were applied in.
  EXPECT_EQ(order, (std::vector<std::string>{"claude:z", "codex:a", "codex:b"}));
  EXPECT_EQ(s.Total, 3);
  // Only one session counts as working, since the two started ones fall under another state, yet
  // the overall state is working.
  EXPECT_EQ(s.OverallState, "working");
  std::int64_t counted = 0;
  for (const auto& [state, n] : s.Counts) counted += n;
  EXPECT_EQ(counted, 3);
  EXPECT_EQ(s.Counts.at("working"), 1);
}

TEST_F(SourcesManagerTest, OverallStateIgnoresEndedSessions) {
  // With no sessions, Counts is empty rather than holding zero entries.
  EXPECT_EQ(m->Snapshot().OverallState, "idle");
  EXPECT_TRUE(m->Snapshot().Counts.empty());

  Ended("gone");
  model::Status s = m->Snapshot();
  EXPECT_EQ(s.OverallState, "idle");
  EXPECT_EQ(s.Total, 1);
  // An ended session counts in Total and Counts but leaves the overall state idle.
  EXPECT_EQ(s.Counts, (std::map<std::string, std::int64_t>{{"ended", 1}}));

  Event("codex", "busy", "working");
  Event("codex", "asking", "permission_required");
  s = m->Snapshot();
  // Asking for permission outranks working in the overall state.
  EXPECT_EQ(s.OverallState, "permission_required");
  EXPECT_EQ(s.Total, 3);
}

TEST_F(SourcesManagerTest, UpdateNormalisesAndStores) {
  nodeconfig::Config config = m->View().Config;
  const nodeconfig::Config before = config;
  config.NodeID = std::string(64, 'f');
  config.Schema = 7;
  config.Sources = {Source("lab_1", "https://lab.example:8766/", false, kToken, kPin),
                    Source("r\u0131\u017Fk", "https://rack.example", true)};  // "rıſk"
  config.Sources[1].ID = "rack-id";
  config.Sources[1].HasToken = true;  // a view's flag never reaches the file

  // Update writes back into its argument: the node ID is restored, the schema is forced to 1,
  // names are upper-cased and missing IDs are filled in.
  ASSERT_TRUE(m->Update(config));
  EXPECT_EQ(config.NodeID, before.NodeID);
  EXPECT_EQ(config.Schema, 1);
  ASSERT_EQ(config.Sources.size(), 2u);
  EXPECT_EQ(config.Sources[0].Name, "LAB_1");
  EXPECT_EQ(config.Sources[1].Name, "RISK") << "letters outside ASCII whose capitals are ASCII count";
  // A missing ID gets 64 hex characters, while a given one is kept as is.
  EXPECT_EQ(config.Sources[0].ID.size(), 64u);
  EXPECT_TRUE(remote::IsHex64(config.Sources[0].ID));
  EXPECT_EQ(config.Sources[1].ID, "rack-id");
  EXPECT_FALSE(config.Sources[1].HasToken);
  // The file equals the argument after Update, so the changes made in place are exactly what was
  // stored.
  EXPECT_EQ(Stored(), config);

  // A new manager on the same file sees the same configuration.
  Create();
  EXPECT_EQ(m->View().Config.Sources.size(), 2u);
  EXPECT_EQ(Stored(), config);
}

TEST_F(SourcesManagerTest, UpdateKeepsTheStoredTokenOfTheSameSource) {
  nodeconfig::Config config = m->View().Config;
  config.Sources = {Source("LAB", "https://lab.example", false, kToken, kPin)};
  ASSERT_TRUE(m->Update(config));
  const std::string id = config.Sources[0].ID;

  // The panel sends back what it was shown: no token.
  nodeconfig::Config shown = m->View().Config;
  ASSERT_EQ(shown.Sources.size(), 1u);
  // The view blanks the token and sets HasToken in its place.
  EXPECT_EQ(shown.Sources[0].Token, "");
  EXPECT_TRUE(shown.Sources[0].HasToken);
  shown.Sources[0].Name = "LAB2";
  shown.Sources.push_back(Source("OTHER", "https://other.example", false));
  // An empty token is filled from the stored source with the same ID, and HasToken is cleared
  // again before storing.
  ASSERT_TRUE(m->Update(shown));
  EXPECT_EQ(shown.Sources[0].Token, kToken);
  EXPECT_FALSE(shown.Sources[0].HasToken);
  EXPECT_EQ(shown.Sources[1].Token, "") << "a token belongs to its source id";
  nodeconfig::Config stored = Stored();
  ASSERT_EQ(stored.Sources.size(), 2u);
  EXPECT_EQ(stored.Sources[0].ID, id);
  EXPECT_EQ(stored.Sources[0].Name, "LAB2");
  EXPECT_EQ(stored.Sources[0].Token, kToken);

  // A new token replaces the stored one; a different id does not inherit it.
  shown = m->View().Config;
  shown.Sources[0].Token = std::string(64, 'n');
  ASSERT_TRUE(m->Update(shown));
  EXPECT_EQ(Stored().Sources[0].Token, std::string(64, 'n'));
  shown = m->View().Config;
  shown.Sources[0].ID = "renamed";
  // A changed ID counts as a new source, so the stored token is not carried over and the disabled
  // source is stored without one.
  ASSERT_TRUE(m->Update(shown));
  EXPECT_EQ(Stored().Sources[0].Token, "");
}

TEST_F(SourcesManagerTest, InvalidUpdateChangesNothing) {
  nodeconfig::Config good = m->View().Config;
  good.Sources = {Source("LAB", "https://lab.example", true, kToken, kPin)};
  ASSERT_TRUE(m->Update(good));
  const std::string file = Slurp(path);
  const View view = m->View();

  const std::string unique =
      "source IDs, names and URLs must be unique; names must contain 3\u20138 uppercase letters, digits or "
      "underscores and cannot be LOCAL";
  struct Case {
    std::string name;
    std::function<void(nodeconfig::Config&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"plain HTTP", [](auto& c) { c.Sources[0].URL = "http://lab.example"; }, "source URL must be an HTTPS origin"},
      {"URL with a path",
       [](auto& c) { c.Sources[0].URL = "https://lab.example/x"; },
       "source URL must be an HTTPS origin"},
      {"reserved name after upper-casing", [](auto& c) { c.Sources[0].Name = "local"; }, unique},
      {"short name", [](auto& c) { c.Sources[0].Name = "ab"; }, unique},
      {"same URL twice", [](auto& c) { c.Sources.push_back(Source("LAB2", "HTTPS://LAB.example/", false)); }, unique},
      {"token of the wrong length", [](auto& c) { c.Sources[0].Token = "short"; }, "invalid source token"},
      {"bad fingerprint",
       [](auto& c) { c.Sources[0].Fingerprint = "abc"; },
       "SHA-256 certificate fingerprint required"},
      {"bad session timeout", [](auto& c) { c.SessionTimeout = "-1s"; }, "session timeout must be positive"},
      {"too many sources",
       [](auto& c) {
         // Added to the one existing source, this gives 33 sources, which is refused with only the
         // generic message.
         for (int i = 0; i < 32; ++i) {
           c.Sources.push_back(
               Source("N" + std::to_string(100 + i), "https://n" + std::to_string(i) + ".example", false));
         }
       },
       "invalid node configuration"},
  };
  // Each case edits a fresh copy of the current config. A refused Update must leave the file
  // bytes, the configuration and the statuses exactly as they were.
  for (const auto& c : cases) {
    nodeconfig::Config config = m->View().Config;
    c.change(config);
    auto r = m->Update(config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(Slurp(path), file) << c.name;
    const View after = m->View();
    EXPECT_EQ(after.Config, view.Config) << c.name;
    ASSERT_EQ(after.Sources.size(), 1u);
    EXPECT_EQ(after.Sources[0].URL, "https://lab.example") << c.name;
  }
}

TEST_F(SourcesManagerTest, ViewHidesTokensAndShowsStates) {
  nodeconfig::Config config = m->View().Config;
  config.Sources = {Source("ON1", "https://on.example", true, kToken, kPin),
                    Source("OFF", "https://off.example", false, kToken, kPin),
                    Source("BARE", "https://bare.example", false)};
  ASSERT_TRUE(m->Update(config));

  const View v = m->View();
  ASSERT_EQ(v.Config.Sources.size(), 3u);
  for (const auto& s : v.Config.Sources) {
    EXPECT_EQ(s.Token, "") << s.Name;
    EXPECT_EQ(s.HasToken, s.Name != "BARE") << s.Name;
  }
  ASSERT_EQ(v.Sources.size(), 3u);
  EXPECT_EQ(v.Sources[0].ID, config.Sources[0].ID);
  // Without Run, an enabled source with credentials shows connecting. Disabled ones show disabled
  // whether or not they have credentials.
  EXPECT_EQ(v.Sources[0].State, "connecting");
  EXPECT_TRUE(v.Sources[0].Enabled);
  EXPECT_EQ(v.Sources[1].State, "disabled");
  EXPECT_EQ(v.Sources[2].State, "disabled");
  for (const auto& s : v.Sources) {
    EXPECT_EQ(s.Error, "");
    EXPECT_TRUE(s.LastSeen.IsZero());
  }

  // The serialised view contains no token text. The OFF object shows that an empty error and a
  // zero last_seen are left out.
  const std::string text = core::DumpCompact(ToJSON(v));
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_NE(text.find(R"("has_token":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"id":")" + config.Sources[1].ID +
                      R"(","name":"OFF","url":"https://off.example","enabled":false,"state":"disabled"})"),
            std::string::npos)
      << text;
}

TEST_F(SourcesManagerTest, SubscribersReceiveChanges) {
  auto sub = m->Subscribe();
  const service::Change change{"codex", "s", "working", now, "n"};
  // notify hands the change to subscribers unchanged.
  m->notify(change);
  EXPECT_EQ(sub.queue->TryReceive(), change);

  // An update is announced as a change without details.
  nodeconfig::Config config = m->View().Config;
  ASSERT_TRUE(m->Update(config));
  // An Update is announced as an empty Change.
  EXPECT_EQ(sub.queue->TryReceive(), service::Change{});

  sub.cancel();
  // A second cancel does nothing more. The queue is closed and later notifications are not
  // delivered to it.
  sub.cancel();
  EXPECT_TRUE(sub.queue->Closed());
  m->notify(change);
  EXPECT_FALSE(sub.queue->TryReceive());
}

TEST_F(SourcesManagerTest, FullQueueIsClosedAndDropped) {
  auto reader = m->Subscribe();
  // The stuck queue is never read, while reader is drained after every notify.
  auto stuck = m->SubscribeChanges();
  for (int i = 0; i < 256; ++i) {
    m->notify({"codex", std::to_string(i), "working", {}, ""});
    ASSERT_TRUE(reader.queue->TryReceive());
  }
  EXPECT_FALSE(stuck->Closed());
  // A 257th pending change closes the unread queue, without blocking notify or affecting the
  // drained one.
  m->notify({"codex", "overflow", "working", {}, ""});
  EXPECT_TRUE(stuck->Closed());
  EXPECT_FALSE(reader.queue->Closed());
  EXPECT_EQ(reader.queue->TryReceive()->SessionID, "overflow");

  // What was queued stays readable, in order; nothing more arrives.
  m->notify({"codex", "later", "working", {}, ""});
  // A closed queue still yields what it had queued, in order, but receives nothing sent after
  // closing.
  for (int i = 0; i < 256; ++i) {
    auto got = stuck->TryReceive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->SessionID, std::to_string(i));
  }
  EXPECT_FALSE(stuck->TryReceive());
  EXPECT_EQ(reader.queue->TryReceive()->SessionID, "later");
}

TEST_F(SourcesManagerTest, RunRelaysLocalChangesStampedWithTheNode) {
  auto sub = m->Subscribe();
  Running run(m);
  // Run subscribes to the local manager on its own thread; keep changing
  // sessions until the first change comes through.
  std::optional<service::Change> got;
  // Run subscribes to the local manager asynchronously, so early events can be missed. Up to 100
  // events with 50 ms waits give it about 5 s to start relaying.
  for (int i = 0; i < 100 && !got; ++i) {
    Event("codex", "warmup" + std::to_string(i), "working");
    got = sub.queue->ReceiveFor({}, 50ms);
  }
  ASSERT_TRUE(got) << "no local change forwarded";
  EXPECT_EQ(got->SourceID, node);

  Event("claude", "forwarded", "working");
  std::optional<service::Change> forwarded;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!forwarded && std::chrono::steady_clock::now() < deadline) {
    auto next = sub.queue->ReceiveFor({}, 100ms);
    if (next && next->SessionID == "forwarded") forwarded = next;
  }
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->Provider, "claude");
  EXPECT_EQ(forwarded->Kind, "working");
  // The relayed change keeps the local manager's time, the fixed `now`.
  EXPECT_EQ(forwarded->At, now);
  EXPECT_EQ(forwarded->SourceID, node);

  ASSERT_TRUE(run.Stop()) << "Run did not return after stop";
  // Drains anything already queued, so the check below sees only what arrives after Run returned.
  while (sub.queue->TryReceive()) {
  }
  Event("claude", "after", "working");
  EXPECT_FALSE(sub.queue->ReceiveFor({}, 100ms)) << "nothing is forwarded once Run returned";
}

TEST_F(SourcesManagerTest, RunWithoutLocalManagerStops) {
  local = nullptr;
  // The manager is recreated without a local manager. Every local operation then finds nothing
  // instead of failing differently.
  Create();
  Running run(m);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(m->Snapshot().Total, 0);
  EXPECT_EQ(m->DeleteEnded({node, "", "claude", "x"}).error().message(), "session not found");
  EXPECT_EQ(m->ClearEnded("", ""), 0);
}

TEST_F(SourcesManagerTest, SourcesWithoutCredentialsAreUnconfigured) {
  nodeconfig::Config config = m->View().Config;
  config.Sources = {Source("NONE", "https://none.example", true),
                    Source("TOKEN", "https://token.example", true, kToken),
                    Source("PIN", "https://pin.example", true, "", kPin),
                    Source("OFF", "https://off.example", false)};
  ASSERT_TRUE(m->Update(config));
  auto sub = m->Subscribe();
  Running run(m);

  // The worker sets these states asynchronously, hence the polling with Eventually.
  auto unconfigured = [&](std::initializer_list<std::string_view> names) {
    const View v = m->View();
    for (auto name : names) {
      const SourceStatus* s = Status(v, name);
      if (s == nullptr || s->State != "unconfigured") return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return unconfigured({"NONE", "TOKEN", "PIN"}); }));
  const View v = m->View();
  for (auto name : {"NONE", "TOKEN", "PIN"}) {
    // A token alone or a fingerprint alone is not enough; a source needs both.
    EXPECT_EQ(Status(v, name)->Error, "Access token and certificate fingerprint required") << name;
  }
  EXPECT_EQ(Status(v, "OFF")->State, "disabled");
  EXPECT_EQ(m->Snapshot().Total, 0);
  // Waits up to 5 s for the state change to be announced to subscribers.
  EXPECT_TRUE(sub.queue->ReceiveFor({}, 5s)) << "state changes are announced";

  // Disabling stops the worker; enabling again starts a new one.
  config = m->View().Config;
  config.Sources[0].Enabled = false;
  ASSERT_TRUE(m->Update(config));
  // Disabling shows at once after Update, with no wait for the worker.
  EXPECT_EQ(Status(m->View(), "NONE")->State, "disabled");
  config.Sources[0].Enabled = true;
  ASSERT_TRUE(m->Update(config));
  ASSERT_TRUE(Eventually([&] { return unconfigured({"NONE"}); }));

  // Removing a source removes its state.
  config.Sources.erase(config.Sources.begin());
  ASSERT_TRUE(m->Update(config));
  // NONE is erased, so three statuses remain, one for each remaining source.
  EXPECT_EQ(m->View().Sources.size(), 3u);
  EXPECT_TRUE(run.Stop());
}

TEST_F(SourcesManagerTest, DeleteEndedPassesLocalSessionsThrough) {
  Ended("done");
  Event("claude", "live", "working");

  // A local reference is the node ID with an empty epoch. A live session is refused as not ended
  // rather than not found.
  auto r = m->DeleteEnded({node, "", "claude", "live"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(service::kSessionNotEnded));

  ASSERT_TRUE(m->DeleteEnded({node, "", "claude", "done"}));
  const model::Status s = m->Snapshot();
  ASSERT_EQ(s.Sessions.size(), 1u);
  EXPECT_EQ(s.Sessions[0].SessionID, "live");

  // Every other reference is reported as not found, including one with an empty source ID, even
  // though ClearEnded treats an empty source ID as local.
  const model::SessionRef missing[] = {
      {node, "", "claude", "done"},          // already deleted
      {node, "", "claude", "never"},         // never seen
      {node, "epoch", "claude", "live"},     // not a local reference
      {"other-node", "", "claude", "live"},  // no such source
      {"other-node", "ep", "claude", "live"},
      {"", "", "claude", "live"},
  };
  for (const auto& ref : missing) {
    auto gone = m->DeleteEnded(ref);
    ASSERT_FALSE(gone) << ref.SourceID << "/" << ref.SourceEpoch << "/" << ref.SessionID;
    EXPECT_TRUE(gone.error().Is(service::kSessionNotFound)) << gone.error().message();
  }
}

TEST_F(SourcesManagerTest, ClearEndedPassesLocalSessionsThrough) {
  struct Case {
    std::string source_id, source_epoch;
    bool local;  // the local ended sessions are cleared
  };
  // An empty source ID, or the node's ID with an empty epoch, targets the local sessions; any
  // epoch or other node clears nothing here.
  const Case cases[] = {
      {"", "", true},
      {node, "", true},
      {node, "epoch", false},
      {"other-node", "", false},
      {"other-node", "epoch", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_id + "/" + c.source_epoch);
    // The tag keeps each round's sessions distinct, since ended sessions from earlier rounds are
    // cleared.
    const std::string tag = std::to_string(round++);
    Ended("a" + tag);
    Ended("b" + tag);
    Event("claude", "live" + tag, "working");
    const std::int64_t before = m->Snapshot().Total;
    EXPECT_EQ(m->ClearEnded(c.source_id, c.source_epoch), c.local ? 2 : 0);
    EXPECT_EQ(m->Snapshot().Total, before - (c.local ? 2 : 0));
    // When nothing was cleared, clears now so the next round counts only its own two ended
    // sessions.
    if (!c.local) m->ClearEnded("", "");
  }
  for (const auto& s : m->Snapshot().Sessions) EXPECT_NE(s.State, "ended") << s.SessionID;
}

TEST_F(SourcesManagerTest, UsageWithoutLocalCollector) {
  // Without a collector, no usage sources are listed. Usage still returns a non-null, empty
  // Limits, so callers can dereference it.
  EXPECT_TRUE(m->UsageSources().empty());
  const codexusage::Snapshot u = m->Usage();
  EXPECT_FALSE(u.Available);
  EXPECT_TRUE(u.UpdatedAt.IsZero());
  ASSERT_TRUE(u.Limits);
  EXPECT_TRUE(u.Limits->empty());
}

// A local collector filled by an app-server stand-in.
class UsageTest : public SourcesManagerTest {
 protected:
  TempDir home;
  std::unique_ptr<dv::testing::WebSocketPeer> peer;

  // CODEX_HOME is set before the collector and manager are created. The peer listens on a socket
  // under that directory, which Refresh shows the collector connecting to.
  void SetUp() override {
    ::setenv("CODEX_HOME", home.path().c_str(), 1);
    peer = std::make_unique<dv::testing::WebSocketPeer>(home.path() / "app-server-control" / "app-server-control.sock");
    collector = std::make_shared<codexusage::Collector>();
    Create();
  }
  // Unset so later tests do not inherit the temporary home.
  void TearDown() override { ::unsetenv("CODEX_HOME"); }

  // One collector pass answered with `result`.
  void Refresh(const std::string& result) {
    // refresh blocks on the peer's answers, so it runs on another thread while the peer plays its
    // side. It answers initialize with id 1 and the rate limit read with id 2. The 10 s wait makes
    // sure the pass finished before anything is checked.
    auto pass = std::async(std::launch::async, [c = collector] { c->refresh(); });
    ASSERT_TRUE(peer->Accept());
    peer->Upgrade();
    ASSERT_TRUE(peer->ReadFrame());  // initialize
    peer->SendText(R"({"id":1,"result":{}})");
    ASSERT_TRUE(peer->ReadFrame());  // initialized
    ASSERT_TRUE(peer->ReadFrame());  // the rate limit read
    peer->SendText(R"({"id":2,"result":)" + result + "}");
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  }
};

TEST_F(UsageTest, LocalNodeBeforeTheFirstRead) {
  // Before any read, the local node is listed with unavailable usage, and its JSON has no limits
  // key.
  const auto sources = m->UsageSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].SourceID, node);
  EXPECT_EQ(sources[0].HostLabel, "LOCAL");
  EXPECT_FALSE(sources[0].Usage.Available);
  EXPECT_FALSE(m->Usage().Available);
  EXPECT_TRUE(m->Usage().Limits->empty());
  EXPECT_EQ(
      core::DumpCompact(ToJSON(sources[0])),
      R"({"source_id":")" + node + R"(","host_label":"LOCAL","available":false,"updated_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(UsageTest, LimitsArePrefixedWithTheirNode) {
  ASSERT_NO_FATAL_FAILURE(
      Refresh(R"({"rateLimitsByLimitId":{"codex":{"limitId":"codex","limitName":"Codex","primary":{"usedPercent":40}},)"
              R"("mini":{"limitId":"mini","limitName":"Mini"}}})"));
  const codexusage::Snapshot local_usage = collector->Snapshot();
  ASSERT_TRUE(local_usage.Available);

  const codexusage::Snapshot u = m->Usage();
  EXPECT_TRUE(u.Available);
  EXPECT_EQ(u.UpdatedAt, local_usage.UpdatedAt);
  ASSERT_TRUE(u.Limits);
  // Limits keep the collector's order. IDs gain the node ID and a colon, names gain "LOCAL · ",
  // and the windows are unchanged; mini has no primary window.
  ASSERT_EQ(u.Limits->size(), 2u);
  EXPECT_EQ((*u.Limits)[0].ID, node + ":codex");
  EXPECT_EQ((*u.Limits)[0].Name, "LOCAL \u00b7 Codex");
  EXPECT_EQ((*u.Limits)[0].Primary, (*local_usage.Limits)[0].Primary);
  EXPECT_EQ((*u.Limits)[1].ID, node + ":mini");
  EXPECT_EQ((*u.Limits)[1].Name, "LOCAL \u00b7 Mini");
  // The collector's own record is left as it was.
  EXPECT_EQ((*collector->Snapshot().Limits)[0].ID, "codex");
}

}  // namespace
}  // namespace dv::sources
