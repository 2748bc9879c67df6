// Provider adapters: everything that differs between the two agent tools sits
// behind Adapter. An adapter holds no state; the two are constant values, listed
// by Registry() in the order Codex, then Claude Code.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "model/session.h"

namespace dv::adapter {

// The hook payload an agent writes to the hook's standard input.
struct Payload {
  core::Json Raw;  // the whole object as read, every key kept
  std::string SessionID;
  std::string CWD;
  std::string Model;
  std::string HookEventName;
  std::string TranscriptPath;
  std::string Message;
  std::string NotificationType;
  std::string ToolUseID;
  std::string Error;
  std::string ErrorDetails;
  std::string Reason;
  std::string TurnID;
};

// Reads the typed fields of a payload object; a key with a value of the wrong
// type fails. `Raw` is left for the caller to set.
Result<Payload> PayloadFromJSON(const core::Json& object);

class Adapter {
 public:
  virtual ~Adapter() = default;

  // Program looked up on the search path to tell whether the agent is installed.
  virtual std::string_view CLIName() const = 0;
  virtual std::filesystem::path ConfigPath(const std::filesystem::path& home) const = 0;
  virtual std::string_view DisplayName() const = 0;
  // The hook configuration object for this host ({"hooks": {...}}).
  core::OrderedJson Hooks(std::string_view executable) const;
  // The hook configuration as it would be on a host of the given platform.
  core::OrderedJson HooksFor(std::string_view platform, std::string_view executable) const;
  // `command` is a process's base name and arguments joined by single spaces.
  virtual bool IsCLI(std::string_view command) const = 0;
  virtual bool IsContextSupported() const = 0;
  virtual bool IsProcessBoundary(std::string_view command) const = 0;
  // Empty when the provider has no older TOML configuration.
  virtual std::filesystem::path LegacyTOMLPath(const std::filesystem::path& home) const = 0;
  // The event a payload maps to; empty when it must be dropped.
  virtual std::optional<model::AgentEvent> MapEvent(const Payload& payload) const = 0;
  virtual std::string_view Name() const = 0;

 protected:
  struct HookEvent {
    std::string_view name;
    bool async;
  };
  virtual std::span<const HookEvent> HookEvents() const = 0;
  // Whether each hook object carries the Windows form as "commandWindows".
  virtual bool WithWindowsCommand() const { return false; }
};

// Offered by adapters whose ended sessions a new turn may reopen.
class SessionResumeAdapter {
 public:
  virtual ~SessionResumeAdapter() = default;
  virtual bool IsResumeEvent(const model::AgentEvent& event) const = 0;
};

// Offered by adapters whose runtime reports thread statuses.
class RuntimeStatusAdapter {
 public:
  virtual ~RuntimeStatusAdapter() = default;
  // The session state for a runtime status and its active flags; empty when the
  // status is not understood.
  virtual std::optional<std::string_view> MapRuntimeStatus(std::string_view status,
                                                           std::span<const std::string> flags) const = 0;
};

class ClaudeAdapter final : public Adapter {
 public:
  std::string_view CLIName() const override { return "claude"; }
  std::filesystem::path ConfigPath(const std::filesystem::path& home) const override;
  std::string_view DisplayName() const override { return "Claude Code"; }
  bool IsCLI(std::string_view command) const override;
  bool IsContextSupported() const override { return true; }
  bool IsProcessBoundary(std::string_view) const override { return false; }
  std::filesystem::path LegacyTOMLPath(const std::filesystem::path&) const override { return {}; }
  std::optional<model::AgentEvent> MapEvent(const Payload& payload) const override;
  std::string_view Name() const override { return "claude"; }

 protected:
  std::span<const HookEvent> HookEvents() const override;
};

// Codex's files are in CodexHome(home).
class CodexAdapter final : public Adapter, public SessionResumeAdapter, public RuntimeStatusAdapter {
 public:
  std::string_view CLIName() const override { return "codex"; }
  std::filesystem::path ConfigPath(const std::filesystem::path& home) const override;
  std::string_view DisplayName() const override { return "Codex"; }
  bool IsCLI(std::string_view command) const override;
  bool IsContextSupported() const override { return true; }
  bool IsProcessBoundary(std::string_view command) const override;
  std::filesystem::path LegacyTOMLPath(const std::filesystem::path& home) const override;
  std::optional<model::AgentEvent> MapEvent(const Payload& payload) const override;
  std::string_view Name() const override { return "codex"; }

  bool IsResumeEvent(const model::AgentEvent& event) const override;
  std::optional<std::string_view> MapRuntimeStatus(std::string_view status,
                                                   std::span<const std::string> flags) const override;

 protected:
  std::span<const HookEvent> HookEvents() const override;
  bool WithWindowsCommand() const override { return true; }
};

// Codex's own folder, where it reads hooks.json and config.toml and keeps its
// app-server's control socket: CODEX_HOME when set and not empty, else ".codex"
// in `home`.
std::filesystem::path CodexHome(const std::filesystem::path& home);
// The same for the user running this program; the home folder is looked up only
// when CODEX_HOME does not decide.
Result<std::filesystem::path> CodexHome();

// Codex first, then Claude Code.
std::span<const Adapter* const> Registry();

// The adapter named by the lower-cased `name`, or null.
const Adapter* Get(std::string_view name);

}  // namespace dv::adapter
