/*
 * Checks the session model's rules: which short names are valid, how a list of sessions folds into
 * one overall state with per-state counts, and how Session, Status, AgentEvent and SessionRef turn
 * into compact JSON and back. Each JSON test compares DumpCompact output against an exact string,
 * so key order and which empty keys get dropped are part of what is tested. The parsing tests feed
 * hand-written JSON to the FromJSON functions and check either the fields those functions fill or
 * the exact start of their error message.
 */
#include "model/session.h"

#include <gtest/gtest.h>

namespace dv::model {
namespace {

using core::Json;

// Builds an otherwise default Session whose only set field is State, so the status tests depend on
// nothing but the state strings.
Session WithState(std::string_view state) {
  Session s;
  s.State = state;
  return s;
}

// The valid cases fix the accepted form: a capital S, then a decimal number from 1 to 4294967295
// (the largest 32-bit unsigned value) with no leading zero, sign, space or trailing text.
// 4294967296, one past that range, is rejected.
TEST(ShortName, Validity) {
  struct Case {
    std::string_view name;
    bool valid;
  };
  const Case cases[] = {
      {"S1", true},
      {"S10", true},
      {"S4294967295", true},
      {"S", false},
      {"S0", false},
      {"S01", false},
      {"s1", false},
      {"S+1", false},
      {"S-1", false},
      {"S 1", false},
      {"S4294967296", false},
      {"S99999999999", false},
      {"S1a", false},
      {"", false},
      {"X1", false},
      {"S1 ", false},
  };
  // The name is streamed into the failure message, so a failing row identifies itself.
  for (const auto& c : cases) EXPECT_EQ(ValidSessionShortName(c.name), c.valid) << c.name;
  // SessionShortName works the other way, formatting a number into the form the validator accepts,
  // including the top of the range.
  EXPECT_EQ(SessionShortName(1), "S1");
  EXPECT_EQ(SessionShortName(4294967295u), "S4294967295");
}

// The expected results imply a ranking in which the highest-ranked state present wins. Thinking
// beats working and stale, permission_required beats waiting_for_input, ready beats initializing,
// initializing beats offline, stale beats the task results, and task_failed or task_canceled beat
// task_success.
TEST(Status, OverallStateFollowsTheOrder) {
  // Wraps each state in a session and returns only the folded OverallState, so each line below
  // reads as states in, winner out.
  auto overall = [](std::initializer_list<std::string_view> states) {
    std::vector<Session> sessions;
    for (auto s : states) sessions.push_back(WithState(s));
    return MakeStatus(std::move(sessions)).OverallState;
  };
  // With no sessions at all, the overall state falls back to idle.
  EXPECT_EQ(overall({}), "idle");
  EXPECT_EQ(overall({"task_failed", "task_success"}), "task_failed");
  EXPECT_EQ(overall({"task_failed", "task_success", "stale"}), "stale");
  EXPECT_EQ(overall({"task_failed", "task_success", "stale", "thinking"}), "thinking");
  EXPECT_EQ(overall({"working", "thinking"}), "thinking");
  EXPECT_EQ(overall({"waiting_for_input", "permission_required"}), "permission_required");
  EXPECT_EQ(overall({"ready", "initializing"}), "ready");
  EXPECT_EQ(overall({"offline", "initializing"}), "initializing");
  // Ended contributes nothing to the ranking, so offline wins here.
  EXPECT_EQ(overall({"offline", "ended"}), "offline");
  EXPECT_EQ(overall({"task_canceled", "task_success"}), "task_canceled");
}

// Ended sessions still count toward Total and Counts, but with nothing else present the overall
// state is idle, as with an empty list.
TEST(Status, EndedSessionsCountButNeverRank) {
  const Status s = MakeStatus({WithState("ended"), WithState("ended"), WithState("ended")});
  EXPECT_EQ(s.OverallState, "idle");
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Counts, (std::map<std::string, std::int64_t>{{"ended", 3}}));
  // Only the first 51 characters are compared. They cover the key order overall_state, total,
  // counts and the first count key; the rest of the string is not checked.
  EXPECT_EQ(core::DumpCompact(ToJSON(s)).substr(0, 51), R"({"overall_state":"idle","total":3,"counts":{"ended")");
}

// Counts are written with their keys in sorted order (ready before working) whatever order the
// sessions came in.
TEST(Status, JSONWithSortedCountsAndOptionalSessions) {
  Status s = MakeStatus({WithState("working"), WithState("ready"), WithState("working")});
  // Sessions is emptied before writing, so the expected JSON has no sessions key.
  s.Sessions.clear();
  EXPECT_EQ(core::DumpCompact(ToJSON(s)), R"({"overall_state":"working","total":3,"counts":{"ready":1,"working":2}})");
  // Reading the compact text back must restore the same counts and overall state.
  auto back = StatusFromJSON(Json::parse(core::DumpCompact(ToJSON(s))));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Counts, s.Counts);
  EXPECT_EQ(back->OverallState, "working");
}

