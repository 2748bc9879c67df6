#include "service/manager.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "adapter/adapter.h"
#include "core/text.h"

namespace dv::service {
namespace {

namespace event = model::event;
namespace state = model::state;
using model::Session;

constexpr std::size_t kRecentTools = 16;
constexpr std::size_t kClosedTurnLimit = 32;
constexpr auto kResultDisplay = std::chrono::seconds(60);

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Adds the whole seconds from `from` to `to` (truncated toward zero) to the task
// count when positive, saturating instead of wrapping.
void AddTaskSeconds(Session& s, core::Time from, core::Time to) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to.Sub(from)).count();
  if (seconds <= 0) return;
  const std::uint64_t sum = static_cast<std::uint64_t>(s.TaskSeconds) + static_cast<std::uint64_t>(seconds);
  s.TaskSeconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// A tool start: the id joins the recent tools (the last 16 kept), with its
// signature; signatures of ids that fell out are dropped.
void AddRecentTool(Session& s, const std::string& id, const std::string& sig) {
  s.RecentToolIDs.push_back(id);
  if (s.RecentToolIDs.size() > kRecentTools) {
    s.RecentToolIDs.erase(s.RecentToolIDs.begin(),
                          s.RecentToolIDs.end() - static_cast<std::ptrdiff_t>(kRecentTools));
  }
  std::map<std::string, std::string> kept;
  for (const auto& kept_id : s.RecentToolIDs) {
    if (auto it = s.ToolSignatures.find(kept_id); it != s.ToolSignatures.end()) kept.insert(*it);
  }
  kept[id] = sig;
  s.ToolSignatures = std::move(kept);
}

void ForgetTool(Session& s, const std::string& id) {
  std::erase(s.RecentToolIDs, id);
  s.ToolSignatures.erase(id);
}

std::string_view StateForEvent(std::string_view ev) {
  if (ev == event::kStarted) return state::kReady;
  if (ev == event::kWorking) return state::kWorking;
  if (ev == event::kPermissionRequired) return state::kPermissionRequired;
  if (ev == event::kWaitingForInput) return state::kWaitingForInput;
  if (ev == event::kCompleted) return state::kTaskSuccess;
  if (ev == event::kCancelled) return state::kTaskCanceled;
  if (ev == event::kFailed) return state::kTaskFailed;
  return state::kEnded;
}

// An event with which an adapter says an agent resumes a session, perhaps in
// a new process.
bool IsResume(const model::AgentEvent& ev) {
  const auto* resumer = dynamic_cast<const adapter::SessionResumeAdapter*>(adapter::Get(ev.Provider));
  return resumer != nullptr && resumer->IsResumeEvent(ev);
}

bool IsCompactRestart(const core::Json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("source");
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == "compact";
}

std::string_view ShortSessionID(std::string_view id) { return id.size() <= 8 ? id : id.substr(id.size() - 8); }

}  // namespace

Manager::Manager(core::Duration timeout, plainlog::Logger logger, Clock clock, IsAliveFunc is_alive,
                 DiscoverFunc discover)
    : timeout_(timeout),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      isAlive_(std::move(is_alive)),
      discover_(std::move(discover)) {}

void Manager::logChange(plainlog::Level level, std::string_view message, const Session& s,
                        std::initializer_list<plainlog::Attr> extra) const {
  if (!logger_.Enabled(level)) return;
  std::vector<plainlog::Attr> attrs;
  attrs.reserve(5 + extra.size());
  attrs.push_back({"session_id", ShortSessionID(s.SessionID)});
  attrs.push_back({"provider", s.Provider});
  if (s.ProcessPID > 1) attrs.push_back({"pid", s.ProcessPID});
  if (!s.CWD.empty()) attrs.push_back({"cwd", s.CWD});
  if (!s.Model.empty()) attrs.push_back({"model", s.Model});
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  logger_.Log(level, message, std::span<const plainlog::Attr>(attrs));
}

void Manager::sendLocked(Change change) {
  std::erase_if(changes_, [&change](const ChangeQueue& queue) {
    switch (queue->TrySend(change)) {
      case core::SendResult::kSent: return false;
      case core::SendResult::kFull: queue->Close(); return true;
      case core::SendResult::kClosed: return true;
    }
    return true;
  });
}

