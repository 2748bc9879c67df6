// Session records: the plain values every subsystem exchanges about agent
// sessions, their JSON forms, the event and state vocabularies, the overall-state
// order and session short names.
//
// JSON: keys in declared order; keys marked "omitted when empty" are left out when
// the text is empty, the number 0, the reference null or the object empty; times
// are always written (the zero time as 0001-01-01T00:00:00Z) and read back as
// unset. Fields marked "in memory only" are neither written nor read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"

namespace dv::model {

// Event vocabulary: the values of AgentEvent::Event the session manager accepts.
namespace event {
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kPermissionRequired = "permission_required";
inline constexpr std::string_view kWaitingForInput = "waiting_for_input";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kHeartbeat = "heartbeat";
}  // namespace event

// Session state vocabulary.
namespace state {
inline constexpr std::string_view kInitializing = "initializing";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kThinking = "thinking";
inline constexpr std::string_view kPermissionRequired = "permission_required";
inline constexpr std::string_view kWaitingForInput = "waiting_for_input";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kTaskSuccess = "task_success";
inline constexpr std::string_view kTaskCanceled = "task_canceled";
inline constexpr std::string_view kTaskFailed = "task_failed";
inline constexpr std::string_view kEnded = "ended";
// Only in the sources manager's statuses, for the sessions of an unreachable node.
inline constexpr std::string_view kOffline = "offline";
// The overall state of a status with no session that ranks.
inline constexpr std::string_view kIdle = "idle";
}  // namespace state

bool IsKnownEvent(std::string_view name);
// "completed", "cancelled" and "failed": each closes a turn.
bool IsResultEvent(std::string_view name);
// "working", "thinking", "waiting_for_input", "permission_required".
bool IsActiveState(std::string_view state);
// "permission_required", "waiting_for_input".
bool IsWaitingState(std::string_view state);
// "task_success", "task_canceled", "task_failed".
bool IsResultState(std::string_view state);

struct ContextUsage {
  double UsedPercent = 0;  // 0 to 100
  std::int64_t UsedTokens = 0;
  std::int64_t WindowTokens = 0;
  core::Time UpdatedAt;

  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

struct TaskResult {
  std::string Status;  // "completed", "cancelled" or "failed"
  std::string TurnID;
  core::Time FinishedAt;
  std::string Message;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

struct Session {
  std::string SourceID;
  std::string SourceEpoch;
  std::string HostLabel;
  std::string SessionShortName;
  std::string Provider;
  std::string SessionID;
  std::string CWD;
  std::string Project;
  std::string Model;
  std::string State;
  core::Time FirstSeenAt;
  core::Time LastEventAt;
  std::string LastEvent;
  std::string LastSourceHook;
  std::string LastMessage;
  std::string LastTurnID;
  // Published results are replaced, never changed in place, so copies share them.
  std::shared_ptr<const TaskResult> LastTask;
  std::shared_ptr<const model::ContextUsage> ContextUsage;
  std::int64_t ProcessPID = 0;  // 0 and 1: no process known
  std::string ProcessStart;

