/*
 * Checks how the session manager turns hook events into session state, through the ManagerTest
 * fixture's fake clock, fake process table and readable log. It covers event validation, short
 * names and their capacity, time stamps, turn tracking and results, and permission waits matched
 * to tool calls by payload signature. It also covers the recent-tool window, compact restarts,
 * task timing, ended sessions, process identity, and resuming an ended session in a new process.
 * Each test feeds events with Hook and reads sessions back from the returned copy, from Get or
 * from Snapshot.
 */
#include "fixture.h"

namespace dv::service::testing {
namespace {

TEST_F(ManagerTest, RefusesIncompleteAndUnknownEvents) {
  struct Case {
    AgentEvent ev;
    std::string_view message;
  };
  // A missing provider, session or event gets one shared message, and event names match
  // case-sensitively, so "Working" is as unknown as an unlisted name.
  const Case cases[] = {
      {{.Provider = "", .SessionID = "s", .Event = "working"}, "provider, session_id and event are required"},
      {{.Provider = "codex", .SessionID = "", .Event = "working"}, "provider, session_id and event are required"},
      {{.Provider = "codex", .SessionID = "s", .Event = ""}, "provider, session_id and event are required"},
      {{.Provider = "codex", .SessionID = "s", .Event = "Working"}, R"(unknown event "Working")"},
      {{.Provider = "codex", .SessionID = "s", .Event = "task_success"}, R"(unknown event "task_success")"},
  };
  for (const auto& c : cases) {
    auto r = m.Apply(c.ev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A refused event leaves no session behind.
  EXPECT_EQ(m.Snapshot().Total, 0);
}

TEST_F(ManagerTest, HeartbeatCreatesAnInitializingSession) {
  // A heartbeat for an unseen session creates it in the initializing state, with the node ID set
  // by the fixture's constructor.
  const Session s = Hook("codex", "abcdef0123456789", "", "heartbeat");
  EXPECT_EQ(s.State, "initializing");
  EXPECT_EQ(s.SessionShortName, "S1");
  EXPECT_EQ(s.SourceID, "node-1");
  EXPECT_EQ(s.HostLabel, "LOCAL");
  EXPECT_EQ(s.FirstSeenAt, now);
  EXPECT_EQ(s.LastEventAt, now);
  EXPECT_EQ(log->Matching("session created").size(), 1u);
  // The first 22 characters, the part of each line ahead of the level tag, are dropped. The log
  // names the session by its last eight characters, so abcdef0123456789 appears as 23456789.
  EXPECT_EQ(log->Matching("session created")[0].substr(22),
            "[INFO] session created session_id=23456789 provider=codex");
  // The first state of a new session is not logged as a change.
  EXPECT_TRUE(log->Matching("session state changed").empty());
}

TEST_F(ManagerTest, ShortNamesInCreationOrderAndCapacity) {
  EXPECT_EQ(Hook("codex", "a", "", "started").SessionShortName, "S1");
  EXPECT_EQ(Hook("claude", "b", "", "started").SessionShortName, "S2");
  // A later event for an existing session keeps its short name.
  EXPECT_EQ(Hook("codex", "a", "", "working").SessionShortName, "S1");

  // With the next short-name counter at the largest 32-bit unsigned value, a new session is
  // refused, but events for existing sessions still apply.
  m.setNextSessionForTest(4294967295u);
  auto refused = m.Apply({.Provider = "codex", .SessionID = "c", .Event = "started"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session short-name capacity reached");
  EXPECT_EQ(Hook("codex", "a", "", "completed").State, "task_success");
  // The refused session was never stored, so only a and b remain.
  EXPECT_EQ(m.Snapshot().Total, 2);
}

TEST_F(ManagerTest, EventTimeStampOrClock) {
  // The event's own stamp, 30 seconds before t0, sets both first-seen and last-event times. An
  // event without a stamp takes the clock instead.
  const core::Time stamped = At(-30s);
  Session s = Hook("codex", "a", "", "started", {.Timestamp = stamped});
  EXPECT_EQ(s.FirstSeenAt, stamped);
  EXPECT_EQ(s.LastEventAt, stamped);
  now = At(10s);
  s = Hook("codex", "a", "", "working");
  EXPECT_EQ(s.LastEventAt, now);
}

// The typical turn, hook by hook, as Claude Code sends it.
TEST_F(ManagerTest, TypicalClaudeTurn) {
  auto sub = m.Subscribe();
  const core::Json bash = ToolPayload("Bash", {{"command", "ls"}});

  // The start hook carries no turn ID, so this provider gets one made from "c" and the clock's
  // Unix nanoseconds.
  Session s = Hook("claude", "sess", "SessionStart", "started", {.CWD = "/w", .Model = "opus"});
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.SessionShortName, "S1");
  EXPECT_EQ(s.LastTurnID, fmt::format("c{}", t0.UnixNanos()));

  now = At(1s);
  s = Hook("claude", "sess", "UserPromptSubmit", "working");
  // The prompt opens a new turn with the same scheme, so the turn ID now carries the 1s time.
  const std::string turn = fmt::format("c{}", now.UnixNanos());
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastTurnID, turn);
  // A task opened from ready counts from zero and is timed from TaskRunningAt.
  EXPECT_EQ(s.TaskSeconds, 0u);
  EXPECT_EQ(s.TaskRunningAt, now);

  now = At(2s);
  s = Hook("claude", "sess", "PreToolUse", "working", {.ToolUseID = "x", .Payload = bash});
  // A call with a tool ID is remembered together with the signature of its payload, and later
  // permission requests are matched against that signature.
  EXPECT_EQ(s.RecentToolIDs, std::vector<std::string>{"x"});
  EXPECT_EQ(s.ToolSignatures.at("x"), ToolSignature(bash));
  EXPECT_EQ(s.LastTurnID, turn);

  now = At(3s);
  s = Hook("claude", "sess", "PermissionRequest", "permission_required", {.Payload = bash});
  EXPECT_EQ(s.State, "permission_required");
  // The permission request names no tool ID. Its payload's signature equals x's, so x is the call
  // being waited on.
  EXPECT_EQ(s.WaitToolIDs, std::vector<std::string>{"x"});
  EXPECT_EQ(s.WaitToolSignature, ToolSignature(bash));

  now = At(4s);
  s = Hook("claude", "sess", "PostToolUse", "working", {.ToolUseID = "x", .Payload = bash});
  EXPECT_EQ(s.State, "working");
  // The finished call x leaves the recent list, the signature map and the wait all at once.
  EXPECT_TRUE(s.RecentToolIDs.empty());
  EXPECT_TRUE(s.ToolSignatures.empty());
  EXPECT_TRUE(s.WaitToolIDs.empty());

  now = At(5s);
  s = Hook("claude", "sess", "Stop", "completed");
  EXPECT_EQ(s.State, "task_success");
  ASSERT_TRUE(s.LastTask);
  // The result holds the status, the turn it closes, its time and an empty message.
  EXPECT_EQ(*s.LastTask, (model::TaskResult{"completed", turn, now, ""}));
  EXPECT_EQ(s.TaskSeconds, 4u);  // from the prompt at 1s to the result at 5s
  // The running timer is cleared once a result is in, and TaskStateAt marks when the result began
  // to show.
  EXPECT_TRUE(s.TaskRunningAt.IsZero());
  EXPECT_EQ(s.TaskStateAt, now);

  // A late PostToolUse inherits the closed turn.
  s = Hook("claude", "sess", "PostToolUse", "working", {.ToolUseID = "y"});
  EXPECT_EQ(s.State, "task_success");
  // The ignored event is logged with the reason and the result it met.
  EXPECT_EQ(log->Matching("reason=closed_turn previous=completed").size(), 1u);

  // The result set at 5s shows for 60 seconds: at 64s nothing expires, and at 65s the session
  // returns to ready.
  EXPECT_EQ(m.Expire(At(64s)), 0);
  EXPECT_EQ(m.Expire(At(65s)), 1);
  EXPECT_EQ(Get("claude", "sess").State, "ready");

  std::vector<std::string> kinds;
  while (auto c = sub.queue->TryReceive()) kinds.push_back(c->Kind);
  EXPECT_EQ(
      kinds,
      (std::vector<std::string>{"started", "working", "working", "permission_required", "working", "completed", ""}));
  const auto changes = log->Matching("session state changed");
  ASSERT_EQ(changes.size(), 6u);
  // The fifth logged change is the result. It carries the cwd and model given at the start and the
  // task status.
  EXPECT_EQ(
      changes[4].substr(22),
      "[INFO] session state changed session_id=sess provider=claude cwd=/w model=opus from=working to=task_success "
      "last_task=completed");
}

TEST_F(ManagerTest, StaleTurnResultIsDropped) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "A"});
  // This result names turn B while A is open, so it is dropped as stale: the state stays working
  // and no result is recorded.
  const Session s = Hook("codex", "s", "Stop", "completed", {.TurnID = "B"});
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastTask, nullptr);
  EXPECT_EQ(log->Matching("session event ignored").at(0).substr(22),
            "[DEBUG] session event ignored session_id=s provider=codex event=completed turn_id=B reason=stale_turn");
}