void Manager::closeTurnLocked(const std::string& key, const std::string& turn_id, std::string_view value,
                              bool overwrite) {
  TurnTable& turns = closedTurns_[key];
  if (overwrite) {
    turns[turn_id] = value;
  } else {
    turns.try_emplace(turn_id, value);
  }
  if (turns.size() > kClosedTurnLimit) {
    std::string kept = turns[turn_id];
    turns.clear();
    turns.emplace(turn_id, std::move(kept));
  }
}

Result<Session> Manager::Apply(model::AgentEvent ev) {
  if (ev.Provider.empty() || ev.SessionID.empty() || ev.Event.empty()) {
    return Fail("provider, session_id and event are required");
  }
  if (!model::IsKnownEvent(ev.Event)) return Failf("unknown event {}", core::Quote(ev.Event));
  const core::Time now = clock_();
  const core::Time ts = ev.Timestamp.IsZero() ? now : ev.Timestamp;
  const std::string key = model::SessionKey(ev.Provider, ev.SessionID);
  std::unique_lock lock(mu_);
  return applyLocked(key, ts, now, std::move(ev));
}

Result<Session> Manager::applyLocked(const std::string& key, core::Time ts, core::Time now, model::AgentEvent ev) {
  // 1. Find the session, live or tombstone.
  Session s;
  bool known = true;
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    s = it->second;
  } else if (auto dead = deleted_.find(key); dead != deleted_.end()) {
    s = dead->second;
  } else {
    known = false;
  }

  // 2. A new session gets the next short name.
  if (!known) {
    if (nextSession_ == std::numeric_limits<std::uint32_t>::max()) {
      return Fail("session short-name capacity reached");
    }
    ++nextSession_;
    s.SourceID = nodeID_;
    s.HostLabel = "LOCAL";
    s.SessionShortName = model::SessionShortName(nextSession_);
    s.Provider = ev.Provider;
    s.SessionID = ev.SessionID;
    s.State = state::kInitializing;
    s.FirstSeenAt = ts;
  }

  auto drop = [&](std::initializer_list<plainlog::Attr> why) {
    logChange(plainlog::kDebug, "session event ignored", s, why);
    return s;
  };

  // 3. An ended session reopens only through a start or a resume in a new process.
  bool reopened = false;
  if (s.State == state::kEnded && ev.Event != event::kStarted) {
    auto candidate = resumeProcess(key, ts, s, ev);
    if (!candidate) return drop({{"event", ev.Event}, {"reason", "session_ended"}});
    reopened = true;
    ev.ProcessPID = candidate->PID;
    ev.ProcessStart = candidate->Start;
    s.TaskRunningAt = {};
    s.LastMessage.clear();
  }

  // 4. Claude hooks carry no turn id: a turn begins at each submitted prompt.
  if (ev.Provider == "claude" && ev.TurnID.empty()) {
    if (ev.SourceHook == "UserPromptSubmit" || s.LastTurnID.empty()) {
      ev.TurnID = fmt::format("c{}", ts.UnixNanos());
    } else {
      ev.TurnID = s.LastTurnID;
    }
  }

  // 5. A result for a turn other than the last one is late.
  const bool result = model::IsResultEvent(ev.Event);
  if (result && !ev.TurnID.empty() && !s.LastTurnID.empty() && ev.TurnID != s.LastTurnID) {
    return drop({{"event", ev.Event}, {"turn_id", ev.TurnID}, {"reason", "stale_turn"}});
  }

  // 6. A closed turn stays closed, except that a completion of the last turn may
  //    still become a cancellation or a failure.
  if (!ev.TurnID.empty()) {
    if (auto turns = closedTurns_.find(key); turns != closedTurns_.end()) {
      if (auto closed = turns->second.find(ev.TurnID); closed != turns->second.end()) {
        const std::string& previous = closed->second;
        const bool amends = (ev.Event == event::kCancelled || ev.Event == event::kFailed) &&
                            previous == event::kCompleted && ev.TurnID == s.LastTurnID;
        if (!amends) {
          return drop({{"event", ev.Event}, {"turn_id", ev.TurnID}, {"reason", "closed_turn"}, {"previous", previous}});
        }
      }
    }
  }

  // 7.
  const std::string sig = ev.SourceHook == "PreToolUse" ? toolSignature(ev.Payload) : std::string();

  // 8. A tool start that belongs to the tool being waited for does not end the wait.
  if (ev.Event == event::kWorking && ev.SourceHook == "PreToolUse" && model::IsWaitingState(s.State) &&
      (ev.TurnID.empty() || ev.TurnID == s.LastTurnID)) {
    const auto wait = runtimeWaits_.find(key);
    if (wait == runtimeWaits_.end() || wait->second.empty()) {
      const std::string& id = ev.ToolUseID;
      const bool waited = Contains(s.WaitToolIDs, id);
      const bool absorbed = s.WaitToolSignature.empty()
                                ? id.empty() || s.WaitToolIDs.empty() || waited
                                : id.empty() || sig.empty() || sig == s.WaitToolSignature || s.WaitToolIDs.empty() ||
                                      waited;
      if (absorbed) {
        const bool record =
            !id.empty() &&
            ((s.WaitToolIDs.empty() && (s.WaitToolSignature.empty() || s.WaitToolSignature == sig)) ||
             (!s.WaitToolSignature.empty() && s.WaitToolSignature == sig && !waited));
        if (record) {
          s.WaitToolIDs.push_back(id);
          AddRecentTool(s, id, sig);
          sessions_[key] = s;
        }
        return drop({{"event", ev.Event}, {"reason", "waiting_pre_tool"}});
      }
    }
  }

  // 9. A runtime-reported wait holds against the hooks of its own turn.
  if (auto wait = runtimeWaits_.find(key); wait != runtimeWaits_.end()) {
    if (ev.Event == event::kStarted || ev.Event == event::kEnded || result ||
        (!ev.TurnID.empty() && ev.TurnID != wait->second)) {
      runtimeWaits_.erase(wait);
    } else if (ev.Event == event::kWorking || ev.Event == event::kWaitingForInput ||
               ev.Event == event::kPermissionRequired) {
      return drop({{"event", ev.Event}, {"reason", "runtime_wait"}});
    }
  }

  // 10. Record what the event says. Starts and resumes name the session's
  //     process; any other event only fills in a process the session lacks
  //     (its start was missed, say across a restart of the daemon).
  const std::string previous_state = s.State;
  const std::int64_t previous_pid = s.ProcessPID;
  const std::string previous_start = s.ProcessStart;
  const bool names_process = ev.Event == event::kStarted || reopened || IsResume(ev);
  const bool lacks_process = s.ProcessPID <= 1 || s.ProcessStart.empty();
  if (adapter::Get(ev.Provider) != nullptr && ev.ProcessPID > 1 && !ev.ProcessStart.empty() &&
      (names_process || lacks_process)) {
    s.ProcessPID = ev.ProcessPID;
    s.ProcessStart = ev.ProcessStart;
  }
  if (!ev.TurnID.empty()) {
    s.LastTurnID = ev.TurnID;
    if (result) closeTurnLocked(key, ev.TurnID, ev.Event, /*overwrite=*/true);
  }
  if (result) {
    s.LastTask = std::make_shared<const model::TaskResult>(model::TaskResult{ev.Event, ev.TurnID, ts, ev.Message});
  }
  if (!ev.CWD.empty()) s.CWD = ev.CWD;
  if (!ev.Project.empty()) s.Project = ev.Project;
  if (!ev.Model.empty()) s.Model = ev.Model;
  if (ev.Event == event::kStarted || ev.Event == event::kEnded) s.ContextUsage.reset();
  if (ev.Event == event::kEnded && !s.LastTurnID.empty()) {
    closeTurnLocked(key, s.LastTurnID, event::kEnded, /*overwrite=*/false);
  }
  if (!ev.Message.empty()) s.LastMessage = ev.Message;
  s.LastEventAt = ts;
  s.LastEvent = ev.Event;
  s.LastSourceHook = ev.SourceHook;

  // 11. A new turn or session starts with no tools in flight.
  if (ev.Event == event::kStarted || result || ev.Event == event::kEnded || ev.SourceHook == "UserPromptSubmit") {
    s.RecentToolIDs.clear();
    s.ToolSignatures.clear();
  }

  // 12. Tools in flight.
  if (!ev.ToolUseID.empty()) {
    if (ev.SourceHook == "PreToolUse") {
      AddRecentTool(s, ev.ToolUseID, sig);
    } else if (ev.SourceHook == "PostToolUse") {
      ForgetTool(s, ev.ToolUseID);
    }
  }

  // 13. The new state follows the event.
  std::string new_state = s.State;
  const bool compact_restart = ev.Event == event::kStarted && known && IsCompactRestart(ev.Payload);
  if (ev.Event != event::kHeartbeat && !compact_restart) new_state = StateForEvent(ev.Event);

  // 14. Which tools a wait is about.
  const bool was_waiting = model::IsWaitingState(previous_state);
  if (model::IsWaitingState(new_state)) {
    if (!was_waiting) {
      s.WaitToolSignature = toolSignature(ev.Payload);
      for (const auto& id : s.RecentToolIDs) {
        const auto it = s.ToolSignatures.find(id);
        const std::string_view recorded = it == s.ToolSignatures.end() ? std::string_view() : it->second;
        if (s.WaitToolSignature.empty() || recorded == s.WaitToolSignature) s.WaitToolIDs.push_back(id);
      }
    }
  } else {
    if (was_waiting) {
      for (const auto& id : s.WaitToolIDs) ForgetTool(s, id);
    }
    s.WaitToolIDs.clear();
    s.WaitToolSignature.clear();
  }

  // 15. When the result began to show.
  if (result) {
    s.TaskStateAt = now;
  } else if (!model::IsResultState(new_state)) {
    s.TaskStateAt = {};
  }

  // 16. The task timer runs while the session is active; a stale task resumes its count.
  const bool was_active = model::IsActiveState(previous_state);
  const bool is_active = model::IsActiveState(new_state);
  if (!was_active && is_active) {
    if (previous_state != state::kStale) s.TaskSeconds = 0;
    s.TaskRunningAt = ts;
  } else if (was_active && !is_active && !s.TaskRunningAt.IsZero()) {
    AddTaskSeconds(s, s.TaskRunningAt, ts);
    s.TaskRunningAt = {};
  }
  s.State = new_state;

  // 17.
  if (!known) logChange(plainlog::kInfo, "session created", s, {});
  if ((s.ProcessPID > 1 && s.ProcessPID != previous_pid) || s.ProcessStart != previous_start) {
    logChange(plainlog::kInfo, "session process PID detected", s, {});
  }
  if (s.State != previous_state) {
    if (s.LastTask && !s.LastTask->Message.empty()) {
      logChange(plainlog::kInfo, "session state changed", s,
                {{"from", previous_state}, {"to", s.State}, {"last_task", s.LastTask->Status},
                 {"task_message", s.LastTask->Message}});
    } else if (s.LastTask) {
      logChange(plainlog::kInfo, "session state changed", s,
                {{"from", previous_state}, {"to", s.State}, {"last_task", s.LastTask->Status}});
    } else {
      logChange(plainlog::kInfo, "session state changed", s, {{"from", previous_state}, {"to", s.State}});
    }
  }

  // 18.
  sessions_[key] = s;
  deleted_.erase(key);
  sendLocked(Change{s.Provider, s.SessionID, ev.Event, ts, {}});
  return s;
}

