/*
 * Tests ContextObserver and the session-context watch against a scripted app-server. Notifications
 * passed to Handle update a service::Manager's context usage and runtime state.
 * WatchSessionContext runs its request sequence over a live link, and RunSessionContext keeps
 * redialing until it is stopped. ObserverTest builds the Manager with a fixed clock, a pid check
 * that always answers true and an identity lookup that finds nothing, seeds sessions through Apply
 * and reads them back from Snapshot. ScriptedAppServer answers requests on the peer's side and
 * records, in order, which methods were asked for.
 */
#include "codexusage/observer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "support/wait.h"

namespace dv::codexusage::testing {
namespace {

using core::Json;

// Raises a flag at the first log line: the worker has been round its loop once.
class FirstLine final : public plainlog::LineWriter {
 public:
  // Only the first line matters. written is atomic because the worker thread sets it while the
  // test thread polls it.
  void Write(std::string_view) override { written = true; }
  std::atomic<bool> written{false};
};

class ObserverTest : public PeerTest {
 protected:
  core::Time now = core::Time::FromUnix(1772355907);
  // The clock lambda reads now on every call, so changing now moves the manager's time. The pid
  // check always succeeds, and the identity lookup never finds a process.
  service::Manager manager{std::chrono::minutes(5),
                           plainlog::Logger::Discard(),
                           [this] { return now; },
                           [](std::int64_t, std::string_view) -> Result<bool> { return true; },
                           [](std::string_view, std::string_view) { return std::optional<process::Identity>(); }};

  // Seeds a codex session for the thread as working in the given turn, coming from
  // UserPromptSubmit.
  void Working(const std::string& thread, const std::string& turn) {
    ASSERT_TRUE(manager.Apply({.Provider = "codex",
                               .SessionID = thread,
                               .Event = "working",
                               .SourceHook = "UserPromptSubmit",
                               .TurnID = turn}));
  }
  // Returns a default-constructed session when the thread is absent, so a check on it fails
  // instead of throwing.
  model::Session Get(const std::string& thread) {
    for (auto& s : manager.Snapshot().Sessions) {
      if (s.SessionID == thread) return s;
    }
    return {};
  }
  // Dials through the fixture's peer and hands the open link to a new observer bound to manager.
  std::unique_ptr<ContextObserver> Observer() {
    auto link = Connect();
    EXPECT_TRUE(link);
    return std::make_unique<ContextObserver>(std::move(*link), manager);
  }
};

TEST_F(ObserverTest, TokenUsageCompactionAndClose) {
  Working("t1", "turn-1");
  auto o = Observer();
  // UsedPercent is last totalTokens over modelContextWindow, so 50000 / 200000 gives 25.
  o->Handle(
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","tokenUsage":{"last":{"totalTokens":50000},"modelContextWindow":200000}}})");
  ASSERT_TRUE(Get("t1").ContextUsage);
  EXPECT_EQ(Get("t1").ContextUsage->UsedPercent, 25);
  EXPECT_EQ(Get("t1").ContextUsage->WindowTokens, 200000);
  o->Handle(
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","tokenUsage":{"last":{"totalTokens":300000},"modelContextWindow":200000}}})");
  // 300000 tokens in a 200000 window is capped at 100 rather than 150.
  EXPECT_EQ(Get("t1").ContextUsage->UsedPercent, 100);
  o->Handle(R"({"method":"item/completed","params":{"threadId":"t1","item":{"type":"agentMessage"}}})");
  EXPECT_TRUE(Get("t1").ContextUsage) << "other items change nothing";
  o->Handle(
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","tokenUsage":{"last":{"totalTokens":5}}}})");
  EXPECT_FALSE(Get("t1").ContextUsage) << "no window clears";

  o->Handle(
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t1","tokenUsage":{"last":{"totalTokens":1},"modelContextWindow":10}}})");
  // A contextCompaction item clears the figures set just before.
  o->Handle(R"({"method":"item/completed","params":{"threadId":"t1","item":{"type":"contextCompaction"}}})");
  EXPECT_FALSE(Get("t1").ContextUsage);

  // An active status with waitingOnApproval puts a runtime wait on the session, which shows as
  // permission_required.
  o->Handle(
      R"({"method":"thread/status/changed","params":{"threadId":"t1","status":{"type":"active","activeFlags":["waitingOnApproval"]}}})");
  EXPECT_EQ(Get("t1").State, "permission_required");
  o->Handle(R"({"method":"thread/closed","params":{"threadId":"t1"}})");
  // The runtime wait is gone: a hook of the same turn moves the session again.
  ASSERT_TRUE(manager.Apply(
      {.Provider = "codex", .SessionID = "t1", .Event = "working", .SourceHook = "PostToolUse", .TurnID = "turn-1"}));
  EXPECT_EQ(Get("t1").State, "working");
}

TEST_F(ObserverTest, ACompletedTurnIsNeverRunningAgain) {
  Working("t1", "turn-1");
  auto o = Observer();
  // Completing turn-1 while no runtime wait exists leaves the hook-driven state as it is.
  o->Handle(R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"turn-1"}}})");
  EXPECT_EQ(Get("t1").State, "working") << "idle of a turn without a wait changes nothing";
  o->Handle(
      R"({"method":"thread/status/changed","params":{"threadId":"t1","status":{"type":"active","activeFlags":["waitingOnUserInput"]}}})");
  EXPECT_EQ(Get("t1").State, "working") << "the late status resolves to the completed turn";
  // An empty thread id and a non-JSON message must not throw or crash; nothing is asserted about
  // their effect.
  o->Handle(R"({"method":"thread/status/changed","params":{"threadId":"","status":{"type":"active"}}})");
  o->Handle("garbage");
}