TEST_F(ManagerTest, CompletedMayBecomeFailedButNotTheOtherWay) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  EXPECT_EQ(Hook("codex", "s", "Stop", "completed", {.TurnID = "T"}).State, "task_success");
  // A failure for the same turn after its success replaces the result, together with its message.
  Session s = Hook("codex", "s", "", "failed", {.Message = "boom", .TurnID = "T"});
  EXPECT_EQ(s.State, "task_failed");
  EXPECT_EQ(s.LastTask->Status, "failed");
  EXPECT_EQ(s.LastTask->Message, "boom");
  EXPECT_TRUE(log->Matching("from=task_success to=task_failed last_task=failed task_message=boom").size() == 1);

  Hook("codex", "t", "UserPromptSubmit", "working", {.TurnID = "U"});
  Hook("codex", "t", "", "failed", {.TurnID = "U"});
  // The reverse is refused: a completion after a failure of the same turn counts as an event of a
  // closed turn.
  s = Hook("codex", "t", "Stop", "completed", {.TurnID = "U"});
  EXPECT_EQ(s.State, "task_failed");
  EXPECT_EQ(log->Matching("reason=closed_turn previous=failed").size(), 1u);
}

TEST_F(ManagerTest, ClaudeEventsAfterAClosedTurnAreDroppedUntilTheNextPrompt) {
  Hook("claude", "s", "UserPromptSubmit", "working");
  Hook("claude", "s", "Stop", "completed");
  // For the claude provider, once Stop closes a turn, end, start and tool hooks are all ignored
  // and the result keeps showing.
  for (auto [hook, event] :
       {std::pair{"SessionEnd", "ended"}, {"SessionStart", "started"}, {"PreToolUse", "working"}}) {
    EXPECT_EQ(Hook("claude", "s", hook, event).State, "task_success") << hook;
  }
  // The clock moves first so that the prompt gets a turn ID different from the closed one.
  now = At(2s);
  EXPECT_EQ(Hook("claude", "s", "UserPromptSubmit", "working").State, "working");
}