  // In memory only.
  std::uint32_t TaskSeconds = 0;  // saturates at 4294967295
  core::Time TaskRunningAt;
  core::Time TaskStateAt;
  std::vector<std::string> RecentToolIDs;  // oldest first, at most 16
  std::vector<std::string> WaitToolIDs;
  std::map<std::string, std::string> ToolSignatures;
  std::string WaitToolSignature;
};

struct AgentEvent {
  std::string Provider;
  std::string SessionID;
  std::string Event;
  core::Time Timestamp;  // unset: "now" to the session manager
  std::string CWD;
  std::string Project;
  std::string Model;
  std::string Message;
  std::string SourceHook;
  std::string ToolUseID;
  core::Json Payload;  // the raw hook payload object, or null
  std::string TurnID;
  std::int64_t ProcessPID = 0;
  std::string ProcessStart;
};

struct Status {
  std::string OverallState;
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> Counts;  // only states that occur
  std::vector<Session> Sessions;
};

// What the status line reports of a session's context window; no usage clears it.
struct ContextReport {
  std::optional<model::ContextUsage> Usage;
  std::string Provider;
  std::string SessionID;
};

struct SessionRef {
  std::string SourceID;
  std::string SourceEpoch;
  std::string Provider;
  std::string SessionID;

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// The first state of the overall-state order that occurs in `counts`, or "idle".
std::string_view OverallState(const std::map<std::string, std::int64_t>& counts);
// A status over `sessions`, counted by state, kept in the given order.
Status MakeStatus(std::vector<Session> sessions);

// "S" and a decimal number from 1 to 4294967295 without leading zeros.
bool ValidSessionShortName(std::string_view name);
std::string SessionShortName(std::uint32_t number);

// The session manager's key: provider, ":" and session id.
std::string SessionKey(std::string_view provider, std::string_view session_id);

// JSON forms.

constexpr auto RecordOf(std::type_identity<ContextUsage>) {
  using R = ContextUsage;
  return core::Describe("ContextUsage",
                        core::Field{"used_percent", &R::UsedPercent},
                        core::Field{"used_tokens", &R::UsedTokens},
                        core::Field{"window_tokens", &R::WindowTokens},
                        core::Field{"updated_at", &R::UpdatedAt});
}

constexpr auto RecordOf(std::type_identity<TaskResult>) {
  using R = TaskResult;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("TaskResult",
                        core::Field{"status", &R::Status},
                        core::Field{"turn_id", &R::TurnID, kEmpty},
                        core::Field{"finished_at", &R::FinishedAt},
                        core::Field{"message", &R::Message, kEmpty});
}

constexpr auto RecordOf(std::type_identity<Session>) {
  using R = Session;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Session",
                        core::Field{"source_id", &R::SourceID},
                        core::Field{"source_epoch", &R::SourceEpoch, kEmpty},
                        core::Field{"host_label", &R::HostLabel},
                        core::Field{"session_short_name", &R::SessionShortName},
                        core::Field{"provider", &R::Provider},
                        core::Field{"session_id", &R::SessionID},
                        core::Field{"cwd", &R::CWD, kEmpty},
                        core::Field{"project", &R::Project, kEmpty},
                        core::Field{"model", &R::Model, kEmpty},
                        core::Field{"state", &R::State},
                        core::Field{"first_seen_at", &R::FirstSeenAt},
                        core::Field{"last_event_at", &R::LastEventAt},
                        core::Field{"last_event", &R::LastEvent},
                        core::Field{"last_source_hook", &R::LastSourceHook, kEmpty},
                        core::Field{"last_message", &R::LastMessage, kEmpty},
                        core::Field{"last_turn_id", &R::LastTurnID, kEmpty},
                        core::Field{"last_task", &R::LastTask, kEmpty},
                        core::Field{"context_usage", &R::ContextUsage, kEmpty},
                        core::Field{"process_pid", &R::ProcessPID, kEmpty},
                        core::Field{"process_start", &R::ProcessStart, kEmpty});
}

constexpr auto RecordOf(std::type_identity<AgentEvent>) {
  using R = AgentEvent;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("AgentEvent",
                        core::Field{"provider", &R::Provider},
                        core::Field{"session_id", &R::SessionID},
                        core::Field{"event", &R::Event},
                        core::Field{"timestamp", &R::Timestamp},
                        core::Field{"cwd", &R::CWD, kEmpty},
                        core::Field{"project", &R::Project, kEmpty},
                        core::Field{"model", &R::Model, kEmpty},
                        core::Field{"message", &R::Message, kEmpty},
                        core::Field{"source_hook", &R::SourceHook, kEmpty},
                        core::Field{"tool_use_id", &R::ToolUseID, kEmpty},
                        core::Field{"payload", &R::Payload, kEmpty},
                        core::Field{"turn_id", &R::TurnID, kEmpty},
                        core::Field{"process_pid", &R::ProcessPID, kEmpty},
                        core::Field{"process_start", &R::ProcessStart, kEmpty});
}

constexpr auto RecordOf(std::type_identity<Status>) {
  using R = Status;
  return core::Describe("Status",
                        core::Field{"overall_state", &R::OverallState},
                        core::Field{"total", &R::Total},
                        core::Field{"counts", &R::Counts},
                        core::Field{"sessions", &R::Sessions, core::Omit::kEmpty});
}

constexpr auto RecordOf(std::type_identity<ContextReport>) {
  return core::Describe("ContextReport",
                        core::Field{"context_usage", &ContextReport::Usage},
                        core::Field{"provider", &ContextReport::Provider},
                        core::Field{"session_id", &ContextReport::SessionID});
}

constexpr auto RecordOf(std::type_identity<SessionRef>) {
  using R = SessionRef;
  return core::Describe("SessionRef",
                        core::Field{"source_id", &R::SourceID},
                        core::Field{"source_epoch", &R::SourceEpoch, core::Omit::kEmpty},
                        core::Field{"provider", &R::Provider},
                        core::Field{"session_id", &R::SessionID});
}

using core::ToJSON;

inline Result<ContextUsage> ContextUsageFromJSON(const core::Json& v) { return core::ReadRecord<ContextUsage>(v); }
inline Result<TaskResult> TaskResultFromJSON(const core::Json& v) { return core::ReadRecord<TaskResult>(v); }
inline Result<Session> SessionFromJSON(const core::Json& v) { return core::ReadRecord<Session>(v); }
inline Result<AgentEvent> AgentEventFromJSON(const core::Json& v) { return core::ReadRecord<AgentEvent>(v); }
inline Result<Status> StatusFromJSON(const core::Json& v) { return core::ReadRecord<Status>(v); }
inline Result<SessionRef> SessionRefFromJSON(const core::Json& v) { return core::ReadRecord<SessionRef>(v); }

}  // namespace dv::model