TEST_F(ObserverTest, TurnStartedResumesAnEndedSessionInANewProcess) {
  // Process 100 was the agent; 200 is the one that took the thread up again.
  service::Manager resumable(
      std::chrono::minutes(5),
      plainlog::Logger::Discard(),
      [this] { return now; },
      [](std::int64_t pid, std::string_view) -> Result<bool> { return pid == 200; },
      [](std::string_view, std::string_view) {
        return std::optional<process::Identity>({200, "new"});
      });
  ASSERT_TRUE(resumable.Apply({.Provider = "codex",
                               .SessionID = "t1",
                               .Event = "started",
                               .SourceHook = "SessionStart",
                               .ProcessPID = 100,
                               .ProcessStart = "old"}));
  // The pid check answers false for 100, so the agent process recorded at start counts as gone.
  ASSERT_TRUE(resumable.Apply({.Provider = "codex", .SessionID = "t1", .Event = "ended"}));
  auto link = Connect();
  ASSERT_TRUE(link);
  ContextObserver o(std::move(*link), resumable);
  // turn/started resumes the session. The state turns to working and the turn and hook are
  // recorded, the identity lookup supplies pid 200, and the event time comes from startedAt, not
  // from the clock.
  o.Handle(R"({"method":"turn/started","params":{"threadId":"t1","turn":{"id":"turn-9","startedAt":1772355999}}})");
  const auto s = resumable.Snapshot().Sessions.at(0);
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastTurnID, "turn-9");
  EXPECT_EQ(s.LastSourceHook, "turn/started");
  EXPECT_EQ(s.ProcessPID, 200);
  EXPECT_EQ(s.LastEventAt.UnixSeconds(), 1772355999);
}

TEST_F(PeerTest, GarbageInsteadOfAHandshakeFails) {
  // A frame where the HTTP status line should be fails as a malformed response, not as a refused
  // upgrade.
  auto link = Connect([&] { peer->SendRaw("\x81\x05hello\r\n\r\n"); });
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().message().starts_with("malformed HTTP response")) << link.error().message();
}

// Answers requests by method while the test looks on.
class ScriptedAppServer {
 public:
  // The worker ends when ReadFrame fails, for example after the peer hangs up. The stop token is
  // checked only between frames, so a blocked read has to be ended from the peer side.
  ScriptedAppServer(dv::testing::WebSocketPeer& peer, std::map<std::string, std::string> answers)
      : peer_(peer), answers_(std::move(answers)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto frame = peer_.ReadFrame();
        if (!frame) return;
        auto doc = Json::parse(frame->payload, nullptr, false);
        // Messages without an id, such as notifications, are neither recorded nor answered.
        if (!doc.is_object() || !doc.contains("id")) continue;
        const std::string method = doc.value("method", "");
        {
          std::lock_guard lock(mu_);
          methods_.push_back(method);
        }
        const auto it = answers_.find(method);
        // A method without a scripted answer gets an empty object as its result.
        const std::string result = it == answers_.end() ? "{}" : it->second;
        peer_.SendText(R"({"id":)" + doc["id"].dump() + R"(,"result":)" + result + "}");
      }
    });
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  dv::testing::WebSocketPeer& peer_;
  std::map<std::string, std::string> answers_;
  std::mutex mu_;
  std::vector<std::string> methods_;
  // Declared last, so it is destroyed first: the jthread joins before mu_, methods_ and answers_,
  // which the worker uses, are destroyed.
  std::jthread thread_;
};