TEST_F(ManagerTest, PreToolStartDuringAPermissionWait) {
  const core::Json w = ToolPayload("Bash", {{"command", "rm -rf build"}});
  const core::Json other = ToolPayload("Read", {{"file", "a"}});
  // Each case starts from one wait: x and z were called with different payloads, and the request's
  // payload matches x by signature.
  auto setup = [&](std::string_view session) {
    Hook("codex", session, "UserPromptSubmit", "working", {.TurnID = "T"});
    Hook("codex", session, "PreToolUse", "working", {.ToolUseID = "x", .Payload = w, .TurnID = "T"});
    Hook("codex", session, "PreToolUse", "working", {.ToolUseID = "z", .Payload = other, .TurnID = "T"});
    const Session s = Hook("codex", session, "PermissionRequest", "permission_required", {.Payload = w, .TurnID = "T"});
    EXPECT_EQ(s.WaitToolIDs, std::vector<std::string>{"x"});
  };

  setup("differs");
  // A new call whose payload differs from the waited one ends the wait. The state returns to
  // working and x is dropped from the recent list.
  Session s = Hook("codex", "differs", "PreToolUse", "working", {.ToolUseID = "y", .Payload = other, .TurnID = "T"});
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.RecentToolIDs, (std::vector<std::string>{"z", "y"}));  // the waited x is forgotten
  EXPECT_TRUE(s.WaitToolIDs.empty());
  EXPECT_TRUE(s.WaitToolSignature.empty());

  setup("same");
  // A new call with the same payload as the waited one joins the wait, and the session keeps
  // waiting.
  s = Hook("codex", "same", "PreToolUse", "working", {.ToolUseID = "y", .Payload = w, .TurnID = "T"});
  EXPECT_EQ(s.State, "permission_required");
  EXPECT_EQ(s.WaitToolIDs, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.RecentToolIDs, (std::vector<std::string>{"x", "z", "y"}));
  // Get reads the stored session, which shows the longer wait is kept in the table and not only
  // returned.
  EXPECT_EQ(Get("codex", "same").WaitToolIDs, (std::vector<std::string>{"x", "y"})) << "recorded in the table";

  setup("anonymous");
  // A call without a tool ID leaves the wait as it is, even with a different payload.
  s = Hook("codex", "anonymous", "PreToolUse", "working", {.Payload = other, .TurnID = "T"});
  EXPECT_EQ(s.State, "permission_required");
  EXPECT_EQ(s.WaitToolIDs, std::vector<std::string>{"x"});
  // The two cases that stay waiting each log this reason once.
  EXPECT_EQ(log->Matching("reason=waiting_pre_tool").size(), 2u);
}