// Empty strings and a zero PID are left out of the JSON, but both time fields are always written,
// as the zero time in RFC 3339 form when unset.
TEST(SessionJSON, MinimalSessionOmitsEmptyKeysButAlwaysWritesTimes) {
  Session s;
  s.SourceID = "node";
  s.HostLabel = "LOCAL";
  s.SessionShortName = "S1";
  s.Provider = "codex";
  s.SessionID = "abc";
  s.State = "ready";
  s.LastEvent = "started";
  // A PID of 0 is treated as an empty value, and no process_pid key appears below.
  s.ProcessPID = 0;
  // In-memory fields never reach JSON.
  s.TaskSeconds = 5;
  s.TaskRunningAt = core::Time::FromUnix(1);
  s.RecentToolIDs = {"t1"};
  s.WaitToolIDs = {"t1"};
  s.ToolSignatures = {{"t1", "sig"}};
  s.WaitToolSignature = "sig";
  // None of the in-memory fields set above appear in the expected text.
  EXPECT_EQ(core::DumpCompact(ToJSON(s)),
            R"({"source_id":"node","host_label":"LOCAL","session_short_name":"S1","provider":"codex",)"
            R"("session_id":"abc","state":"ready","first_seen_at":"0001-01-01T00:00:00Z",)"
            R"("last_event_at":"0001-01-01T00:00:00Z","last_event":"started"})");
}

