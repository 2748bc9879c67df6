#include "model/session.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace dv::model {
namespace {

using core::Json;
using core::OrderedJson;

constexpr std::array<std::string_view, 9> kEvents = {
    event::kStarted,   event::kWorking, event::kPermissionRequired, event::kWaitingForInput, event::kCompleted,
    event::kCancelled, event::kFailed,  event::kEnded,              event::kHeartbeat,
};

constexpr std::array<std::string_view, 11> kOverallOrder = {
    state::kPermissionRequired, state::kWaitingForInput, state::kThinking,    state::kWorking,
    state::kStale,              state::kTaskFailed,      state::kTaskCanceled, state::kTaskSuccess,
    state::kReady,              state::kInitializing,    state::kOffline,
};

template <std::size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Result<void> RequireObject(const Json& value, std::string_view record) {
  if (value.is_object()) return {};
  return Failf("json: cannot read {} into {}", core::detail::TypeName(value.type()), record);
}

// A nested record: absent or null leaves the reference empty.
template <typename T, typename Reader>
Result<void> ReadRecord(const Json& object, std::string_view key, std::shared_ptr<const T>& out, Reader reader) {
  const Json* v = core::Member(object, key);
  if (v == nullptr) return {};
  auto record = reader(*v);
  if (!record) return Fail(std::move(record).error().Wrap(fmt::format("json: field \"{}\"", key)));
  out = std::make_shared<const T>(std::move(*record));
  return {};
}

}  // namespace

bool IsKnownEvent(std::string_view name) { return OneOf(name, kEvents); }

bool IsResultEvent(std::string_view name) {
  return name == event::kCompleted || name == event::kCancelled || name == event::kFailed;
}

bool IsActiveState(std::string_view s) {
  return s == state::kWorking || s == state::kThinking || IsWaitingState(s);
}

bool IsWaitingState(std::string_view s) {
  return s == state::kPermissionRequired || s == state::kWaitingForInput;
}

bool IsResultState(std::string_view s) {
  return s == state::kTaskSuccess || s == state::kTaskCanceled || s == state::kTaskFailed;
}

std::string_view OverallState(const std::map<std::string, std::int64_t>& counts) {
  for (std::string_view s : kOverallOrder) {
    const auto it = counts.find(std::string(s));
    if (it != counts.end() && it->second > 0) return s;
  }
  return state::kIdle;
}

Status MakeStatus(std::vector<Session> sessions) {
  Status status;
  for (const auto& s : sessions) ++status.Counts[s.State];
  status.Total = static_cast<std::int64_t>(sessions.size());
  status.OverallState = OverallState(status.Counts);
  status.Sessions = std::move(sessions);
  return status;
}

bool ValidSessionShortName(std::string_view name) {
  if (name.size() < 2 || name.size() > 11 || name[0] != 'S' || name[1] < '1' || name[1] > '9') return false;
  std::uint64_t value = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;  // also refuses plus, minus and space
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value >= 1 && value <= 0xFFFFFFFFu;
}

std::string SessionShortName(std::uint32_t number) { return "S" + std::to_string(number); }

std::string SessionKey(std::string_view provider, std::string_view session_id) {
  std::string key;
  key.reserve(provider.size() + 1 + session_id.size());
  key.append(provider).push_back(':');
  key.append(session_id);
  return key;
}

// Writers.

OrderedJson ToJSON(const ContextUsage& usage) {
  OrderedJson j = OrderedJson::object();
  j["used_percent"] = usage.UsedPercent;
  j["used_tokens"] = usage.UsedTokens;
  j["window_tokens"] = usage.WindowTokens;
  core::PutTime(j, "updated_at", usage.UpdatedAt);
  return j;
}

OrderedJson ToJSON(const TaskResult& result) {
  OrderedJson j = OrderedJson::object();
  j["status"] = result.Status;
  core::PutText(j, "turn_id", result.TurnID);
  core::PutTime(j, "finished_at", result.FinishedAt);
  core::PutText(j, "message", result.Message);
  return j;
}