TEST_F(ObserverTest, WatchFollowsKnownThreadsAndClearsOnDisconnect) {
  Working("t1", "turn-1");
  std::stop_source stop;
  // WatchSessionContext blocks on its own thread while the test plays the app-server side,
  // accepting and upgrading the connection.
  auto watch = std::async(std::launch::async, [&] { return WatchSessionContext(stop.get_token(), manager); });
  ASSERT_TRUE(peer->Accept());
  peer->Upgrade();
  const std::string waiting =
      R"({"thread":{"id":"t1","status":{"type":"active","activeFlags":["waitingOnApproval"]},"turns":[]}})";
  {
    // unknown-thread is listed but has no session in the manager. The count below shows that only
    // one thread/resume is sent.
    ScriptedAppServer server(*peer,
                             {{"thread/loaded/list", R"({"data":["t1","unknown-thread"]})"},
                              {"thread/resume", waiting},
                              {"thread/read", waiting}});
    // The state may change on the resume's answer, before the first read is sent.
    dv::testing::WaitUntil([&] { return Get("t1").State == "permission_required" && server.methods().size() >= 4; });
    EXPECT_EQ(Get("t1").State, "permission_required");
    const auto methods = server.methods();
    EXPECT_GE(methods.size(), 4u);
    if (methods.size() >= 4) {
      EXPECT_EQ(methods[0], "initialize");
      EXPECT_EQ(methods[1], "thread/loaded/list");
      EXPECT_EQ(methods[2], "thread/resume");
      EXPECT_EQ(methods[3], "thread/read");
    }
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "thread/resume"), 1) << "resumed once per connection";
    peer->Hangup();  // the app-server goes away
  }
  // Losing the link ends the watch with an error, and the runtime wait is dropped on the way out.
  auto result = watch.get();
  EXPECT_FALSE(result);
  // The runtime wait was cleared: the next hook of the turn applies.
  ASSERT_TRUE(manager.Apply(
      {.Provider = "codex", .SessionID = "t1", .Event = "working", .SourceHook = "PostToolUse", .TurnID = "turn-1"}));
  EXPECT_EQ(Get("t1").State, "working");
}

TEST_F(ObserverTest, StopEndsTheWatchPromptly) {
  std::stop_source stop;
  auto watch = std::async(std::launch::async, [&] { return WatchSessionContext(stop.get_token(), manager); });
  ASSERT_TRUE(peer->Accept());
  peer->Upgrade();
  ScriptedAppServer server(*peer, {{"thread/loaded/list", R"({"data":[]})"}});
  // Stopped while it waits between reads.
  ASSERT_TRUE(dv::testing::WaitUntil([&] { return server.methods().size() >= 2; }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // A stop request counts as a normal end, so the watch returns success, and it must do so within
  // five seconds while idle between reads.
  EXPECT_TRUE(watch.get());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(ObserverTest, RunRetriesWithoutAnAppServerAndStopsPromptly) {
  peer.reset();  // nothing listens
  auto lines = std::make_shared<FirstLine>();
  plainlog::Logger logger(std::make_shared<plainlog::Handler>(lines, plainlog::kDebug));
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { RunSessionContext(stop.get_token(), manager, logger); });
  // Stopped while it waits to dial again.
  ASSERT_TRUE(dv::testing::WaitUntil([&] { return lines->written.load(); }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // run.get returns only after RunSessionContext has seen the stop. The five-second bound shows
  // that the wait between dials is interrupted, not slept through.
  run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// Without an app-server the figures of Codex sessions are cleared, and only
// those sessions that had figures change: the others are not announced again
// on every retry.
TEST_F(ObserverTest, ALostLinkClearsOnlyTheFiguresThatExist) {
  peer.reset();  // nothing listens
  Working("with", "turn-1");
  Working("without", "turn-1");
  ASSERT_TRUE(manager.Apply({.Provider = "claude", .SessionID = "other", .Event = "working", .TurnID = "t"}));
  // Only the codex session with and the claude session other get figures. without has none, so
  // clearing it would be no change at all.
  ASSERT_TRUE(manager.UpdateContext("codex", "with", model::ContextUsage{10, 100, 1000, now}));
  ASSERT_TRUE(manager.UpdateContext("claude", "other", model::ContextUsage{10, 100, 1000, now}));
  // Subscribed after seeding, so only the changes made by the run are collected.
  auto changes = manager.SubscribeChanges();

  std::stop_source stop;
  auto run = std::async(std::launch::async,
                        [&] { RunSessionContext(stop.get_token(), manager, plainlog::Logger::Discard()); });
  // The run clears the figures after its dial fails; waiting on that condition avoids a fixed
  // sleep.
  ASSERT_TRUE(dv::testing::WaitUntil([&] { return !Get("with").ContextUsage; }));
  stop.request_stop();
  run.get();

  EXPECT_TRUE(Get("other").ContextUsage) << "Claude Code's figures are not the app-server's";
  std::vector<std::string> changed;
  while (auto c = changes->TryReceive()) changed.push_back(c->SessionID);
  EXPECT_EQ(changed, std::vector<std::string>{"with"});
}

}  // namespace
}  // namespace dv::codexusage::testing