// With every field set, the keys come out in a fixed order, including the nested objects for the
// last task and context usage. Reading the text back and writing it again gives the identical
// string.
TEST(SessionJSON, FullSessionRoundTripsInDeclaredOrder) {
  Session s;
  s.SourceID = "node";
  s.SourceEpoch = "epoch";
  s.HostLabel = "LAB";
  s.SessionShortName = "S7";
  s.Provider = "claude";
  s.SessionID = "id";
  s.CWD = "/w";
  s.Project = "p";
  s.Model = "m";
  s.State = "task_failed";
  // Times keep the offset they were parsed with rather than being turned into UTC. Fractional
  // seconds are written only as far as needed, as with .25 below.
  s.FirstSeenAt = *core::Time::Parse("2026-03-01T09:00:00+08:00");
  s.LastEventAt = *core::Time::Parse("2026-03-01T09:05:07.25+08:00");
  s.LastEvent = "failed";
  s.LastSourceHook = "StopFailure";
  s.LastMessage = "boom";
  s.LastTurnID = "t9";
  s.LastTask = std::make_shared<TaskResult>(TaskResult{"failed", "t9", s.LastEventAt, "boom"});
  s.ContextUsage = std::make_shared<ContextUsage>(ContextUsage{12.5, 25000, 200000, s.LastEventAt});
  s.ProcessPID = 4242;
  s.ProcessStart = "00000000000abcde";

  const std::string text = core::DumpCompact(ToJSON(s));
  EXPECT_EQ(text,
            R"({"source_id":"node","source_epoch":"epoch","host_label":"LAB","session_short_name":"S7",)"
            R"("provider":"claude","session_id":"id","cwd":"/w","project":"p","model":"m","state":"task_failed",)"
            R"("first_seen_at":"2026-03-01T09:00:00+08:00","last_event_at":"2026-03-01T09:05:07.25+08:00",)"
            R"("last_event":"failed","last_source_hook":"StopFailure","last_message":"boom","last_turn_id":"t9",)"
            R"("last_task":{"status":"failed","turn_id":"t9","finished_at":"2026-03-01T09:05:07.25+08:00",)"
            R"("message":"boom"},"context_usage":{"used_percent":12.5,"used_tokens":25000,)"
            R"("window_tokens":200000,"updated_at":"2026-03-01T09:05:07.25+08:00"},"process_pid":4242,)"
            R"("process_start":"00000000000abcde"})");

  auto back = SessionFromJSON(Json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(core::DumpCompact(ToJSON(*back)), text);
  // The parsed time keeps its offset in seconds: +08:00 is 8 * 3600 = 28800.
  EXPECT_EQ(back->LastEventAt.Offset(), 8 * 3600);
}

// Keys resembling the in-memory fields, in both snake_case and member spelling, are ignored on
// input, so JSON input cannot preload tool or task tracking state.
TEST(SessionJSON, InputCannotSetInMemoryFields) {
  auto s = SessionFromJSON(Json::parse(
      R"({"session_id":"a","TaskSeconds":9,"task_seconds":9,"recent_tool_ids":["x"],"RecentToolIDs":["x"],)"
      R"("tool_signatures":{"x":"y"},"wait_tool_signature":"y","task_running_at":"2026-03-01T00:00:00Z"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TaskSeconds, 0u);
  EXPECT_TRUE(s->RecentToolIDs.empty());
  EXPECT_TRUE(s->ToolSignatures.empty());
  EXPECT_TRUE(s->WaitToolSignature.empty());
  EXPECT_TRUE(s->TaskRunningAt.IsZero());
}

// JSON null reads as the field's empty value (an unset pointer for last_task). A value of the
// wrong JSON type is an error that names the field and the expected type, and nested objects wrap
// the inner message with the outer field name.
TEST(SessionJSON, NullsAreEmptyAndWrongTypesAreErrors) {
  auto s = SessionFromJSON(Json::parse(R"({"session_id":"a","cwd":null,"last_task":null,"process_pid":null})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastTask, nullptr);

  struct Case {
    std::string_view json, message;
  };
  const Case cases[] = {
      {R"({"session_id":5})", R"(json: cannot read number into field "session_id" of type string)"},
      {R"({"process_pid":"12"})", R"(json: cannot read string into field "process_pid" of type integer)"},
      {R"({"process_pid":1.5})", R"(json: cannot read number into field "process_pid" of type integer)"},
      {R"({"first_seen_at":"yesterday"})", R"(json: field "first_seen_at": invalid RFC 3339 time "yesterday")"},
      {R"({"last_task":{"finished_at":7}})",
       R"(json: field "last_task": json: cannot read number into field "finished_at" of type time string)"},
      {R"([])", "json: cannot read array into Session"},
  };
  for (const auto& c : cases) {
    auto r = SessionFromJSON(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    // Messages are matched by prefix, so any text the parser adds after it goes unchecked.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A number with a zero fraction is still accepted as an integer; only a real fraction such as
  // 1.5 fails.
  auto whole = SessionFromJSON(Json::parse(R"({"process_pid":12.0})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ProcessPID, 12);
}

// A missing timestamp leaves the zero time, and writing the event puts that zero time back as an
// explicit key.
TEST(AgentEventJSON, MissingTimestampIsUnsetAndWrittenAsZero) {
  auto e = AgentEventFromJSON(Json::parse(R"({"provider":"codex","session_id":"s","event":"working"})"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->Timestamp.IsZero());
  EXPECT_EQ(core::DumpCompact(ToJSON(*e)),
            R"({"provider":"codex","session_id":"s","event":"working","timestamp":"0001-01-01T00:00:00Z"})");
}

// The payload is kept as one whole JSON object with its nested values readable. On output its keys
// are sorted at every level (a before z, b before y), while the event's own keys keep their fixed
// order.
TEST(AgentEventJSON, PayloadKeptWholeWithSortedKeys) {
  const char* text =
      R"({"provider":"claude","session_id":"s","event":"working","timestamp":"2026-03-01T09:05:07Z",)"
      R"("cwd":"/w","source_hook":"PreToolUse","tool_use_id":"tu","payload":{"z":1,"a":{"y":[1,"x"],"b":null}},)"
      R"("turn_id":"t","process_pid":77,"process_start":"0000000000000001"})";
  auto e = AgentEventFromJSON(Json::parse(text));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Payload["a"]["y"][1], "x");
  EXPECT_EQ(core::DumpCompact(ToJSON(*e)),
            R"({"provider":"claude","session_id":"s","event":"working","timestamp":"2026-03-01T09:05:07Z",)"
            R"("cwd":"/w","source_hook":"PreToolUse","tool_use_id":"tu","payload":{"a":{"b":null,"y":[1,"x"]},"z":1},)"
            R"("turn_id":"t","process_pid":77,"process_start":"0000000000000001"})");

  // A payload that is not an object is rejected; an empty object counts as absent and is not
  // written.
  auto bad = AgentEventFromJSON(Json::parse(R"({"payload":[1]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(json: cannot read array into field "payload" of type object)");
  auto empty = AgentEventFromJSON(Json::parse(R"({"payload":{}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(core::DumpCompact(ToJSON(*empty)).find("payload"), std::string::npos);
}

// The empty second member produces no key, and the parsed result compares equal to the original.
TEST(SessionRefJSON, RoundTrip) {
  const SessionRef ref{"node", "", "codex", "abc"};
  const std::string text = core::DumpCompact(ToJSON(ref));
  EXPECT_EQ(text, R"({"source_id":"node","provider":"codex","session_id":"abc"})");
  EXPECT_EQ(*SessionRefFromJSON(Json::parse(text)), ref);
}

// Only exact spellings count: the result state is task_canceled with one l, the result event is
// cancelled with two, and event names are case-sensitive.
TEST(Vocabulary, Groups) {
  for (auto s : {"working", "thinking", "waiting_for_input", "permission_required"}) EXPECT_TRUE(IsActiveState(s));
  for (auto s : {"ready", "stale", "task_success", "ended", "initializing"}) EXPECT_FALSE(IsActiveState(s));
  EXPECT_TRUE(IsResultState("task_canceled"));
  EXPECT_FALSE(IsResultState("task_cancelled"));
  EXPECT_TRUE(IsResultEvent("cancelled"));
  EXPECT_FALSE(IsResultEvent("canceled"));
  EXPECT_TRUE(IsKnownEvent("heartbeat"));
  EXPECT_FALSE(IsKnownEvent("Working"));
  EXPECT_EQ(SessionKey("codex", "abc"), "codex:abc");
}

}  // namespace
}  // namespace dv::model