std::optional<process::Identity> Manager::resumeProcess(const std::string& key, core::Time ts, const Session& s,
                                                        const model::AgentEvent& ev) {
  if (!IsResume(ev)) return std::nullopt;
  if (!(ts > s.LastEventAt) || ev.TurnID == s.LastTurnID || s.ProcessPID <= 1 || s.ProcessStart.empty()) {
    return std::nullopt;
  }
  if (auto turns = closedTurns_.find(key); turns != closedTurns_.end() && turns->second.contains(ev.TurnID)) {
    return std::nullopt;
  }
  // The old agent process must be gone for certain.
  auto old_alive = isAlive_(s.ProcessPID, s.ProcessStart);
  if (!old_alive || *old_alive) return std::nullopt;

  std::optional<process::Identity> candidate;
  if (ev.ProcessPID > 1 && !ev.ProcessStart.empty()) {
    candidate = process::Identity{ev.ProcessPID, ev.ProcessStart};
  } else {
    candidate = discover_(s.Provider, s.CWD);
  }
  if (!candidate || candidate->PID <= 1 || candidate->Start.empty() ||
      (candidate->PID == s.ProcessPID && candidate->Start == s.ProcessStart)) {
    return std::nullopt;
  }
  auto alive = isAlive_(candidate->PID, candidate->Start);
  if (!alive || !*alive) return std::nullopt;
  return candidate;
}

