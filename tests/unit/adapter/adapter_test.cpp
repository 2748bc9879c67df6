/*
 * Checks the two registered agent adapters: registry lookup, configuration paths derived from HOME
 * and CODEX_HOME, mapping of hook payloads to agent events, recognition of CLI and boundary
 * processes from a command line, and the hook objects written into each agent's configuration.
 * MakePayload builds every payload the same way, fixing session, hook name, folder and model on
 * top of optional extra JSON, so the tables vary only the hook and its extra keys. The codex
 * adapter also implements SessionResumeAdapter and RuntimeStatusAdapter, reached by dynamic_cast;
 * the claude adapter implements neither. Most tests are tables of cases run through one adapter
 * method.
 */
#include "adapter/adapter.h"
#include "adapter/commandline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace dv::adapter {
namespace {

using core::Json;

// Get returns a pointer that is dereferenced unchecked; the registry test below asserts that both
// names resolve.
const Adapter& Claude() { return *Get("claude"); }
const Adapter& Codex() { return *Get("codex"); }

// The fixed keys are written after json_extra is parsed, so they override any key of the same name
// in the extra text. Raw is set to the whole object, so it holds the extra keys alongside the
// typed fields.
Payload MakePayload(std::string_view hook, std::string_view json_extra = "{}") {
  Json raw = Json::parse(json_extra);
  raw["session_id"] = "sess-1";
  raw["hook_event_name"] = hook;
  raw["cwd"] = "/work";
  raw["model"] = "m1";
  auto p = PayloadFromJSON(raw);
  EXPECT_TRUE(p) << p.error().message();
  p->Raw = raw;
  return *p;
}

TEST(Registry, OrderAndLookup) {
  // Registry order is fixed, codex first and then claude. Get matches names case-insensitively
  // ("CODEX", "Codex") and returns null for an unknown or empty name.
  ASSERT_EQ(Registry().size(), 2u);
  EXPECT_EQ(Registry()[0]->Name(), "codex");
  EXPECT_EQ(Registry()[1]->Name(), "claude");
  ASSERT_NE(Get("Codex"), nullptr);
  EXPECT_EQ(Get("CODEX")->Name(), "codex");
  EXPECT_EQ(Get("Claude")->DisplayName(), "Claude Code");
  EXPECT_EQ(Get("gemini"), nullptr);
  EXPECT_EQ(Get(""), nullptr);
}

TEST(Adapters, ConstantFacts) {
  EXPECT_EQ(Claude().CLIName(), "claude");
  EXPECT_EQ(Codex().CLIName(), "codex");
  EXPECT_EQ(Codex().DisplayName(), "Codex");
  // Both adapters support context, but only codex exposes the resume and runtime-status
  // interfaces; a dynamic_cast to an interface the adapter lacks yields null.
  EXPECT_TRUE(Claude().IsContextSupported());
  EXPECT_TRUE(Codex().IsContextSupported());
  EXPECT_EQ(dynamic_cast<const SessionResumeAdapter*>(&Claude()), nullptr);
  EXPECT_EQ(dynamic_cast<const RuntimeStatusAdapter*>(&Claude()), nullptr);
  EXPECT_NE(dynamic_cast<const SessionResumeAdapter*>(&Codex()), nullptr);
  EXPECT_NE(dynamic_cast<const RuntimeStatusAdapter*>(&Codex()), nullptr);
}

TEST(Adapters, ConfigurationFilesFollowCodexHome) {
  struct Case {
    std::optional<std::string> codex_home;  // empty: unset
    std::string folder;
  };
  // An empty CODEX_HOME behaves like an unset one and falls back to HOME/.codex, while a relative
  // value is returned unchanged, not resolved against any folder.
  const Case cases[] = {
      {std::nullopt, "/home/u/.codex"},
      {"", "/home/u/.codex"},
      {"/srv/codex", "/srv/codex"},
      {"relative/codex", "relative/codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codex_home.value_or("(unset)"));
    // ScopedEnv restores the variables when it leaves scope, so one case's settings do not leak
    // into the next case or into other tests.
    dv::testing::ScopedEnv env;
    env.Set("HOME", "/home/u");
    if (c.codex_home) {
      env.Set("CODEX_HOME", *c.codex_home);
    } else {
      env.Unset("CODEX_HOME");
    }
    // CodexHome with an explicit home and CodexHome reading HOME must agree. Both codex paths sit
    // inside the resolved folder, while the claude paths ignore CODEX_HOME and the claude adapter
    // has no legacy TOML path at all.
    EXPECT_EQ(CodexHome("/home/u"), c.folder);
    EXPECT_EQ(*CodexHome(), c.folder);
    EXPECT_EQ(Codex().ConfigPath("/home/u"), c.folder + "/hooks.json");
    EXPECT_EQ(Codex().LegacyTOMLPath("/home/u"), c.folder + "/config.toml");
    EXPECT_EQ(Claude().ConfigPath("/home/u"), "/home/u/.claude/settings.json");
    EXPECT_EQ(Claude().LegacyTOMLPath("/home/u"), "");
  }
  // CODEX_HOME alone decides, so a missing home folder does not matter.
  dv::testing::ScopedEnv env;
  env.Set("CODEX_HOME", "/srv/codex");
  env.Unset("HOME");
  EXPECT_EQ(*CodexHome(), "/srv/codex");
}

TEST(MapEvent, EveryRowOfBothAdapters) {
  struct Case {
    std::string_view hook;
    std::string_view extra;
    std::string_view claude;  // empty: dropped
    std::string_view codex;
  };
  // Hook names match case-sensitively, so "sessionstart" and "SESSIONEND" are dropped.
  // Notification maps only when notification_type is permission_prompt, and only for claude;
  // StopFailure is claude-only and Interrupt codex-only; PreCompact and the empty name are dropped
  // by both.
  const Case cases[] = {
      {"SessionStart", "{}", "started", "started"},
      {"UserPromptSubmit", "{}", "working", "working"},
      {"PreToolUse", "{}", "working", "working"},
      {"PostToolUse", "{}", "working", "working"},
      {"PermissionRequest", "{}", "permission_required", "permission_required"},
      {"Notification", R"({"notification_type":"permission_prompt"})", "permission_required", ""},
      {"Notification", R"({"notification_type":"idle_prompt"})", "", ""},
      {"Notification", "{}", "", ""},
      {"Stop", "{}", "completed", "completed"},
      {"StopFailure", R"({"error":"e"})", "failed", ""},
      {"Interrupt", "{}", "", "cancelled"},
      {"SessionEnd", R"({"reason":"logout"})", "ended", "ended"},
      {"sessionstart", "{}", "", ""},
      {"SESSIONEND", "{}", "", ""},
      {"PreCompact", "{}", "", ""},
      {"", "{}", "", ""},
  };
  for (const auto& c : cases) {
    const Payload p = MakePayload(c.hook, c.extra);
    const auto claude = Claude().MapEvent(p);
    const auto codex = Codex().MapEvent(p);
    // A dropped event is compared as the empty string, which matches the table's empty columns.
    EXPECT_EQ(claude ? claude->Event : "", c.claude) << "claude " << c.hook << " " << c.extra;
    EXPECT_EQ(codex ? codex->Event : "", c.codex) << "codex " << c.hook << " " << c.extra;
  }
}

// Only the common payload fields are copied: transcript_path and unknown keys leave no trace, and
// Timestamp, Payload, Project and the process identity stay at their zero values after MapEvent.
TEST(MapEvent, CopiesTheCommonFieldsAndNothingElse) {
  const Payload p = MakePayload(
      "PreToolUse", R"({"message":"msg","tool_use_id":"tu1","turn_id":"t1","transcript_path":"/t","extra":1})");
  const auto e = Claude().MapEvent(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Provider, "claude");
  EXPECT_EQ(e->SessionID, "sess-1");
  EXPECT_EQ(e->CWD, "/work");
  EXPECT_EQ(e->Model, "m1");
  EXPECT_EQ(e->Message, "msg");
  EXPECT_EQ(e->ToolUseID, "tu1");
  EXPECT_EQ(e->TurnID, "t1");
  EXPECT_EQ(e->SourceHook, "PreToolUse");
  EXPECT_TRUE(e->Timestamp.IsZero());
  EXPECT_TRUE(e->Payload.is_null());
  EXPECT_TRUE(e->Project.empty());
  EXPECT_EQ(e->ProcessPID, 0);
  EXPECT_TRUE(e->ProcessStart.empty());
}

TEST(MapEvent, MessagesOfFailuresAndEnds) {
  // For StopFailure the message is error_details when it is non-empty and error otherwise; the
  // message key is ignored. For SessionEnd it is reason, and it stays empty when reason is
  // missing, even if message is set.
  auto failed = Claude().MapEvent(MakePayload("StopFailure", R"({"error":"rate limited","error_details":""})"));
  EXPECT_EQ(failed->Message, "rate limited");
  failed =
      Claude().MapEvent(MakePayload("StopFailure", R"({"error":"e","error_details":"429 from API","message":"m"})"));
  EXPECT_EQ(failed->Message, "429 from API");
  auto ended = Codex().MapEvent(MakePayload("SessionEnd", R"({"reason":"exit","message":"m"})"));
  EXPECT_EQ(ended->Message, "exit");
  ended = Claude().MapEvent(MakePayload("SessionEnd", R"({"message":"m"})"));
  EXPECT_EQ(ended->Message, "");
}

// A type mismatch fails the whole payload, with a message naming the JSON type, the field and the
// expected type. A null string field reads as empty, an unknown key such as tool_name does not
// fail, and a root that is not an object fails.
TEST(Payload, WrongTypeFailsAndUnknownKeysAreKept) {
  auto bad = PayloadFromJSON(Json::parse(R"({"session_id":"s","message":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(json: cannot read number into field "message" of type string)");
  auto ok = PayloadFromJSON(Json::parse(R"({"session_id":"s","tool_name":"Bash","cwd":null})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SessionID, "s");
  EXPECT_EQ(ok->CWD, "");
  EXPECT_FALSE(PayloadFromJSON(Json::parse("[1]")));
}

TEST(ProcessRecognition, ClaudeCode) {
  struct Case {
    std::string_view command;
    bool cli;
  };
  // The command is trimmed and split at whitespace. The first token must be exactly claude or
  // claude.exe, case-sensitive, or node followed by a claude-code cli.js path in either slash
  // style. A path with a space is split apart and no longer matches, and cli.jsx is not cli.js.
  const Case cases[] = {
      {"claude", true},
      {"claude.exe --resume x", true},
      {"node.exe C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js", true},
      {"node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js -p hi", true},
      {"claude-code.exe", false},
      {"Claude", false},
      {"node C:\\npm\\@anthropic-ai\\claude-code\\my dir\\cli.js", false},  // split at the space
      {"node /x/@anthropic-ai/claude-code/cli.jsx", false},
      {"", false},
      {"  claude  ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Claude().IsCLI(c.command), c.cli) << c.command;
    // The claude adapter never treats a command as a process boundary.
    EXPECT_FALSE(Claude().IsProcessBoundary(c.command)) << c.command;
  }
}

TEST(ProcessRecognition, Codex) {
  struct Case {
    std::string_view command;
    bool cli, boundary;
  };
  // A first token of codex or codex.exe is the CLI unless the next token is app-server. That makes
  // it a boundary instead, and never both at once. A run of spaces still separates tokens, and
  // case matters ("Codex.exe" fails).
  const Case cases[] = {
      {"codex", true, false},
      {"codex.exe", true, false},
      {"codex exec hello", true, false},
      {"codex app-server --listen x", false, true},
      {"codex.exe app-server", false, true},
      {"Codex.exe", false, false},
      {"node codex", false, false},
      {"codex  app-server", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Codex().IsCLI(c.command), c.cli) << c.command;
    EXPECT_EQ(Codex().IsProcessBoundary(c.command), c.boundary) << c.command;
  }
}

TEST(Codex, ResumeEvents) {
  auto* resume = dynamic_cast<const SessionResumeAdapter*>(&Codex());
  struct Case {
    std::string_view event, turn, hook;
    bool want;
  };
  // A resume event needs all three conditions: event working, a non-empty turn id, and a source
  // hook of UserPromptSubmit or turn/started.
  const Case cases[] = {
      {"working", "t1", "UserPromptSubmit", true},
      {"working", "t1", "turn/started", true},
      {"working", "", "UserPromptSubmit", false},
      {"working", "t1", "PreToolUse", false},
      {"started", "t1", "UserPromptSubmit", false},
  };
  for (const auto& c : cases) {
    model::AgentEvent e;
    e.Event = c.event;
    e.TurnID = c.turn;
    e.SourceHook = c.hook;
    EXPECT_EQ(resume->IsResumeEvent(e), c.want) << c.event << "/" << c.turn << "/" << c.hook;
  }
}

TEST(Codex, RuntimeStatuses) {
  auto* runtime = dynamic_cast<const RuntimeStatusAdapter*>(&Codex());
  struct Case {
    std::string_view status;
    std::vector<std::string> flags;
    std::optional<std::string_view> want;
  };
  // idle maps to ready whatever the flags. active maps to working unless a known flag is set, and
  // waitingOnApproval takes precedence over waitingOnUserInput. Any other status, including a
  // differently cased idle, yields no state.
  const Case cases[] = {
      {"idle", {}, "ready"},
      {"idle", {"waitingOnApproval"}, "ready"},
      {"active", {}, "working"},
      {"active", {"waitingOnUserInput"}, "waiting_for_input"},
      {"active", {"waitingOnApproval"}, "permission_required"},
      {"active", {"waitingOnUserInput", "waitingOnApproval"}, "permission_required"},
      {"active", {"somethingElse"}, "working"},
      {"notLoaded", {}, std::nullopt},
      {"Idle", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime->MapRuntimeStatus(c.status, c.flags), c.want) << c.status;
}

TEST(Hooks, ShapeOfTheHookObjects) {
  const auto codex = Codex().HooksFor("linux", "/opt/dv/deskvigil");
  ASSERT_EQ(codex.size(), 1u);
  // HooksFor returns an object with the single key hooks. Its members are event names, each
  // holding a list of groups, and each group holds its own hooks list.
  const auto& events = codex["hooks"];
  std::vector<std::string> names;
  for (auto it = events.begin(); it != events.end(); ++it) names.push_back(it.key());
  // Codex gets these eight events in this order. Notification and StopFailure, which the codex
  // mapper drops, get no hook.
  EXPECT_EQ(names,
            (std::vector<std::string>{"SessionStart",
                                      "UserPromptSubmit",
                                      "PreToolUse",
                                      "PostToolUse",
                                      "PermissionRequest",
                                      "Stop",
                                      "Interrupt",
                                      "SessionEnd"}));
  const auto& pre = events["PreToolUse"];
  ASSERT_EQ(pre.size(), 1u);
  ASSERT_EQ(pre[0].size(), 1u);
  ASSERT_EQ(pre[0]["hooks"].size(), 1u);
  const auto& hook = pre[0]["hooks"][0];
  std::vector<std::string> keys;
  for (auto it = hook.begin(); it != hook.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "command", "timeout", "commandWindows", "async"}));
  EXPECT_EQ(hook["type"], "command");
  // On a POSIX host the command single-quotes the executable and appends the hook subcommand and
  // the provider.
  EXPECT_EQ(hook["command"], "'/opt/dv/deskvigil' hook --provider codex");
  EXPECT_EQ(hook["timeout"], 2);
  EXPECT_EQ(hook["async"], true);
  EXPECT_TRUE(commandline::IsInvocation(hook["commandWindows"].get<std::string>(), "/opt/dv/deskvigil", "hook"));
  // SessionStart omits the async key entirely rather than setting it to false.
  EXPECT_FALSE(events["SessionStart"][0]["hooks"][0].contains("async"));

  // A single quote in the path is closed, escaped and reopened as '\''. The claude adapter
  // registers nine events, each async and none with commandWindows.
  const auto claude = Claude().HooksFor("linux", "/opt/it's/deskvigil");
  EXPECT_EQ(claude["hooks"].size(), 9u);
  for (const auto& [name, groups] : claude["hooks"].items()) {
    const auto& h = groups[0]["hooks"][0];
    EXPECT_FALSE(h.contains("commandWindows")) << name;
    EXPECT_EQ(h["async"], true) << name;
    EXPECT_EQ(h["command"], "'/opt/it'\\''s/deskvigil' hook --provider claude");
  }
}

TEST(Hooks, WindowsHostUsesTheEncodedCommand) {
  const auto claude = Claude().HooksFor("windows", "C:\\Users\\u\\.deskvigil\\deskvigil.exe");
  const std::string command = claude["hooks"]["Stop"][0]["hooks"][0]["command"];
  // On a windows host the command itself takes the encoded PowerShell form. For codex, which also
  // carries commandWindows, both keys then hold the same string.
  EXPECT_TRUE(command.starts_with("powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand "));
  EXPECT_TRUE(commandline::IsInvocation(command, "C:\\Users\\u\\.deskvigil\\deskvigil.exe", "hook"));
  const auto codex = Codex().HooksFor("windows", "C:\\dv.exe");
  const auto& hook = codex["hooks"]["Stop"][0]["hooks"][0];
  EXPECT_EQ(hook["command"], hook["commandWindows"]);
}

}  // namespace
}  // namespace dv::adapter
