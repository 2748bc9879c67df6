/*
 * Checks the manager's upkeep and side channels. It covers Expire's sweeps (result display, stale
 * working sessions, process exit and process discovery), the RunExpiry worker, runtime states
 * pushed by an observer, and context usage. It also covers deleting and clearing ended sessions,
 * subscriber queues, snapshot order, and the inactivity timeout. Further tests check that
 * callbacks and log writes run without the manager's lock and that sessions handed out by
 * SharedSessions stay unchanged. Most tests set the fixture's clock, process table and discovery
 * result, then call Expire at a chosen time.
 */
#include "fixture.h"
#include "support/wait.h"

namespace dv::service::testing {
namespace {

// Takes every change queued so far without waiting, so a test can compare exactly what a
// subscription received.
std::vector<Change> Drain(const ChangeQueue& q) {
  std::vector<Change> out;
  while (auto c = q->TryReceive()) out.push_back(*c);
  return out;
}

TEST_F(ManagerTest, ExpireOnAnEmptyManager) { EXPECT_EQ(m.Expire(now), 0); }

TEST_F(ManagerTest, ResultsShowForSixtySeconds) {
  Hook("codex", "s", "", "completed", {.TurnID = "T"});
  // The subscription starts after the result, so only the expiry's change is drained.
  auto q = m.SubscribeChanges();
  EXPECT_EQ(m.Expire(At(59s)), 0);
  EXPECT_EQ(Get("codex", "s").State, "task_success");
  // The result set at t0 shows for exactly 60 seconds. 59s keeps it, while 60s returns the session
  // to ready and clears TaskStateAt.
  EXPECT_EQ(m.Expire(At(60s)), 1);
  const Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "ready");
  EXPECT_TRUE(s.TaskStateAt.IsZero());
  // The expiry's change has an empty kind and a default time.
  EXPECT_EQ(Drain(q), (std::vector<Change>{{"codex", "s", "", {}, ""}}));
  EXPECT_EQ(log->Matching("reason=task_display_timeout").size(), 1u);
}

TEST_F(ManagerTest, ResultDisplayCountsFromTheClockNotTheEventTime) {
  // An event stamped long ago still shows its result for a minute from arrival.
  Hook("codex", "s", "", "failed", {.Timestamp = At(-1h), .TurnID = "T"});
  EXPECT_EQ(m.Expire(At(30s)), 0);
  // Counting from arrival at t0, not from the stamp an hour earlier, the result expires at 60s.
  EXPECT_EQ(m.Expire(At(60s)), 1);
}

TEST_F(ManagerTest, WorkingBecomesStaleAfterTheTimeoutWaitingNever) {
  Hook("codex", "w", "UserPromptSubmit", "working", {.TurnID = "T"});
  Hook("codex", "p", "PermissionRequest", "permission_required", {.TurnID = "T"});
  Hook("codex", "r", "SessionStart", "started");
  // Only working sessions go stale. One nanosecond short of the 5-minute timeout nothing changes,
  // and at exactly 5 minutes w goes stale.
  EXPECT_EQ(m.Expire(At(5min - 1ns)), 0);
  EXPECT_EQ(m.Expire(At(5min)), 1);
  EXPECT_EQ(Get("codex", "w").State, "stale");
  // A permission wait and a ready session are left alone even after 5 hours.
  EXPECT_EQ(m.Expire(At(5h)), 0);
  EXPECT_EQ(Get("codex", "p").State, "permission_required");
  EXPECT_EQ(Get("codex", "r").State, "ready");
  EXPECT_EQ(log->Matching("from=working to=stale reason=timeout").size(), 1u);
}

TEST_F(ManagerTest, ProcessExitEndsTheSession) {
  processes[77] = "st";
  Hook("codex",
       "s",
       "UserPromptSubmit",
       "working",
       {.CWD = "/w", .TurnID = "T", .ProcessPID = 77, .ProcessStart = "st"});
  // Context is set so that its clearing on exit can be seen.
  ASSERT_TRUE(m.UpdateContext("codex", "s", model::ContextUsage{1, 1, 10, now}));
  // While process 77 is alive the sweep changes nothing.
  EXPECT_EQ(m.Expire(At(1s)), 0);

  processes.erase(77);
  // With the process gone, the sweep ends the session with an event of its own: a fixed message,
  // no source hook, the sweep time, and context cleared.
  EXPECT_EQ(m.Expire(At(2s)), 1);
  const Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "ended");
  EXPECT_EQ(s.LastEvent, "ended");
  EXPECT_EQ(s.LastMessage, "Agent process exited");
  EXPECT_EQ(s.LastSourceHook, "");
  EXPECT_EQ(s.LastEventAt, At(2s));
  EXPECT_EQ(s.ContextUsage, nullptr);
  EXPECT_EQ(log->Matching("reason=process_exited").at(0).substr(22),
            "[INFO] session state changed session_id=s provider=codex pid=77 cwd=/w from=working to=ended "
            "reason=process_exited");
  // A late hook of the old process is dropped.
  EXPECT_EQ(Hook("codex", "s", "PostToolUse", "working", {.TurnID = "T"}).State, "ended");
  // Ended sessions are not checked again.
  EXPECT_EQ(m.Expire(At(3s)), 0) << "ended sessions are left alone";
}