void Manager::SetNodeID(std::string id) {
  std::unique_lock lock(mu_);
  nodeID_ = std::move(id);
  for (auto& [key, s] : sessions_) s.SourceID = nodeID_;
}

void Manager::setNextSessionForTest(std::uint32_t n) {
  std::unique_lock lock(mu_);
  nextSession_ = n;
}

// Upkeep.

int Manager::Expire(core::Time now) {
  std::unique_lock lock(mu_);
  int changed = 0;
  for (auto& [key, s] : sessions_) {
    if (s.State == state::kEnded) continue;

    if (s.ProcessPID <= 1 && !s.CWD.empty()) {
      if (auto found = discover_(s.Provider, s.CWD); found && found->PID > 1 && !found->Start.empty()) {
        s.ProcessPID = found->PID;
        s.ProcessStart = found->Start;
        logChange(plainlog::kInfo, "session process PID detected", s, {});
      }
    }

    if (s.ProcessPID > 1) {
      if (auto alive = isAlive_(s.ProcessPID, s.ProcessStart); alive && !*alive) {
        const std::string from = s.State;
        s.State = state::kEnded;
        s.LastEvent = event::kEnded;
        s.LastSourceHook.clear();
        s.LastMessage = "Agent process exited";
        s.LastEventAt = now;
        s.ContextUsage.reset();
        s.TaskStateAt = {};
        runtimeWaits_.erase(key);
        if (!s.LastTurnID.empty()) closeTurnLocked(key, s.LastTurnID, event::kEnded, /*overwrite=*/false);
        sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
        logChange(plainlog::kInfo, "session state changed", s,
                  {{"from", from}, {"to", s.State}, {"reason", "process_exited"}});
        ++changed;
        continue;
      }
    }

    if (model::IsResultState(s.State) && !s.TaskStateAt.IsZero() && now.Sub(s.TaskStateAt) >= kResultDisplay) {
      const std::string from = s.State;
      s.State = state::kReady;
      s.TaskStateAt = {};
      sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
      logChange(plainlog::kInfo, "session state changed", s,
                {{"from", from}, {"to", s.State}, {"reason", "task_display_timeout"}});
      ++changed;
    } else if ((s.State == state::kWorking || s.State == state::kThinking) && now.Sub(s.LastEventAt) >= timeout_) {
      const std::string from = s.State;
      s.State = state::kStale;
      if (!s.TaskRunningAt.IsZero()) {
        AddTaskSeconds(s, s.TaskRunningAt, now);
        s.TaskRunningAt = {};
      }
      sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
      logChange(plainlog::kInfo, "session state changed", s, {{"from", from}, {"to", s.State}, {"reason", "timeout"}});
      ++changed;
    }
  }
  return changed;
}

