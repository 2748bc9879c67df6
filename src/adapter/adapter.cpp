/*
 * Maps the hook payloads of the two agent tools onto the common agent event, and builds the hook
 * configuration that each tool reads. PayloadFromJSON fills a Payload's text fields from the JSON
 * object. Each adapter's MapEvent then picks an event name from HookEventName, copying the shared
 * fields through CommonEvent and naming the event through Mapped. HooksFor turns an adapter's
 * HookEvents table into the {"hooks": ...} object, with one command built by commandline for every
 * event. Fields splits process command lines so that IsCLI and IsProcessBoundary can recognise the
 * tools, and Registry holds one static instance of each adapter, which Get looks up.
 */
#include "adapter/adapter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "adapter/commandline.h"
#include "platform/host.h"

namespace dv::adapter {
namespace {

// A command line split into fields at runs of white space.
std::vector<std::string_view> Fields(std::string_view command) {
  std::vector<std::string_view> fields;
  // These are the six ASCII white-space bytes, tested directly rather than with std::isspace, so
  // no locale can change the split.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  // Each pass skips a run of white space and then takes the following run of other bytes; "
  // codex\tapp-server " gives "codex" and "app-server".
  while (i < command.size()) {
    while (i < command.size() && space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !space(command[i])) ++i;
    // Trailing white space leaves start equal to i, so no empty field is added; an empty or
    // all-space command gives no fields at all.
    if (i > start) fields.push_back(command.substr(start, i - start));
  }
  // The views point into `command`, so the caller must keep that text alive while it uses the
  // fields.
  return fields;
}

// The event common to both adapters, before the event name is chosen.
model::AgentEvent CommonEvent(std::string_view provider, const Payload& p) {
  // Event stays unset here. Message is only a default, which StopFailure and SessionEnd overwrite.
  model::AgentEvent e;
  e.Provider = provider;
  e.SessionID = p.SessionID;
  e.CWD = p.CWD;
  e.Model = p.Model;
  e.Message = p.Message;
  e.ToolUseID = p.ToolUseID;
  e.TurnID = p.TurnID;
  e.SourceHook = p.HookEventName;
  return e;
}

// Takes the event by value so that callers move it in; it sets the name and wraps the event, so
// each MapEvent case is a single return.
std::optional<model::AgentEvent> Mapped(model::AgentEvent e, std::string_view name) {
  e.Event = name;
  return e;
}

bool IsCodexCommand(const std::vector<std::string_view>& fields) {
  // Only the first field counts, and it is compared exactly, so "Codex" or "/usr/bin/codex" does
  // not match.
  return !fields.empty() && (fields[0] == "codex" || fields[0] == "codex.exe");
}

}  // namespace

Result<Payload> PayloadFromJSON(const core::Json& object) {
  // Anything but an object fails at once, and the message names the JSON type that was found.
  if (!object.is_object()) {
    return Failf("json: cannot read {} into hook payload", core::detail::TypeName(object.type()));
  }
  Payload p;
  // Each JSON key is paired with the Payload member it fills, so a new text field needs only a new
  // row here.
  const std::pair<const char*, std::string*> fields[] = {
      {"session_id", &p.SessionID},
      {"cwd", &p.CWD},
      {"model", &p.Model},
      {"hook_event_name", &p.HookEventName},
      {"transcript_path", &p.TranscriptPath},
      {"message", &p.Message},
      {"notification_type", &p.NotificationType},
      {"tool_use_id", &p.ToolUseID},
      {"error", &p.Error},
      {"error_details", &p.ErrorDetails},
      {"reason", &p.Reason},
      {"turn_id", &p.TurnID},
  };
  // Keys are read in table order and the first failing read is returned, leaving p unused; keys
  // that are not in the table are not read here.
  for (const auto& [key, target] : fields) DV_TRY(core::ReadText(object, key, *target));
  return p;
}

core::OrderedJson Adapter::Hooks(std::string_view executable) const { return HooksFor(platform::kHostOS, executable); }

core::OrderedJson Adapter::HooksFor(std::string_view platform, std::string_view executable) const {
  // The argument list is hook --provider <name>; both command forms below run this same call.
  const std::array<std::string, 3> arguments = {"hook", "--provider", std::string(Name())};
  // The Windows form is always built, because it is the command on Windows and also the
  // commandWindows entry that an adapter may add on any host.
  const std::string windows = commandline::ForPlatform("windows", executable, arguments);
  // Elsewhere only the executable is quoted: /opt/dv/deskvigil with codex gives
  // '/opt/dv/deskvigil' hook --provider codex, and the adapter names contain nothing a shell
  // treats specially.
  const std::string command =
      platform == "windows" ? windows : commandline::QuotePOSIX(executable) + " hook --provider " + std::string(Name());

  core::OrderedJson events = core::OrderedJson::object();
  // Each event gets one group holding one hook, keyed by the event name; a duplicate name in the
  // table would keep only its last entry.
  for (const auto& event : HookEvents()) {
    core::OrderedJson hook = core::OrderedJson::object();
    hook["type"] = "command";
    hook["command"] = command;
    hook["timeout"] = 2;
    if (WithWindowsCommand()) hook["commandWindows"] = windows;
    // async is written only when true, so a synchronous hook has no async key at all.
    if (event.async) hook["async"] = true;
    core::OrderedJson group = core::OrderedJson::object();
    group["hooks"] = core::OrderedJson::array({std::move(hook)});
    // The resulting shape is {"EventName": [{"hooks": [{type, command, timeout, ...}]}]}.
    events[std::string(event.name)] = core::OrderedJson::array({std::move(group)});
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["hooks"] = std::move(events);
  return out;
}

// Claude Code.

std::filesystem::path ClaudeAdapter::ConfigPath(const std::filesystem::path& home) const {
  return home / ".claude" / "settings.json";
}

bool ClaudeAdapter::IsCLI(std::string_view command) const {
  const auto fields = Fields(command);
  if (fields.empty()) return false;
  if (fields[0] == "claude" || fields[0] == "claude.exe") return true;
  // The agent run as a script by an interpreter.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    std::string path(fields[i]);
    // Backslashes become slashes first, so a Windows path to the same cli.js passes the same test.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.find("/@anthropic-ai/claude-code/") != std::string::npos && path.ends_with("cli.js")) return true;
  }
  return false;
}

std::optional<model::AgentEvent> ClaudeAdapter::MapEvent(const Payload& p) const {
  model::AgentEvent e = CommonEvent(Name(), p);
  const std::string& hook = p.HookEventName;
  // Any hook not listed here returns empty and the payload is dropped. The prompt hook and both
  // tool hooks all map to working.
  if (hook == "SessionStart") return Mapped(std::move(e), model::event::kStarted);
  if (hook == "UserPromptSubmit" || hook == "PreToolUse" || hook == "PostToolUse") {
    return Mapped(std::move(e), model::event::kWorking);
  }
  if (hook == "PermissionRequest") return Mapped(std::move(e), model::event::kPermissionRequired);
  if (hook == "Notification") {
    // Only the permission_prompt notification is kept; every other notification type is dropped.
    if (p.NotificationType != "permission_prompt") return std::nullopt;
    return Mapped(std::move(e), model::event::kPermissionRequired);
  }
  if (hook == "Stop") return Mapped(std::move(e), model::event::kCompleted);
  if (hook == "StopFailure") {
    // ErrorDetails wins when it is set; when both are empty, the message is empty.
    e.Message = p.ErrorDetails.empty() ? p.Error : p.ErrorDetails;
    return Mapped(std::move(e), model::event::kFailed);
  }
  if (hook == "SessionEnd") {
    // Reason replaces any message that the payload carried.
    e.Message = p.Reason;
    return Mapped(std::move(e), model::event::kEnded);
  }
  return std::nullopt;
}

std::span<const Adapter::HookEvent> ClaudeAdapter::HookEvents() const {
  // Every Claude hook is registered as async, and the nine names are exactly the ones MapEvent
  // handles.
  static constexpr HookEvent kEvents[] = {
      {"SessionStart", true},
      {"UserPromptSubmit", true},
      {"PreToolUse", true},
      {"PostToolUse", true},
      {"PermissionRequest", true},
      {"Notification", true},
      {"Stop", true},
      {"StopFailure", true},
      {"SessionEnd", true},
  };
  return kEvents;
}

// Codex.

std::filesystem::path CodexHome(const std::filesystem::path& home) {
  // A set, non-empty CODEX_HOME is used as given and `home` is ignored; an empty value counts as
  // unset.
  if (std::string env = platform::Environment("CODEX_HOME"); !env.empty()) return env;
  return home / ".codex";
}

Result<std::filesystem::path> CodexHome() {
  // When CODEX_HOME decides, HomeDir is never called, so this succeeds even where HomeDir would
  // fail; the empty path passed here is not used.
  if (!platform::Environment("CODEX_HOME").empty()) return CodexHome(std::filesystem::path());
  auto user = platform::HomeDir();
  if (!user) return Fail(user.error());
  return CodexHome(*user);
}

std::filesystem::path CodexAdapter::ConfigPath(const std::filesystem::path& home) const {
  return CodexHome(home) / "hooks.json";
}

std::filesystem::path CodexAdapter::LegacyTOMLPath(const std::filesystem::path& home) const {
  return CodexHome(home) / "config.toml";
}

bool CodexAdapter::IsCLI(std::string_view command) const {
  const auto fields = Fields(command);
  // This is codex alone or codex with any second word except app-server; "codex app-server" is a
  // process boundary instead, so the two tests never both hold.
  return IsCodexCommand(fields) && (fields.size() < 2 || fields[1] != "app-server");
}

bool CodexAdapter::IsProcessBoundary(std::string_view command) const {
  const auto fields = Fields(command);
  return IsCodexCommand(fields) && fields.size() >= 2 && fields[1] == "app-server";
}

std::optional<model::AgentEvent> CodexAdapter::MapEvent(const Payload& p) const {
  model::AgentEvent e = CommonEvent(Name(), p);
  const std::string& hook = p.HookEventName;
  // Codex has no notification or failure case here. Interrupt maps to cancelled, and SessionEnd
  // takes Reason as its message, as Claude's does.
  if (hook == "SessionStart") return Mapped(std::move(e), model::event::kStarted);
  if (hook == "UserPromptSubmit" || hook == "PreToolUse" || hook == "PostToolUse") {
    return Mapped(std::move(e), model::event::kWorking);
  }
  if (hook == "PermissionRequest") return Mapped(std::move(e), model::event::kPermissionRequired);
  if (hook == "Stop") return Mapped(std::move(e), model::event::kCompleted);
  if (hook == "Interrupt") return Mapped(std::move(e), model::event::kCancelled);
  if (hook == "SessionEnd") {
    e.Message = p.Reason;
    return Mapped(std::move(e), model::event::kEnded);
  }
  return std::nullopt;
}

bool CodexAdapter::IsResumeEvent(const model::AgentEvent& e) const {
  // Only a working event with a turn id that comes from UserPromptSubmit or turn/started counts; a
  // PreToolUse event is also working, but it does not reopen a session.
  return e.Event == model::event::kWorking && !e.TurnID.empty() &&
         (e.SourceHook == "UserPromptSubmit" || e.SourceHook == "turn/started");
}

std::optional<std::string_view> CodexAdapter::MapRuntimeStatus(std::string_view status,
                                                               std::span<const std::string> flags) const {
  // idle maps to ready whatever the flags are; any status other than idle or active is not
  // understood and gives empty.
  if (status == "idle") return model::state::kReady;
  if (status != "active") return std::nullopt;
  auto has = [&flags](std::string_view flag) { return std::find(flags.begin(), flags.end(), flag) != flags.end(); };
  // Approval is checked before user input, so a thread with both flags reports permission
  // required; active with neither flag is working.
  if (has("waitingOnApproval")) return model::state::kPermissionRequired;
  if (has("waitingOnUserInput")) return model::state::kWaitingForInput;
  return model::state::kWorking;
}

std::span<const Adapter::HookEvent> CodexAdapter::HookEvents() const {
  // Only the two tool hooks are async for Codex, and each of the eight names matches a case in
  // MapEvent.
  static constexpr HookEvent kEvents[] = {
      {"SessionStart", false},
      {"UserPromptSubmit", false},
      {"PreToolUse", true},
      {"PostToolUse", true},
      {"PermissionRequest", false},
      {"Stop", false},
      {"Interrupt", false},
      {"SessionEnd", false},
  };
  return kEvents;
}

// Registry.

std::span<const Adapter* const> Registry() {
  // These function-local statics are built on the first call and live until the program exits, so
  // the span and its pointers stay valid.
  static const CodexAdapter codex;
  static const ClaudeAdapter claude;
  static const Adapter* const kAdapters[] = {&codex, &claude};
  return kAdapters;
}

const Adapter* Get(std::string_view name) {
  // Each byte is lower-cased through unsigned char, as tolower requires, so "Codex" and "CLAUDE"
  // both find their adapter.
  std::string lower(name);
  std::transform(
      lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Adapter* a : Registry()) {
    if (a->Name() == lower) return a;
  }
  return nullptr;
}

}  // namespace dv::adapter