TEST_F(ManagerTest, FailingProcessQueryLeavesTheSessionAlone) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T", .ProcessPID = 77, .ProcessStart = "st"});
  alive_fails = true;
  // A failing liveness query is not taken as an exit, so the session stays working.
  EXPECT_EQ(m.Expire(At(1s)), 0);
  EXPECT_EQ(Get("codex", "s").State, "working");
}

TEST_F(ManagerTest, ExpiryDiscoversMissingProcesses) {
  Hook("codex", "s", "SessionStart", "started", {.CWD = "/w"});
  Hook("codex", "nocwd", "SessionStart", "started");
  processes[55] = "x";
  discovered = process::Identity{55, "x"};
  // The sweep fills in a process only for a session that has a cwd, so nocwd keeps PID 0 although
  // discovery would answer for it too.
  EXPECT_EQ(m.Expire(At(1s)), 0);
  EXPECT_EQ(Get("codex", "s").ProcessPID, 55);
  EXPECT_EQ(Get("codex", "nocwd").ProcessPID, 0);
}

TEST_F(ManagerTest, RunExpiryStopsPromptly) {
  processes[77] = "x";
  Hook("codex", "s", "SessionStart", "started", {.ProcessPID = 77, .ProcessStart = "x"});
  std::stop_source stop;
  std::jthread worker([&] { m.RunExpiry(stop.get_token(), 10ms); });
  // Stopped between passes, once the worker has run one.
  ASSERT_TRUE(dv::testing::WaitUntil([&] { return alive_calls > 0; }));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  // Passes are 10ms apart, so the worker must notice the stop well within 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(ManagerTest, RuntimeWaitHoldsAgainstHooksOfItsTurn) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  Hook("codex", "s", "PreToolUse", "working", {.ToolUseID = "x", .TurnID = "T"});
  auto q = m.SubscribeChanges();

  now = At(1s);
  // A runtime state for the open turn takes over. The session waits with source hook
  // thread/status/changed and takes the recent call x as the waited tool.
  EXPECT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "permission_required"));
  Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "permission_required");
  EXPECT_EQ(s.LastEvent, "permission_required");
  EXPECT_EQ(s.LastSourceHook, "thread/status/changed");
  EXPECT_EQ(s.WaitToolIDs, std::vector<std::string>{"x"});

  // A hook of turn T and a hook without a turn both keep the runtime wait, and each is logged as
  // ignored.
  EXPECT_EQ(Hook("codex", "s", "PostToolUse", "working", {.TurnID = "T"}).State, "permission_required");
  EXPECT_EQ(Hook("codex", "s", "", "working").State, "permission_required");
  EXPECT_EQ(log->Matching("reason=runtime_wait").size(), 2u);

  now = At(2s);
  // Only the runtime source ends its own wait, and going back to working clears the recent tools.
  EXPECT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "working"));
  s = Get("codex", "s");
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastEvent, "working");
  EXPECT_TRUE(s.RecentToolIDs.empty());
  // Two changes are queued: the wait with its time, and the return to working with an empty kind.
  EXPECT_EQ(Drain(q),
            (std::vector<Change>{{"codex", "s", "permission_required", At(1s), ""}, {"codex", "s", "", At(2s), ""}}));
}

TEST_F(ManagerTest, RuntimeWaitEndsWithAResultOrAnotherTurn) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "waiting_for_input"));
  // A prompt for another turn U ends the wait on T.
  EXPECT_EQ(Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "U"}).State, "working");
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "s", "U", "waiting_for_input"));
  // A wait on U holds against a heartbeat until U's result arrives.
  EXPECT_EQ(Hook("codex", "s", "", "heartbeat").State, "waiting_for_input");
  EXPECT_EQ(Hook("codex", "s", "Stop", "completed", {.TurnID = "U"}).State, "task_success");
}