OrderedJson ToJSON(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["source_id"] = s.SourceID;
  core::PutText(j, "source_epoch", s.SourceEpoch);
  j["host_label"] = s.HostLabel;
  j["session_short_name"] = s.SessionShortName;
  j["provider"] = s.Provider;
  j["session_id"] = s.SessionID;
  core::PutText(j, "cwd", s.CWD);
  core::PutText(j, "project", s.Project);
  core::PutText(j, "model", s.Model);
  j["state"] = s.State;
  core::PutTime(j, "first_seen_at", s.FirstSeenAt);
  core::PutTime(j, "last_event_at", s.LastEventAt);
  j["last_event"] = s.LastEvent;
  core::PutText(j, "last_source_hook", s.LastSourceHook);
  core::PutText(j, "last_message", s.LastMessage);
  core::PutText(j, "last_turn_id", s.LastTurnID);
  if (s.LastTask) j["last_task"] = ToJSON(*s.LastTask);
  if (s.ContextUsage) j["context_usage"] = ToJSON(*s.ContextUsage);
  core::PutInt(j, "process_pid", s.ProcessPID);
  core::PutText(j, "process_start", s.ProcessStart);
  return j;
}

OrderedJson ToJSON(const AgentEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = e.Provider;
  j["session_id"] = e.SessionID;
  j["event"] = e.Event;
  core::PutTime(j, "timestamp", e.Timestamp);
  core::PutText(j, "cwd", e.CWD);
  core::PutText(j, "project", e.Project);
  core::PutText(j, "model", e.Model);
  core::PutText(j, "message", e.Message);
  core::PutText(j, "source_hook", e.SourceHook);
  core::PutText(j, "tool_use_id", e.ToolUseID);
  if (e.Payload.is_object() && !e.Payload.empty()) j["payload"] = core::ToOrdered(e.Payload);
  core::PutText(j, "turn_id", e.TurnID);
  core::PutInt(j, "process_pid", e.ProcessPID);
  core::PutText(j, "process_start", e.ProcessStart);
  return j;
}

OrderedJson ToJSON(const Status& status) {
  OrderedJson j = OrderedJson::object();
  j["overall_state"] = status.OverallState;
  j["total"] = status.Total;
  OrderedJson counts = OrderedJson::object();
  for (const auto& [state, n] : status.Counts) counts[state] = n;  // std::map: ascending keys
  j["counts"] = std::move(counts);
  if (!status.Sessions.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : status.Sessions) list.push_back(ToJSON(s));
    j["sessions"] = std::move(list);
  }
  return j;
}

OrderedJson ToJSON(const SessionRef& ref) {
  OrderedJson j = OrderedJson::object();
  j["source_id"] = ref.SourceID;
  core::PutText(j, "source_epoch", ref.SourceEpoch);
  j["provider"] = ref.Provider;
  j["session_id"] = ref.SessionID;
  return j;
}

// Readers.

Result<ContextUsage> ContextUsageFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "ContextUsage"));
  ContextUsage u;
  DV_TRY(core::ReadFloat(v, "used_percent", u.UsedPercent));
  DV_TRY(core::ReadInt(v, "used_tokens", u.UsedTokens));
  DV_TRY(core::ReadInt(v, "window_tokens", u.WindowTokens));
  DV_TRY(core::ReadTime(v, "updated_at", u.UpdatedAt));
  return u;
}

Result<TaskResult> TaskResultFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "TaskResult"));
  TaskResult t;
  DV_TRY(core::ReadText(v, "status", t.Status));
  DV_TRY(core::ReadText(v, "turn_id", t.TurnID));
  DV_TRY(core::ReadTime(v, "finished_at", t.FinishedAt));
  DV_TRY(core::ReadText(v, "message", t.Message));
  return t;
}