TEST_F(ManagerTest, PermissionWithoutToolNameWaitsForEveryRecentTool) {
  Hook("codex", "s", "PreToolUse", "working", {.ToolUseID = "a", .Payload = ToolPayload("Bash", 1)});
  Hook("codex", "s", "PreToolUse", "working", {.ToolUseID = "b", .Payload = ToolPayload("Read", 2)});
  // The request's payload has no tool_name, so its signature is empty and it waits on every recent
  // call, here a and b.
  const Session s = Hook("codex", "s", "PermissionRequest", "permission_required", {.Payload = {{"x", 1}}});
  EXPECT_EQ(s.WaitToolIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.WaitToolSignature.empty());
}

TEST_F(ManagerTest, RecentToolsKeepTheLastSixteen) {
  // After 20 calls only the last 16 remain, t4 to t19, each with its signature, while t0 to t3
  // were dropped oldest first.
  for (int i = 0; i < 20; ++i) {
    Hook("codex", "s", "PreToolUse", "working", {.ToolUseID = "t" + std::to_string(i), .Payload = ToolPayload("T", i)});
  }
  Session s = Get("codex", "s");
  ASSERT_EQ(s.RecentToolIDs.size(), 16u);
  EXPECT_EQ(s.RecentToolIDs.front(), "t4");
  EXPECT_EQ(s.ToolSignatures.size(), 16u);
  EXPECT_FALSE(s.ToolSignatures.contains("t3"));
  // Finishing the oldest call removes it from both the list and the map, so t5 moves to the front.
  s = Hook("codex", "s", "PostToolUse", "working", {.ToolUseID = "t4"});
  EXPECT_EQ(s.RecentToolIDs.front(), "t5");
  EXPECT_FALSE(s.ToolSignatures.contains("t4"));
}

TEST_F(ManagerTest, CompactRestartKeepsTheState) {
  Hook("claude", "s", "UserPromptSubmit", "working");
  Hook("claude", "s", "PreToolUse", "working", {.ToolUseID = "x"});
  ASSERT_TRUE(m.UpdateContext("claude", "s", model::ContextUsage{50, 100, 200, now}));
  // A start with source compact on a known session counts as a restart. It keeps the working state
  // but records the event and clears context usage and recent tools.
  const Session s = Hook("claude", "s", "SessionStart", "started", {.Payload = {{"source", "compact"}}});
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.LastEvent, "started");
  EXPECT_EQ(s.ContextUsage, nullptr);
  EXPECT_TRUE(s.RecentToolIDs.empty());
  // A new session's first start is never a restart.
  EXPECT_EQ(Hook("claude", "t", "SessionStart", "started", {.Payload = {{"source", "compact"}}}).State, "ready");
}