TEST_F(ManagerTest, RuntimeStateRefusals) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  auto q = m.SubscribeChanges();
  // The manager refuses an empty turn, the stale state, a turn other than the open one, an unknown
  // session, and ready when there is no wait to end. None of these queues a change.
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "s", "", "working"));
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "s", "T", "stale"));
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "s", "other", "permission_required"));
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "missing", "T", "permission_required"));
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "s", "T", "ready")) << "no wait and not waiting";
  EXPECT_TRUE(Drain(q).empty());

  ASSERT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "permission_required"));
  Drain(q);
  // Repeating the current runtime state succeeds without queuing another change.
  EXPECT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "permission_required")) << "already current";
  EXPECT_TRUE(Drain(q).empty());

  Hook("codex", "s", "Stop", "completed", {.TurnID = "T"});
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "s", "T", "working")) << "result state and closed turn";
  Hook("codex", "r", "SessionStart", "started", {.TurnID = "R"});
  // A session in ready is not active, so a runtime wait is refused there too.
  EXPECT_FALSE(m.UpdateRuntimeState("codex", "r", "R", "waiting_for_input")) << "ready is not active";
}

TEST_F(ManagerTest, RuntimeReadyClosesTheTimer) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "waiting_for_input"));
  now = At(90s);
  // Ready from the runtime closes the task: 90 seconds from the prompt at t0, with the timer
  // cleared and LastEvent set to heartbeat.
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "s", "T", "ready"));
  const Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.LastEvent, "heartbeat");
  EXPECT_EQ(s.TaskSeconds, 90u);
  EXPECT_TRUE(s.TaskRunningAt.IsZero());
}

TEST_F(ManagerTest, ResumeRuntimeTurn) {
  processes[10] = "a";
  Hook("codex", "s", "SessionStart", "started", {.ProcessPID = 10, .ProcessStart = "a"});
  // Only an ended session can be resumed this way.
  EXPECT_FALSE(m.ResumeRuntimeTurn("codex", "s", "T", At(1s))) << "not ended";
  Hook("codex", "s", "SessionEnd", "ended");
  processes.erase(10);
  processes[11] = "b";
  discovered = process::Identity{11, "b"};
  // A zero time is refused.
  EXPECT_FALSE(m.ResumeRuntimeTurn("codex", "s", "T", core::Time())) << "no time";
  // The ended session with a live discovered process reopens as working, with source hook
  // turn/started and the new PID.
  EXPECT_TRUE(m.ResumeRuntimeTurn("codex", "s", "T", At(1s)));
  const Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastSourceHook, "turn/started");
  EXPECT_EQ(s.ProcessPID, 11);
  EXPECT_FALSE(m.ResumeRuntimeTurn("codex", "missing", "T", At(1s)));
}

TEST_F(ManagerTest, ClearRuntimeStates) {
  Hook("codex", "a", "", "working", {.TurnID = "T"});
  Hook("codex", "b", "", "working", {.TurnID = "T"});
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "a", "T", "permission_required"));
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "b", "T", "permission_required"));
  // ClearRuntimeState drops one session's runtime wait, and ClearRuntimeStates drops every wait of
  // one provider. The other session and the other provider keep theirs.
  m.ClearRuntimeState("codex", "a");
  EXPECT_EQ(Hook("codex", "a", "", "working", {.TurnID = "T"}).State, "working");
  EXPECT_EQ(Hook("codex", "b", "", "working", {.TurnID = "T"}).State, "permission_required");
  m.ClearRuntimeStates("claude");
  EXPECT_EQ(Hook("codex", "b", "", "working", {.TurnID = "T"}).State, "permission_required");
  m.ClearRuntimeStates("codex");
  EXPECT_EQ(Hook("codex", "b", "", "working", {.TurnID = "T"}).State, "working");
}