Result<Session> SessionFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Session"));
  Session s;
  DV_TRY(core::ReadText(v, "source_id", s.SourceID));
  DV_TRY(core::ReadText(v, "source_epoch", s.SourceEpoch));
  DV_TRY(core::ReadText(v, "host_label", s.HostLabel));
  DV_TRY(core::ReadText(v, "session_short_name", s.SessionShortName));
  DV_TRY(core::ReadText(v, "provider", s.Provider));
  DV_TRY(core::ReadText(v, "session_id", s.SessionID));
  DV_TRY(core::ReadText(v, "cwd", s.CWD));
  DV_TRY(core::ReadText(v, "project", s.Project));
  DV_TRY(core::ReadText(v, "model", s.Model));
  DV_TRY(core::ReadText(v, "state", s.State));
  DV_TRY(core::ReadTime(v, "first_seen_at", s.FirstSeenAt));
  DV_TRY(core::ReadTime(v, "last_event_at", s.LastEventAt));
  DV_TRY(core::ReadText(v, "last_event", s.LastEvent));
  DV_TRY(core::ReadText(v, "last_source_hook", s.LastSourceHook));
  DV_TRY(core::ReadText(v, "last_message", s.LastMessage));
  DV_TRY(core::ReadText(v, "last_turn_id", s.LastTurnID));
  DV_TRY(ReadRecord(v, "last_task", s.LastTask, TaskResultFromJSON));
  DV_TRY(ReadRecord(v, "context_usage", s.ContextUsage, ContextUsageFromJSON));
  DV_TRY(core::ReadInt(v, "process_pid", s.ProcessPID));
  DV_TRY(core::ReadText(v, "process_start", s.ProcessStart));
  return s;
}

Result<AgentEvent> AgentEventFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "AgentEvent"));
  AgentEvent e;
  DV_TRY(core::ReadText(v, "provider", e.Provider));
  DV_TRY(core::ReadText(v, "session_id", e.SessionID));
  DV_TRY(core::ReadText(v, "event", e.Event));
  DV_TRY(core::ReadTime(v, "timestamp", e.Timestamp));
  DV_TRY(core::ReadText(v, "cwd", e.CWD));
  DV_TRY(core::ReadText(v, "project", e.Project));
  DV_TRY(core::ReadText(v, "model", e.Model));
  DV_TRY(core::ReadText(v, "message", e.Message));
  DV_TRY(core::ReadText(v, "source_hook", e.SourceHook));
  DV_TRY(core::ReadText(v, "tool_use_id", e.ToolUseID));
  if (const Json* payload = core::Member(v, "payload")) {
    if (!payload->is_object()) return Fail(core::detail::WrongType("payload", "object", payload->type()));
    e.Payload = *payload;
  }
  DV_TRY(core::ReadText(v, "turn_id", e.TurnID));
  DV_TRY(core::ReadInt(v, "process_pid", e.ProcessPID));
  DV_TRY(core::ReadText(v, "process_start", e.ProcessStart));
  return e;
}

Result<Status> StatusFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Status"));
  Status status;
  DV_TRY(core::ReadText(v, "overall_state", status.OverallState));
  DV_TRY(core::ReadInt(v, "total", status.Total));
  if (const Json* counts = core::Member(v, "counts")) {
    if (!counts->is_object()) return Fail(core::detail::WrongType("counts", "object", counts->type()));
    for (auto it = counts->begin(); it != counts->end(); ++it) {
      std::int64_t n = 0;
      DV_TRY(core::ReadInt(*counts, it.key(), n));
      status.Counts[it.key()] = n;
    }
  }
  if (const Json* sessions = core::Member(v, "sessions")) {
    if (!sessions->is_array()) return Fail(core::detail::WrongType("sessions", "array", sessions->type()));
    status.Sessions.reserve(sessions->size());
    for (const auto& item : *sessions) {
      auto s = SessionFromJSON(item);
      if (!s) return Fail(std::move(s).error().Wrap("json: field \"sessions\""));
      status.Sessions.push_back(std::move(*s));
    }
  }
  return status;
}

Result<SessionRef> SessionRefFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "SessionRef"));
  SessionRef ref;
  DV_TRY(core::ReadText(v, "source_id", ref.SourceID));
  DV_TRY(core::ReadText(v, "source_epoch", ref.SourceEpoch));
  DV_TRY(core::ReadText(v, "provider", ref.Provider));
  DV_TRY(core::ReadText(v, "session_id", ref.SessionID));
  return ref;
}

}  // namespace dv::model