TEST_F(ManagerTest, TaskSecondsAcrossStaleAndSaturation) {
  Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T"});
  // Expiry at exactly the 5-minute timeout marks the working session stale and counts its task
  // time up to then, which is 300 seconds.
  EXPECT_EQ(m.Expire(At(5min)), 1);
  Session s = Get("codex", "s");
  EXPECT_EQ(s.State, "stale");
  EXPECT_EQ(s.TaskSeconds, 300u);

  now = At(6min);
  s = Hook("codex", "s", "PostToolUse", "working", {.TurnID = "T"});
  EXPECT_EQ(s.TaskSeconds, 300u) << "coming back from stale continues the count";
  now = At(7min);
  // Counting resumes at the event at 6min: 300 seconds plus the 60 up to the result at 7min gives
  // 360, and the stale minute is not added.
  s = Hook("codex", "s", "Stop", "completed", {.TurnID = "T"});
  EXPECT_EQ(s.TaskSeconds, 360u);

  now = At(8min);
  s = Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "U"});
  EXPECT_EQ(s.TaskSeconds, 0u) << "a new task from ready starts at zero";

  // A stretch longer than the counter holds leaves it full.
  Hook("codex",
       "big",
       "UserPromptSubmit",
       "working",
       {.Timestamp = At(-std::chrono::hours(24 * 365 * 200)), .TurnID = "T"});
  // A task opened 200 years before t0 needs more seconds than 32 bits hold, so the count stops at
  // the largest 32-bit unsigned value.
  s = Hook("codex", "big", "Stop", "completed", {.TurnID = "T"});
  EXPECT_EQ(s.TaskSeconds, 4294967295u);
}

TEST_F(ManagerTest, EndedSessionsDropEverythingButStart) {
  Hook("claude", "s", "SessionStart", "started");
  Hook("claude", "s", "SessionEnd", "ended", {.Message = "logout"});
  // After SessionEnd every event but a start is ignored with the reason session_ended, so five
  // events give five log lines.
  for (auto ev : {"working", "permission_required", "heartbeat", "completed", "ended"}) {
    EXPECT_EQ(Hook("claude", "s", "", ev).State, "ended") << ev;
  }
  EXPECT_EQ(log->Matching("reason=session_ended").size(), 5u);
}

TEST_F(ManagerTest, ProcessIdentityRecordedOnlyForKnownProviders) {
  // The codex provider's event with this PID and start text records the identity and logs the
  // detection.
  Session s = Hook("codex", "s", "SessionStart", "started", {.ProcessPID = 4242, .ProcessStart = "00000000000000aa"});
  EXPECT_EQ(s.ProcessPID, 4242);
  EXPECT_EQ(log->Matching("session process PID detected").at(0).substr(22),
            "[INFO] session process PID detected session_id=s provider=codex pid=4242");
  // The same identity is not recorded for the gemini provider, and PID 1 with start text "x" is
  // not recorded either.
  s = Hook("gemini", "s", "", "started", {.ProcessPID = 4242, .ProcessStart = "00000000000000aa"});
  EXPECT_EQ(s.ProcessPID, 0);
  s = Hook("codex", "t", "", "started", {.ProcessPID = 1, .ProcessStart = "x"});
  EXPECT_EQ(s.ProcessPID, 0);
}

// Every hook may name the agent's process. Only a start or a resume replaces the
// session's process; other events fill it in only when the session has none
// (its start was missed, for instance while the daemon restarted).
TEST_F(ManagerTest, OtherEventsFillInAMissingProcessOnly) {
  struct Step {
    std::string hook, event;
    std::int64_t pid;
    std::string start;
    std::int64_t want_pid;
  };
  const Step steps[] = {
      {"UserPromptSubmit", "working", 0, "", 0},
      {"PreToolUse", "working", 700, "", 0},          // no start text: no identity
      {"PreToolUse", "working", 700, "p700", 700},    // fills in the missing process
      {"PostToolUse", "working", 800, "p800", 700},   // kept
      {"SessionStart", "started", 900, "p900", 900},  // a start names it anew
      {"UserPromptSubmit", "working", 0, "", 900},
      {"Stop", "completed", 800, "p800", 900},  // kept
  };
  for (const auto& st : steps) {
    const Session s = Hook("claude", "late", st.hook, st.event, {.ProcessPID = st.pid, .ProcessStart = st.start});
    EXPECT_EQ(s.ProcessPID, st.want_pid) << st.hook << " " << st.pid;
  }
  // Two detections are logged: filling in 700 and the start that names 900.
  EXPECT_EQ(log->Matching("session process PID detected").size(), 2u);
}