TEST_F(ManagerTest, ContextUsageRules) {
  Hook("codex", "s", "SessionStart", "started");
  Hook("claude", "e", "SessionStart", "started");
  Hook("claude", "e", "SessionEnd", "ended");
  Hook("gemini", "g", "SessionStart", "started");
  auto usage = [](double percent, std::int64_t used, std::int64_t window, core::Time at = {}) {
    return model::ContextUsage{percent, used, window, at};
  };
  // Updates are refused for an ended session, the gemini provider, an empty or unknown ID, a zero
  // window, negative used tokens, and a percent outside 0 to 100 or NaN.
  EXPECT_FALSE(m.UpdateContext("claude", "e", usage(1, 1, 10))) << "ended";
  EXPECT_FALSE(m.UpdateContext("gemini", "g", usage(1, 1, 10))) << "provider";
  EXPECT_FALSE(m.UpdateContext("codex", "", usage(1, 1, 10)));
  EXPECT_FALSE(m.UpdateContext("codex", "missing", usage(1, 1, 10)));
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(1, 1, 0)));
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(1, -1, 10)));
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(100.5, 1, 10)));
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(-0.5, 1, 10)));
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(std::nan(""), 1, 10)));
  // The bounds are inclusive: 100 percent with used equal to the window is accepted.
  EXPECT_TRUE(m.UpdateContext("codex", "s", usage(100, 10, 10)));
  EXPECT_EQ(Get("codex", "s").ContextUsage->UpdatedAt, now) << "unset time takes the clock";

  EXPECT_TRUE(m.UpdateContext("codex", "s", usage(20, 2, 10, now)));
  EXPECT_TRUE(m.UpdateContext("codex", "s", usage(30, 3, 10, now))) << "equal times replace";
  // Equal or newer times replace the usage and an older time is refused, so 30 percent stays.
  EXPECT_FALSE(m.UpdateContext("codex", "s", usage(40, 4, 10, At(-1s)))) << "older never replaces newer";
  EXPECT_EQ(Get("codex", "s").ContextUsage->UsedPercent, 30);
  // nullopt removes the usage.
  EXPECT_TRUE(m.UpdateContext("codex", "s", std::nullopt));
  EXPECT_EQ(Get("codex", "s").ContextUsage, nullptr);
}

TEST_F(ManagerTest, DeletionLeavesATombstoneThatRevivesUnderTheOldName) {
  Hook("codex", "a", "", "started");
  Hook("codex", "s", "", "started", {.CWD = "/w", .TurnID = "T"});
  // Only ended sessions can be deleted.
  EXPECT_EQ(m.DeleteEnded({"node-1", "", "codex", "s"}).error().message(), "session is not ended");
  Hook("codex", "s", "SessionEnd", "ended");

  struct Case {
    model::SessionRef ref;
  };
  for (const auto& ref : {model::SessionRef{"node-1", "epoch", "codex", "s"},
                          model::SessionRef{"", "", "codex", "s"},
                          model::SessionRef{"other", "", "codex", "s"},
                          model::SessionRef{"node-1", "", "codex", "x"}}) {
    // Refs with a non-empty second field, an empty or other node, or another session ID are all
    // reported as not found.
    auto r = m.DeleteEnded(ref);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kSessionNotFound));
  }
  auto q = m.SubscribeChanges();
  ASSERT_TRUE(m.DeleteEnded({"node-1", "", "codex", "s"}));
  // Deletion takes the session out of the snapshot and queues one change.
  EXPECT_EQ(m.Snapshot().Total, 1);
  EXPECT_EQ(Drain(q).size(), 1u);
  EXPECT_EQ(log->Matching("ended session deleted").size(), 1u);

  // Late events hit the tombstone.
  EXPECT_EQ(Hook("codex", "s", "", "working").State, "ended");
  EXPECT_EQ(m.Snapshot().Total, 1);
  // A new start revives it, without a new short name.
  Hook("codex", "b", "", "started");
  // A start revives it as ready with its old name S2 and its cwd, since b took S3, and it is
  // counted again.
  const Session s = Hook("codex", "s", "SessionStart", "started");
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.SessionShortName, "S2");
  EXPECT_EQ(s.CWD, "/w");
  EXPECT_EQ(m.Snapshot().Total, 3);
}

TEST_F(ManagerTest, ClearEnded) {
  Hook("codex", "a", "", "ended");
  Hook("codex", "b", "", "ended");
  Hook("codex", "c", "", "started");
  // Another node or a non-empty second argument matches nothing.
  EXPECT_EQ(m.ClearEnded("other-node", ""), 0);
  EXPECT_EQ(m.ClearEnded("node-1", "epoch"), 0);
  EXPECT_EQ(m.Snapshot().Total, 3);
  // Empty arguments remove both ended sessions and leave the started one.
  EXPECT_EQ(m.ClearEnded("", ""), 2);
  EXPECT_EQ(m.Snapshot().Total, 1);
}