void Manager::RunExpiry(std::stop_token stop, core::Duration interval) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!wake.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    Expire(clock_());
    // Like a ticker: a pass that ran long skips the ticks it missed.
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + interval;
  }
}

bool Manager::UpdateRuntimeState(std::string_view provider, std::string_view session_id, std::string_view turn_id,
                                 std::string_view requested) {
  const bool waiting = model::IsWaitingState(requested);
  if (turn_id.empty() || !(waiting || requested == state::kWorking || requested == state::kReady)) return false;

  const std::string key = model::SessionKey(provider, session_id);
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  Session& s = it->second;
  if (s.LastTurnID != turn_id || s.State == state::kEnded || model::IsResultState(s.State)) return false;
  if (auto turns = closedTurns_.find(key);
      turns != closedTurns_.end() && turns->second.contains(std::string(turn_id))) {
    return false;
  }

  if (waiting) {
    if (!model::IsActiveState(s.State) && s.State != state::kStale) return false;
    runtimeWaits_[key] = turn_id;
  } else {
    const bool had_wait = runtimeWaits_.erase(key) > 0;
    if (!had_wait && !model::IsWaitingState(s.State)) return false;
  }
  if (s.State == requested) return true;

  const core::Time now = clock_();
  const std::string from = s.State;
  const bool was_waiting = model::IsWaitingState(s.State);
  const bool was_active = model::IsActiveState(s.State);
  if (waiting && !was_waiting) {
    s.WaitToolIDs = s.RecentToolIDs;
    s.WaitToolSignature.clear();
  } else if (!waiting && was_waiting) {
    for (const auto& id : s.WaitToolIDs) ForgetTool(s, id);
    s.WaitToolIDs.clear();
    s.WaitToolSignature.clear();
  }
  s.State = requested;
  s.LastEventAt = now;
  s.LastSourceHook = "thread/status/changed";
  s.LastEvent = waiting ? std::string(requested)
                        : std::string(requested == state::kReady ? event::kHeartbeat : event::kWorking);
  if (!was_active && model::IsActiveState(requested)) {
    s.TaskRunningAt = now;
  } else if (requested == state::kReady) {
    if (!s.TaskRunningAt.IsZero()) AddTaskSeconds(s, s.TaskRunningAt, now);
    s.TaskRunningAt = {};
  }
  sendLocked(Change{s.Provider, s.SessionID, waiting ? std::string(requested) : std::string(), now, {}});
  logChange(plainlog::kInfo, "session state changed", s, {{"from", from}, {"to", s.State}, {"reason", "runtime_status"}});
  return true;
}