class ResumeTest : public ManagerTest {
 protected:
  // Leaves session s ended with turn T1 opened and process 100 gone, and sets the clock 10 seconds
  // past the start so that a later prompt can resume it.
  void SetUp() override {
    processes[100] = "old";
    Hook("codex", "s", "SessionStart", "started", {.CWD = "/w", .ProcessPID = 100, .ProcessStart = "old"});
    Hook("codex", "s", "UserPromptSubmit", "working", {.TurnID = "T1"});
    Hook("codex", "s", "SessionEnd", "ended");
    processes.erase(100);
    now = At(10s);
  }
  Session Resume(AgentEvent extra = {}) {
    // A resume defaults to a new turn T2, since T1 belongs to the ended run.
    if (extra.TurnID.empty()) extra.TurnID = "T2";
    return Hook("codex", "s", "UserPromptSubmit", "working", std::move(extra));
  }
};

TEST_F(ResumeTest, ANewProcessReopensTheSession) {
  processes[200] = "new";
  // A prompt that names a live new process reopens the ended session in place and keeps its short
  // name.
  const Session s = Resume({.ProcessPID = 200, .ProcessStart = "new"});
  EXPECT_EQ(s.State, "working");
  EXPECT_EQ(s.ProcessPID, 200);
  EXPECT_EQ(s.ProcessStart, "new");
  EXPECT_EQ(s.SessionShortName, "S1");
}

TEST_F(ResumeTest, DiscoveredProcessReopensTheSession) {
  processes[300] = "found";
  // The event names no process, so the discovery callback supplies one, and it is accepted because
  // it is alive.
  discovered = process::Identity{300, "found"};
  EXPECT_EQ(Resume().ProcessPID, 300);
}

TEST_F(ResumeTest, Refusals) {
  processes[200] = "new";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    AgentEvent ev;
  };
  const Case cases[] = {
      {"old process still alive", [&] { processes[100] = "old"; }, {.ProcessPID = 200, .ProcessStart = "new"}},
      {"alive query fails", [&] { alive_fails = true; }, {.ProcessPID = 200, .ProcessStart = "new"}},
      {"same process", [] {}, {.ProcessPID = 100, .ProcessStart = "old"}},
      {"candidate not alive", [] {}, {.ProcessPID = 201, .ProcessStart = "ghost"}},
      {"nothing discovered", [] {}, {}},
      {"closed turn", [] {}, {.TurnID = "T1", .ProcessPID = 200, .ProcessStart = "new"}},
      {"not a resume hook", [] {}, {.SourceHook = "PreToolUse", .ProcessPID = 200, .ProcessStart = "new"}},
      {"not later", [&] { now = At(-1s); }, {.ProcessPID = 200, .ProcessStart = "new"}},
  };
  // Each case breaks one condition of an otherwise resuming prompt, and the session must stay
  // ended. The process table, clock and failure flag are restored after every case so that no case
  // leaks into the next.
  for (const auto& c : cases) {
    const auto saved_processes = processes;
    const auto saved_now = now;
    c.arrange();
    AgentEvent ev = c.ev;
    // Fields a case leaves empty take the resuming prompt's values, so the case differs only in
    // the condition its name gives.
    if (ev.TurnID.empty()) ev.TurnID = "T2";
    ev.Provider = "codex";
    ev.SessionID = "s";
    ev.Event = "working";
    if (ev.SourceHook.empty()) ev.SourceHook = "UserPromptSubmit";
    auto r = m.Apply(ev);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, "ended") << c.name;
    processes = saved_processes;
    now = saved_now;
    alive_fails = false;
  }
}

TEST_F(ResumeTest, ClaudeNeverResumes) {
  // These are the steps that resume a codex session, yet the claude session stays ended.
  Hook("claude", "c", "SessionStart", "started", {.ProcessPID = 500, .ProcessStart = "a"});
  Hook("claude", "c", "SessionEnd", "ended");
  processes[600] = "b";
  now = At(20s);
  EXPECT_EQ(Hook("claude", "c", "UserPromptSubmit", "working", {.ProcessPID = 600, .ProcessStart = "b"}).State,
            "ended");
}

}  // namespace
}  // namespace dv::service::testing