TEST_F(ManagerTest, AFullSubscriberLosesOnlyItsOwnQueue) {
  auto slow = m.Subscribe();
  auto fast = m.Subscribe();
  // Each hook queues one notice per subscriber. The fast queue is drained every time, while the
  // slow queue fills to 256.
  for (int i = 0; i < 256; ++i) {
    Hook("codex", "s", "", "heartbeat");
    ASSERT_TRUE(fast.queue->TryReceive());
  }
  EXPECT_FALSE(slow.queue->Closed());
  Hook("codex", "s", "", "heartbeat");  // the 257th notice
  // The 257th notice closes only the slow queue, and the fast one goes on receiving.
  EXPECT_TRUE(slow.queue->Closed());
  EXPECT_EQ(slow.queue->Size(), 256u) << "what was queued stays readable";
  EXPECT_TRUE(fast.queue->TryReceive());
  Hook("codex", "s", "", "heartbeat");
  EXPECT_TRUE(fast.queue->TryReceive());
}

TEST_F(ManagerTest, CancelActsOnce) {
  auto sub = m.Subscribe();
  sub.cancel();
  EXPECT_TRUE(sub.queue->Closed());
  // A second cancel does nothing, and events after the cancel are not queued.
  sub.cancel();
  Hook("codex", "s", "", "heartbeat");
  EXPECT_EQ(sub.queue->Size(), 0u);
}

TEST_F(ManagerTest, SnapshotOrderAndNodeID) {
  Hook("codex", "b", "", "working");
  Hook("claude", "z", "", "started");
  Hook("codex", "a", "", "ended");
  m.SetNodeID("node-2");
  const model::Status st = m.Snapshot();
  ASSERT_EQ(st.Sessions.size(), 3u);
  // Sessions come back as claude z, then codex a, then codex b, not in creation order.
  EXPECT_EQ(st.Sessions[0].SessionID, "z");
  EXPECT_EQ(st.Sessions[1].SessionID, "a");
  EXPECT_EQ(st.Sessions[2].SessionID, "b");
  // A node ID set after the events still shows in every session.
  for (const auto& s : st.Sessions) EXPECT_EQ(s.SourceID, "node-2");
  // The overall state is working while the counts hold one session in each state.
  EXPECT_EQ(st.OverallState, "working");
  EXPECT_EQ(st.Total, 3);
  EXPECT_EQ(st.Counts, (std::map<std::string, std::int64_t>{{"ended", 1}, {"ready", 1}, {"working", 1}}));
}

TEST_F(ManagerTest, InactivityTimeout) {
  EXPECT_EQ(m.SetInactivityTimeout(0s).error().message(), "session timeout must be positive");
  // Zero and negative timeouts are both refused.
  EXPECT_FALSE(m.SetInactivityTimeout(-1s));
  ASSERT_TRUE(m.SetInactivityTimeout(5min));
  // Setting the current 5 minutes logs nothing.
  EXPECT_TRUE(log->Matching("timeout changed").empty());
  ASSERT_TRUE(m.SetInactivityTimeout(30min));
  EXPECT_EQ(m.InactivityTimeout(), 30min);
  // A real change logs both values, as 5m0s and 30m0s.
  EXPECT_EQ(log->Matching("timeout changed").at(0).substr(22),
            "[INFO] session inactivity timeout changed from=5m0s to=30m0s");
}

}  // namespace
}  // namespace dv::service::testing