bool Manager::ResumeRuntimeTurn(std::string_view provider, std::string_view session_id, std::string_view turn_id,
                                core::Time at) {
  if (at.IsZero()) return false;
  const std::string key = model::SessionKey(provider, session_id);
  std::unique_lock lock(mu_);
  const Session* s = nullptr;
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    s = &it->second;
  } else if (auto dead = deleted_.find(key); dead != deleted_.end()) {
    s = &dead->second;
  }
  if (s == nullptr || s->State != state::kEnded) return false;

  model::AgentEvent ev;
  ev.Provider = provider;
  ev.SessionID = session_id;
  ev.Event = event::kWorking;
  ev.SourceHook = "turn/started";
  ev.TurnID = turn_id;
  ev.Timestamp = at;
  auto result = applyLocked(key, at, clock_(), std::move(ev));
  return result && result->State != state::kEnded;
}

void Manager::ClearRuntimeState(std::string_view provider, std::string_view session_id) {
  std::unique_lock lock(mu_);
  runtimeWaits_.erase(model::SessionKey(provider, session_id));
}

void Manager::ClearRuntimeStates(std::string_view provider) {
  std::unique_lock lock(mu_);
  std::erase_if(runtimeWaits_, [&](const auto& wait) {
    const auto it = sessions_.find(wait.first);
    return it != sessions_.end() && it->second.Provider == provider;
  });
}

bool Manager::UpdateContext(std::string_view provider, std::string_view session_id,
                            std::optional<model::ContextUsage> usage) {
  if ((provider != "codex" && provider != "claude") || session_id.empty()) return false;
  if (usage && (usage->WindowTokens <= 0 || usage->UsedTokens < 0 || !(usage->UsedPercent >= 0) ||
                usage->UsedPercent > 100)) {
    return false;
  }
  const std::string key = model::SessionKey(provider, session_id);
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second.State == state::kEnded) return false;
  Session& s = it->second;
  if (usage) {
    if (usage->UpdatedAt.IsZero()) usage->UpdatedAt = clock_();
    if (s.ContextUsage && s.ContextUsage->UpdatedAt > usage->UpdatedAt) return false;
    s.ContextUsage = std::make_shared<const model::ContextUsage>(*usage);
  } else {
    s.ContextUsage.reset();
  }
  sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
  return true;
}

