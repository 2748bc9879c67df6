// The bytes every wire record is written as, pinned: peers and stored files
// depend on them, down to key order, omitted keys, number forms and escapes.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "remote/wire.h"

namespace dv::remote {
namespace {

// Dereferences without a check, so every timestamp literal in this file must parse.
core::Time At(std::string_view text) { return *core::Time::Parse(text); }

// Fills every field, with strings built to exercise escaping: quotes and a backslash in the
// session ID, multibyte UTF-8 in the working directory, control bytes in the project, invalid
// UTF-8 in the model, and whitespace controls in the last message.
model::Session FullSession() {
  model::Session s;
  s.SourceID = "node";
  s.SourceEpoch = "epoch";
  s.HostLabel = "HOST";
  s.SessionShortName = "S12";
  s.Provider = "claude";
  // In the expected text each quote and the backslash come out preceded by a backslash.
  s.SessionID = "id \"quoted\" \\ back";
  // Valid multibyte UTF-8 passes through unescaped, as the same bytes in the expected text.
  s.CWD = "/home/dev/\xe4\xb8\xad\xe6\x96\x87";
  s.Project = "ctl\x01\x1f\x7f";
  // The lone \xff and \xfe are each replaced by the same three-byte sequence. The cut-off two-byte
  // start of a character at the end is replaced by one such sequence, so the written model is
  // valid UTF-8.
  s.Model = "bad\xff\xfe utf8 \xe4\xb8";
  s.State = "working";
  s.FirstSeenAt = At("2026-12-17T01:02:03.123456789Z");
  s.LastEventAt = At("2026-12-17T01:02:04Z");
  s.LastEvent = "working";
  s.LastSourceHook = "PreToolUse";
  s.LastMessage = "line\nbreak\ttab\r\b\f";
  s.LastTurnID = "turn";
  // Written as a nested last_task object after last_turn_id. When it is null the key is dropped
  // entirely, as the odd session shows.
  s.LastTask = std::make_shared<const model::TaskResult>(
      model::TaskResult{"failed", "turn", At("2026-12-17T01:02:05Z"), "boom"});
  s.ContextUsage =
      std::make_shared<const model::ContextUsage>(model::ContextUsage{42.5, 1234, 200000, At("2026-12-17T01:02:06Z")});
  s.ProcessPID = 4321;
  // The output keeps process_start as a quoted string even though it holds only digits.
  s.ProcessStart = "987654";
  return s;
}

// Two limits cover the optional parts. The first has both windows set, with a null resetsAt in the
// second window. The other has an empty name and no primary window, so name and primary are
// dropped, yet its secondary window of all-empty fields is still written as three nulls.
codexusage::Snapshot FullUsage() {
  codexusage::Snapshot u;
  u.Available = true;
  u.UpdatedAt = At("2026-12-17T01:02:07Z");
  // 100.0 keeps its decimal point in the output while 300 stays an integer. These limit keys are
  // camelCase, unlike the snake_case keys elsewhere.
  u.Limits = std::make_shared<const std::vector<codexusage::Limit>>(std::vector<codexusage::Limit>{
      {"codex", "Codex", codexusage::Window{100.0, 300, 1766000000}, codexusage::Window{0.1, 10080, std::nullopt}},
      {"other", "", std::nullopt, codexusage::Window{std::nullopt, std::nullopt, std::nullopt}},
  });
  return u;
}

// A record written both ways: through a document, and straight to text.
struct Written {
  // Built as a JSON document and then compacted.
  std::string document;
  // Written straight to text without an intermediate document; both strings must equal the pinned
  // bytes.
  std::string streamed;
};
template <typename T>
Written Both(const T& record) {
  // Because both writers are checked against the same text, a change to either one shows up
  // against the other as well as against the pinned bytes.
  return {core::DumpCompact(core::ToJSON(record)), core::ToJSONText(record)};
}

struct Case {
  const char* name;
  Written written;
  // Points into a string literal, which lives for the whole program.
  std::string_view expected;
};

TEST(Golden, WireRecordsKeepTheirBytes) {
  // A default session pins which keys survive when empty. source_id, host_label,
  // session_short_name, provider, session_id, state, both times and last_event stay, while
  // source_epoch, cwd, project, model and the rest are dropped.
  model::Session empty_session;
  model::Session odd = FullSession();
  // A NaN percent is written as null, while the zero token counts and the zero time stay in the
  // output as 0 and 0001-01-01T00:00:00Z.
  odd.ContextUsage = std::make_shared<const model::ContextUsage>(
      model::ContextUsage{std::numeric_limits<double>::quiet_NaN(), 0, 0, {}});
  // Without a task the last_task key is omitted, not written as null.
  odd.LastTask = nullptr;

  model::AgentEvent event;
  event.Provider = "codex";
  event.SessionID = "s";
  event.Event = "working";
  event.Timestamp = At("2026-12-17T01:02:08Z");
  event.Message = "m";
  // The payload keys z, a, m come out as a, m, z, so the payload object is written with sorted
  // keys, while the record's own keys keep a fixed order.
  event.Payload = core::Json::parse(R"({"z":1,"a":[true,null,1.5],"m":{"k":"v"}})");
  // process_pid is written here, and the empty event shows it dropped at zero, together with
  // message and payload.
  event.ProcessPID = 7;

  // 4294967295 is the largest 32-bit unsigned value and must print as those digits. task_seconds
  // and task_running_at are appended after the session's own keys.
  WireSession wire{FullSession(), 4294967295u, At("2026-12-17T01:02:09Z")};
  auto snapshot = std::make_shared<Snapshot>();
  // Status counts sessions per state. One working session and one with an empty state give counts
  // of "" 1 and working 1 in key order, with overall_state working.
  snapshot->Status = model::MakeStatus({FullSession(), empty_session});
  // The default WireSession still writes task_seconds 0 and the zero time, unlike the session
  // fields it omits.
  snapshot->Sessions = {wire, WireSession{}};
  snapshot->Usage = FullUsage();
  snapshot->At = At("2026-12-17T01:02:10Z");
  // The sequence is the largest 64-bit unsigned value and must print as its exact digits. The
  // alert is written after the snapshot as the envelope's last key.
  Envelope envelope{
      "ep",
      18446744073709551615ull,
      "snapshot",
      snapshot,
      std::make_shared<const Alert>(Alert{"a1", "claude", "s", "permission_required", At("2026-12-17T01:02:11Z")})};

  // Each case pins one record type, several with a default-constructed value to show which keys
  // drop when empty: the empty status omits sessions, the empty envelope omits snapshot and alert,
  // and the empty usage omits limits. The reference case drops its empty second field. The client
  // name <b> is written unescaped.
  const Case cases[] = {
      {"session",
       Both(FullSession()),
       "{\"source_id\":\"node\",\"source_epoch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\""
       ":\"S12\",\"provider\":\"claude\",\"session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/"
       "dev/\344\270\255\346\226\207\",\"project\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275"
       "\357\277\275 utf8 \357\277\275\",\"state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.1"
       "23456789Z\",\"last_event_at\":\"2026-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_"
       "hook\":\"PreToolUse\",\"last_message\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\""
       ",\"last_task\":{\"status\":\"failed\",\"turn_id\":\"turn\",\"finished_at\":\"2026-12-17T01:02:05"
       "Z\",\"message\":\"boom\"},\"context_usage\":{\"used_percent\":42.5,\"used_tokens\":1234,\"window"
       "_tokens\":200000,\"updated_at\":\"2026-12-17T01:02:06Z\"},\"process_pid\":4321,\"process_start\""
       ":\"987654\"}"},
      {"empty session",
       Both(empty_session),
       "{\"source_id\":\"\",\"host_label\":\"\",\"session_short_name\":\"\",\"provider\":\"\",\"session_"
       "id\":\"\",\"state\":\"\",\"first_seen_at\":\"0001-01-01T00:00:00Z\",\"last_event_at\":\"0001-01-"
       "01T00:00:00Z\",\"last_event\":\"\"}"},
      {"odd session",
       Both(odd),
       "{\"source_id\":\"node\",\"source_epoch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\""
       ":\"S12\",\"provider\":\"claude\",\"session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/"
       "dev/\344\270\255\346\226\207\",\"project\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275"
       "\357\277\275 utf8 \357\277\275\",\"state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.1"
       "23456789Z\",\"last_event_at\":\"2026-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_"
       "hook\":\"PreToolUse\",\"last_message\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\""
       ",\"context_usage\":{\"used_percent\":null,\"used_tokens\":0,\"window_tokens\":0,\"updated_at\":\""
       "0001-01-01T00:00:00Z\"},\"process_pid\":4321,\"process_start\":\"987654\"}"},
      {"event",
       Both(event),
       "{\"provider\":\"codex\",\"session_id\":\"s\",\"event\":\"working\",\"timestamp\":\"2026-12-17T01"
       ":02:08Z\",\"message\":\"m\",\"payload\":{\"a\":[true,null,1.5],\"m\":{\"k\":\"v\"},\"z\":1},\"pr"
       "ocess_pid\":7}"},
      {"empty event",
       Both(model::AgentEvent{}),
       "{\"provider\":\"\",\"session_id\":\"\",\"event\":\"\",\"timestamp\":\"0001-01-01T00:00:00Z\"}"},
      {"status",
       Both(model::MakeStatus({FullSession(), empty_session})),
       "{\"overall_state\":\"working\",\"total\":2,\"counts\":{\"\":1,\"working\":1},\"sessions\":[{\"so"
       "urce_id\":\"node\",\"source_epoch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\":\"S"
       "12\",\"provider\":\"claude\",\"session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/dev/"
       "\344\270\255\346\226\207\",\"project\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275\357"
       "\277\275 utf8 \357\277\275\",\"state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.12345"
       "6789Z\",\"last_event_at\":\"2026-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_hook"
       "\":\"PreToolUse\",\"last_message\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\",\"l"
       "ast_task\":{\"status\":\"failed\",\"turn_id\":\"turn\",\"finished_at\":\"2026-12-17T01:02:05Z\","
       "\"message\":\"boom\"},\"context_usage\":{\"used_percent\":42.5,\"used_tokens\":1234,\"window_tok"
       "ens\":200000,\"updated_at\":\"2026-12-17T01:02:06Z\"},\"process_pid\":4321,\"process_start\":\"9"
       "87654\"},{\"source_id\":\"\",\"host_label\":\"\",\"session_short_name\":\"\",\"provider\":\"\",\""
       "session_id\":\"\",\"state\":\"\",\"first_seen_at\":\"0001-01-01T00:00:00Z\",\"last_event_at\":\""
       "0001-01-01T00:00:00Z\",\"last_event\":\"\"}]}"},
      {"empty status", Both(model::Status{}), "{\"overall_state\":\"\",\"total\":0,\"counts\":{}}"},
      {"reference",
       Both(model::SessionRef{"n", "", "codex", "s"}),
       "{\"source_id\":\"n\",\"provider\":\"codex\",\"session_id\":\"s\"}"},
      {"registration",
       Both(Registration{2, "n", "name", true, "g"}),
       "{\"protocol\":2,\"node_id\":\"n\",\"name\":\"name\",\"active\":true,\"generation\":\"g\"}"},
      {"registered",
       Both(Registered{2, "n", "lease", "epoch"}),
       "{\"protocol\":2,\"node_id\":\"n\",\"lease\":\"lease\",\"epoch\":\"epoch\"}"},
      {"report", Both(Report{false, "g"}), "{\"active\":false,\"generation\":\"g\"}"},
      {"wire session",
       Both(wire),
       "{\"source_id\":\"node\",\"source_epoch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\""
       ":\"S12\",\"provider\":\"claude\",\"session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/"
       "dev/\344\270\255\346\226\207\",\"project\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275"
       "\357\277\275 utf8 \357\277\275\",\"state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.1"
       "23456789Z\",\"last_event_at\":\"2026-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_"
       "hook\":\"PreToolUse\",\"last_message\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\""
       ",\"last_task\":{\"status\":\"failed\",\"turn_id\":\"turn\",\"finished_at\":\"2026-12-17T01:02:05"
       "Z\",\"message\":\"boom\"},\"context_usage\":{\"used_percent\":42.5,\"used_tokens\":1234,\"window"
       "_tokens\":200000,\"updated_at\":\"2026-12-17T01:02:06Z\"},\"process_pid\":4321,\"process_start\""
       ":\"987654\",\"task_seconds\":4294967295,\"task_running_at\":\"2026-12-17T01:02:09Z\"}"},
      {"envelope",
       Both(envelope),
       "{\"epoch\":\"ep\",\"sequence\":18446744073709551615,\"kind\":\"snapshot\",\"snapshot\":{\"status"
       "\":{\"overall_state\":\"working\",\"total\":2,\"counts\":{\"\":1,\"working\":1},\"sessions\":[{\""
       "source_id\":\"node\",\"source_epoch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\":\""
       "S12\",\"provider\":\"claude\",\"session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/dev"
       "/\344\270\255\346\226\207\",\"project\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275\357"
       "\277\275 utf8 \357\277\275\",\"state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.12345"
       "6789Z\",\"last_event_at\":\"2026-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_hook"
       "\":\"PreToolUse\",\"last_message\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\",\"l"
       "ast_task\":{\"status\":\"failed\",\"turn_id\":\"turn\",\"finished_at\":\"2026-12-17T01:02:05Z\","
       "\"message\":\"boom\"},\"context_usage\":{\"used_percent\":42.5,\"used_tokens\":1234,\"window_tok"
       "ens\":200000,\"updated_at\":\"2026-12-17T01:02:06Z\"},\"process_pid\":4321,\"process_start\":\"9"
       "87654\"},{\"source_id\":\"\",\"host_label\":\"\",\"session_short_name\":\"\",\"provider\":\"\",\""
       "session_id\":\"\",\"state\":\"\",\"first_seen_at\":\"0001-01-01T00:00:00Z\",\"last_event_at\":\""
       "0001-01-01T00:00:00Z\",\"last_event\":\"\"}]},\"sessions\":[{\"source_id\":\"node\",\"source_epo"
       "ch\":\"epoch\",\"host_label\":\"HOST\",\"session_short_name\":\"S12\",\"provider\":\"claude\",\""
       "session_id\":\"id \\\"quoted\\\" \\\\ back\",\"cwd\":\"/home/dev/\344\270\255\346\226\207\",\"pr"
       "oject\":\"ctl\\u0001\\u001f\177\",\"model\":\"bad\357\277\275\357\277\275 utf8 \357\277\275\",\""
       "state\":\"working\",\"first_seen_at\":\"2026-12-17T01:02:03.123456789Z\",\"last_event_at\":\"202"
       "6-12-17T01:02:04Z\",\"last_event\":\"working\",\"last_source_hook\":\"PreToolUse\",\"last_messag"
       "e\":\"line\\nbreak\\ttab\\r\\b\\f\",\"last_turn_id\":\"turn\",\"last_task\":{\"status\":\"failed"
       "\",\"turn_id\":\"turn\",\"finished_at\":\"2026-12-17T01:02:05Z\",\"message\":\"boom\"},\"context"
       "_usage\":{\"used_percent\":42.5,\"used_tokens\":1234,\"window_tokens\":200000,\"updated_at\":\"2"
       "026-12-17T01:02:06Z\"},\"process_pid\":4321,\"process_start\":\"987654\",\"task_seconds\":429496"
       "7295,\"task_running_at\":\"2026-12-17T01:02:09Z\"},{\"source_id\":\"\",\"host_label\":\"\",\"ses"
       "sion_short_name\":\"\",\"provider\":\"\",\"session_id\":\"\",\"state\":\"\",\"first_seen_at\":\""
       "0001-01-01T00:00:00Z\",\"last_event_at\":\"0001-01-01T00:00:00Z\",\"last_event\":\"\",\"task_sec"
       "onds\":0,\"task_running_at\":\"0001-01-01T00:00:00Z\"}],\"usage\":{\"available\":true,\"updated_"
       "at\":\"2026-12-17T01:02:07Z\",\"limits\":[{\"id\":\"codex\",\"name\":\"Codex\",\"primary\":{\"us"
       "edPercent\":100.0,\"windowDurationMins\":300,\"resetsAt\":1766000000},\"secondary\":{\"usedPerce"
       "nt\":0.1,\"windowDurationMins\":10080,\"resetsAt\":null}},{\"id\":\"other\",\"secondary\":{\"use"
       "dPercent\":null,\"windowDurationMins\":null,\"resetsAt\":null}}]},\"at\":\"2026-12-17T01:02:10Z\""
       "},\"alert\":{\"id\":\"a1\",\"provider\":\"claude\",\"session_id\":\"s\",\"kind\":\"permission_re"
       "quired\",\"at\":\"2026-12-17T01:02:11Z\"}}"},
      {"empty envelope", Both(Envelope{}), "{\"epoch\":\"\",\"sequence\":0,\"kind\":\"\"}"},
      {"client",
       Both(ClientStatus{"n", "<b>", true, false, "g", At("2026-12-17T01:02:12Z")}),
       "{\"node_id\":\"n\",\"name\":\"<b>\",\"online\":true,\"active\":false,\"generation\":\"g\",\"last"
       "_seen\":\"2026-12-17T01:02:12Z\"}"},
      {"usage",
       Both(FullUsage()),
       "{\"available\":true,\"updated_at\":\"2026-12-17T01:02:07Z\",\"limits\":[{\"id\":\"codex\",\"name"
       "\":\"Codex\",\"primary\":{\"usedPercent\":100.0,\"windowDurationMins\":300,\"resetsAt\":17660000"
       "00},\"secondary\":{\"usedPercent\":0.1,\"windowDurationMins\":10080,\"resetsAt\":null}},{\"id\":"
       "\"other\",\"secondary\":{\"usedPercent\":null,\"windowDurationMins\":null,\"resetsAt\":null}}]}"},
      {"empty usage", Both(codexusage::Snapshot{}), "{\"available\":false,\"updated_at\":\"0001-01-01T00:00:00Z\"}"},
  };
  // Each case is checked on both paths with its name in the failure message, so one differing byte
  // identifies both the record and the writer.
  for (const auto& c : cases) {
    EXPECT_EQ(c.written.document, c.expected) << c.name;
    EXPECT_EQ(c.written.streamed, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dv::remote