namespace dv::service::testing {
namespace {

// Process queries read /proc and log lines go to files: neither may happen
// while the manager's lock is held. Here both read the manager back, which
// would find the lock taken (the read throws "resource deadlock would occur").
TEST(ManagerLocking, ProcessQueriesAndLogLinesRunWithoutTheLock) {
  std::shared_ptr<Manager> manager;
  std::atomic<int> reads = 0;
  std::atomic<int> refused = 0;
  // The callbacks and the log sink all call this, and a refusal counts the throw instead of
  // failing the test.
  auto read_back = [&] {
    try {
      (void)manager->Snapshot();
      ++reads;
    } catch (const std::system_error&) {
      ++refused;
    }
  };
  // A log sink that does the read on every line written.
  class ReadingWriter final : public plainlog::LineWriter {
   public:
    explicit ReadingWriter(std::function<void()> read) : read_(std::move(read)) {}
    void Write(std::string_view) override { read_(); }

   private:
    std::function<void()> read_;
  };
  std::map<std::int64_t, std::string> processes{{100, "old"}};
  core::Time now = core::Time::FromUnix(1772355907);
  manager = std::make_shared<Manager>(
      std::chrono::minutes(5),
      plainlog::Logger(
          std::make_shared<plainlog::Handler>(std::make_shared<ReadingWriter>(read_back), plainlog::kDebug)),
      [&] { return now; },
      [&](std::int64_t pid, std::string_view start) -> Result<bool> {
        read_back();
        const auto it = processes.find(pid);
        return it != processes.end() && it->second == start;
      },
      [&](std::string_view, std::string_view) -> std::optional<process::Identity> {
        read_back();
        return process::Identity{300, "found"};
      });

  // Created (a log line), ended, resumed in a new process (liveness queries), a
  // session without a process found by expiry (discovery), an exit noticed.
  auto apply = [&](AgentEvent ev) { ASSERT_TRUE(manager->Apply(std::move(ev))); };
  apply({.Provider = "codex",
         .SessionID = "s",
         .Event = "started",
         .SourceHook = "SessionStart",
         .ProcessPID = 100,
         .ProcessStart = "old"});
  apply({.Provider = "codex", .SessionID = "s", .Event = "ended", .SourceHook = "SessionEnd"});
  processes.erase(100);
  processes[200] = "new";
  now = now.Add(std::chrono::seconds(10));
  apply({.Provider = "codex",
         .SessionID = "s",
         .Event = "working",
         .SourceHook = "UserPromptSubmit",
         .TurnID = "T2",
         .ProcessPID = 200,
         .ProcessStart = "new"});
  EXPECT_EQ(manager->Snapshot().Sessions.at(0).ProcessPID, 200);
  // The claude session has a cwd and no process, so the next sweep asks discovery for it.
  apply({.Provider = "claude", .SessionID = "c", .Event = "working", .CWD = "/w"});
  processes[300] = "found";
  // The first sweep gives the claude session process 300. Clearing the table then makes the next
  // sweep end both sessions.
  manager->Expire(now);
  processes.clear();
  EXPECT_EQ(manager->Expire(now), 2);

  EXPECT_EQ(refused.load(), 0);
  // More than six reads shows that the callbacks and log lines did run.
  EXPECT_GT(reads.load(), 6);
}

// A session handed out by SharedSessions never changes afterwards, whichever
// writer changes the session next; a session nobody changed keeps its address.
TEST_F(ManagerTest, SharedSessionsAreNeverChangedAfterwards) {
  Hook("codex", "a", "UserPromptSubmit", "working", {.TurnID = "T"});
  Hook("codex", "b", "UserPromptSubmit", "working", {.TurnID = "T"});
  Hook("codex", "c", "", "completed", {.TurnID = "T"});
  const auto before = m.SharedSessions();
  ASSERT_EQ(before.size(), 3u);
  std::vector<Session> copies;
  // Copies are taken now so the shared sessions can be compared with them after the writes.
  for (const auto& s : before) copies.push_back(*s);

  Hook("codex", "a", "PostToolUse", "working", {.ToolUseID = "u1", .TurnID = "T"});        // an event
  ASSERT_TRUE(m.UpdateContext("codex", "a", model::ContextUsage{10, 100, 1000, At(1s)}));  // the status line
  ASSERT_TRUE(m.UpdateRuntimeState("codex", "b", "T", "waiting_for_input"));               // the runtime observer
  // The result of c, set at t0, turns to ready at 60s.
  EXPECT_EQ(m.Expire(At(60s)), 1);  // expiry: c shows "ready" now
  m.SetNodeID("node-2");

  for (std::size_t i = 0; i < before.size(); ++i) {
    // After an event, a context update, a runtime state, an expiry and a node ID change, every
    // shared session still matches its copy.
    EXPECT_EQ(core::ToJSONText(*before[i]), core::ToJSONText(copies[i])) << before[i]->SessionID;
  }
  const auto after = m.SharedSessions();
  ASSERT_EQ(after.size(), 3u);
  // The order is a, b, c, and a fresh call shows each change.
  EXPECT_EQ(after[1]->State, "waiting_for_input");
  EXPECT_EQ(after[2]->State, "ready");
  EXPECT_EQ(after[0]->SourceID, "node-2");
  const auto again = m.SharedSessions();
  // With nothing changed in between, the same pointers come back.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(again[i], after[i]) << "unchanged, so the same";
}

}  // namespace
}  // namespace dv::service::testing