void Manager::deleteEndedLocked(const std::string& key) {
  const auto it = sessions_.find(key);
  Session& s = it->second;
  if (!s.LastTurnID.empty()) closeTurnLocked(key, s.LastTurnID, event::kEnded, /*overwrite=*/false);

  Session tomb;
  tomb.SourceID = s.SourceID;
  tomb.HostLabel = s.HostLabel;
  tomb.SessionShortName = s.SessionShortName;
  tomb.Provider = s.Provider;
  tomb.SessionID = s.SessionID;
  tomb.CWD = s.CWD;
  tomb.FirstSeenAt = s.FirstSeenAt;
  tomb.LastEventAt = s.LastEventAt;
  tomb.LastTurnID = s.LastTurnID;
  tomb.ProcessPID = s.ProcessPID;
  tomb.ProcessStart = s.ProcessStart;
  tomb.State = state::kEnded;

  logChange(plainlog::kInfo, "ended session deleted", s, {});
  Change change{s.Provider, s.SessionID, {}, {}, {}};
  deleted_[key] = std::move(tomb);
  sessions_.erase(it);
  runtimeWaits_.erase(key);
  sendLocked(std::move(change));
}

Result<void> Manager::DeleteEnded(const model::SessionRef& ref) {
  const std::string key = model::SessionKey(ref.Provider, ref.SessionID);
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end() || ref.SourceID != nodeID_ || !ref.SourceEpoch.empty()) return Fail(kSessionNotFound);
  if (it->second.State != state::kEnded) return Fail(kSessionNotEnded);
  deleteEndedLocked(key);
  return {};
}

int Manager::ClearEnded(std::string_view source_id, std::string_view source_epoch) {
  std::unique_lock lock(mu_);
  if ((!source_id.empty() && source_id != nodeID_) || !source_epoch.empty()) return 0;
  std::vector<std::string> ended;
  for (const auto& [key, s] : sessions_) {
    if (s.State == state::kEnded) ended.push_back(key);
  }
  for (const auto& key : ended) deleteEndedLocked(key);
  return static_cast<int>(ended.size());
}

Subscription Manager::Subscribe() {
  auto queue = std::make_shared<core::Channel<Change>>(kSubscriberQueueSize);
  {
    std::unique_lock lock(mu_);
    changes_.push_back(queue);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<core::Channel<Change>> weak = queue;
  auto cancel = [this, once, weak] {
    std::call_once(*once, [this, &weak] {
      auto q = weak.lock();
      if (!q) return;
      std::unique_lock lock(mu_);
      if (auto it = std::find(changes_.begin(), changes_.end(), q); it != changes_.end()) {
        changes_.erase(it);
        q->Close();
      }
    });
  };
  return {std::move(queue), std::move(cancel)};
}

ChangeQueue Manager::SubscribeChanges() { return Subscribe().queue; }

model::Status Manager::Snapshot() const {
  std::vector<std::pair<std::string, const Session*>> order;
  std::vector<Session> sessions;
  std::shared_lock lock(mu_);
  order.reserve(sessions_.size());
  for (const auto& [key, s] : sessions_) order.emplace_back(s.Provider + s.SessionID, &s);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sessions.reserve(order.size());
  for (const auto& entry : order) sessions.push_back(*entry.second);
  lock.unlock();
  return model::MakeStatus(std::move(sessions));
}

Result<void> Manager::SetInactivityTimeout(core::Duration d) {
  if (d <= core::Duration::zero()) return Fail("session timeout must be positive");
  std::unique_lock lock(mu_);
  if (d != timeout_) {
    logger_.Info("session inactivity timeout changed", {{"from", timeout_}, {"to", d}});
    timeout_ = d;
  }
  return {};
}

core::Duration Manager::InactivityTimeout() const {
  std::shared_lock lock(mu_);
  return timeout_;
}

}  // namespace dv::service
