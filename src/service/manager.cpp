#include "service/manager.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/core.h>

#include "adapter/adapter.h"
#include "core/text.h"
#include "core/threads.h"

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
    s.RecentToolIDs.erase(s.RecentToolIDs.begin(), s.RecentToolIDs.end() - static_cast<std::ptrdiff_t>(kRecentTools));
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

Manager::Manager(
    core::Duration timeout, plainlog::Logger logger, Clock clock, IsAliveFunc is_alive, DiscoverFunc discover)
    : timeout_(timeout),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      is_alive_(std::move(is_alive)),
      discover_(std::move(discover)) {}

void Manager::logChange(plainlog::Level level,
                        std::string_view message,
                        const Session& s,
                        std::span<const plainlog::Attr> extra) const {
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

void Manager::closeTurnLocked(const std::string& key,
                              const std::string& turn_id,
                              std::string_view value,
                              bool overwrite) {
  TurnTable& turns = closed_turns_[key];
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

// ---------------------------------------------------------------------------
// Applying an event. The phases below each take the session as it stands and
// the event; the ones that can refuse an event say why, and nothing is stored
// until every phase has run.

namespace {

// Claude Code's hooks carry no turn id: a turn begins at each submitted prompt
// (or at the first event of a session), and every later hook belongs to it.
std::string ClaudeTurn(const Session& s, const model::AgentEvent& ev, core::Time ts) {
  if (ev.Provider != "claude" || !ev.TurnID.empty()) return ev.TurnID;
  if (ev.SourceHook == "UserPromptSubmit" || s.LastTurnID.empty()) return fmt::format("c{}", ts.UnixNanos());
  return s.LastTurnID;
}

// What the event says of the session: where it runs, its turn, its last task,
// message and event. A start or a resume names the session's process; any other
// event only fills in a process the session lacks (its start was missed, say
// across a restart of the daemon).
void Record(Session& s, const model::AgentEvent& ev, core::Time ts, bool names_process) {
  const bool lacks_process = s.ProcessPID <= 1 || s.ProcessStart.empty();
  if (adapter::Get(ev.Provider) != nullptr && ev.ProcessPID > 1 && !ev.ProcessStart.empty() &&
      (names_process || lacks_process)) {
    s.ProcessPID = ev.ProcessPID;
    s.ProcessStart = ev.ProcessStart;
  }
  if (!ev.TurnID.empty()) s.LastTurnID = ev.TurnID;
  if (model::IsResultEvent(ev.Event)) {
    s.LastTask = std::make_shared<const model::TaskResult>(model::TaskResult{ev.Event, ev.TurnID, ts, ev.Message});
  }
  if (!ev.CWD.empty()) s.CWD = ev.CWD;
  if (!ev.Project.empty()) s.Project = ev.Project;
  if (!ev.Model.empty()) s.Model = ev.Model;
  // A new or ended run has no context window worth showing.
  if (ev.Event == event::kStarted || ev.Event == event::kEnded) s.ContextUsage.reset();
  if (!ev.Message.empty()) s.LastMessage = ev.Message;
  s.LastEventAt = ts;
  s.LastEvent = ev.Event;
  s.LastSourceHook = ev.SourceHook;
}

// The tools in flight: a new turn or session starts with none; a tool's start
// adds it, its end removes it.
void TrackTools(Session& s, const model::AgentEvent& ev, const std::string& signature) {
  if (ev.Event == event::kStarted || model::IsResultEvent(ev.Event) || ev.Event == event::kEnded ||
      ev.SourceHook == "UserPromptSubmit") {
    s.RecentToolIDs.clear();
    s.ToolSignatures.clear();
  }
  if (ev.ToolUseID.empty()) return;
  if (ev.SourceHook == "PreToolUse") {
    AddRecentTool(s, ev.ToolUseID, signature);
  } else if (ev.SourceHook == "PostToolUse") {
    ForgetTool(s, ev.ToolUseID);
  }
}

// The state the event leads to. A heartbeat keeps the state, and so does the
// start that Claude Code sends after compacting a running session.
std::string NextState(const Session& s, const model::AgentEvent& ev, bool known) {
  const bool compact_restart = ev.Event == event::kStarted && known && IsCompactRestart(ev.Payload);
  if (ev.Event == event::kHeartbeat || compact_restart) return s.State;
  return std::string(StateForEvent(ev.Event));
}

// Which tools a wait is about: on entering a wait, the tools in flight whose
// signature matches the request (all of them when it has none); on leaving it,
// they are done.
void TrackWait(Session& s, std::string_view from, std::string_view to, const model::AgentEvent& ev) {
  const bool was_waiting = model::IsWaitingState(from);
  if (model::IsWaitingState(to)) {
    if (was_waiting) return;
    s.WaitToolSignature = ToolSignature(ev.Payload);
    for (const auto& id : s.RecentToolIDs) {
      const auto it = s.ToolSignatures.find(id);
      const std::string_view recorded = it == s.ToolSignatures.end() ? std::string_view() : it->second;
      if (s.WaitToolSignature.empty() || recorded == s.WaitToolSignature) s.WaitToolIDs.push_back(id);
    }
    return;
  }
  if (was_waiting) {
    for (const auto& id : s.WaitToolIDs) ForgetTool(s, id);
  }
  s.WaitToolIDs.clear();
  s.WaitToolSignature.clear();
}

// The task clock: when a result began to show (for its display time), and the
// seconds the session spent active, which a stale task resumes counting.
void RunTaskClock(Session& s,
                  std::string_view from,
                  std::string_view to,
                  const model::AgentEvent& ev,
                  core::Time ts,
                  core::Time now) {
  if (model::IsResultEvent(ev.Event)) {
    s.TaskStateAt = now;
  } else if (!model::IsResultState(to)) {
    s.TaskStateAt = {};
  }
  const bool was_active = model::IsActiveState(from);
  const bool is_active = model::IsActiveState(to);
  if (!was_active && is_active) {
    if (from != state::kStale) s.TaskSeconds = 0;
    s.TaskRunningAt = ts;
  } else if (was_active && !is_active && !s.TaskRunningAt.IsZero()) {
    AddTaskSeconds(s, s.TaskRunningAt, ts);
    s.TaskRunningAt = {};
  }
}

// Attribute values that outlive the lock they were read under.
plainlog::Attr Owned(std::string_view key, std::string_view value) { return {key, std::string(value)}; }

}  // namespace

void Manager::Notes::Add(plainlog::Level level, std::string_view message, std::vector<plainlog::Attr> extra) {
  lines.push_back({level, message, std::move(extra)});
}

void Manager::write(const Notes& notes) const {
  for (const auto& line : notes.lines) logChange(line.level, line.message, notes.session, line.extra);
}

Result<Session> Manager::Apply(model::AgentEvent ev) {
  if (ev.Provider.empty() || ev.SessionID.empty() || ev.Event.empty()) {
    return Fail("provider, session_id and event are required");
  }
  if (!model::IsKnownEvent(ev.Event)) return Failf("unknown event {}", core::Quote(ev.Event));
  const core::Time now = clock_();
  const core::Time ts = ev.Timestamp.IsZero() ? now : ev.Timestamp;
  const std::string key = model::SessionKey(ev.Provider, ev.SessionID);
  return applyEvent(key, ts, now, std::move(ev), Require::kAny);
}

Result<Session> Manager::applyEvent(
    const std::string& key, core::Time ts, core::Time now, model::AgentEvent ev, Require require) {
  // Asking /proc whether an ended session's agent came back is slow: it is done
  // before the write lock, for the session as it was then.
  const std::optional<Resumption> resumed = findResumption(key, ts, ev);
  Notes notes;
  Result<Session> result;
  {
    std::unique_lock lock(mu_);
    result = applyLocked(key, ts, now, std::move(ev), require, resumed, notes);
  }
  write(notes);
  return result;
}

std::optional<Manager::Resumption> Manager::findResumption(const std::string& key,
                                                           core::Time ts,
                                                           const model::AgentEvent& ev) {
  if (ev.Event == event::kStarted || !IsResume(ev)) return std::nullopt;
  Session s;
  {
    std::shared_lock lock(mu_);
    const Session* found = findLocked(key);
    if (found == nullptr || found->State != state::kEnded || !resumableLocked(key, ts, *found, ev)) {
      return std::nullopt;
    }
    s = *found;
  }
  // The old agent process must be gone for certain.
  auto old_alive = is_alive_(s.ProcessPID, s.ProcessStart);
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
  auto alive = is_alive_(candidate->PID, candidate->Start);
  if (!alive || !*alive) return std::nullopt;
  return Resumption{*candidate, s.ProcessPID, s.ProcessStart, s.LastEventAt};
}

// A resume can reopen an ended session only when it is newer than the session's
// last event, for another turn than its last (and not a closed one), and the
// session knows the process it ran in.
bool Manager::resumableLocked(const std::string& key,
                              core::Time ts,
                              const Session& s,
                              const model::AgentEvent& ev) const {
  if (!(ts > s.LastEventAt) || ev.TurnID == s.LastTurnID || s.ProcessPID <= 1 || s.ProcessStart.empty()) {
    return false;
  }
  const auto turns = closed_turns_.find(key);
  return turns == closed_turns_.end() || !turns->second.contains(ev.TurnID);
}

const Session* Manager::findLocked(const std::string& key) const {
  if (auto it = sessions_.find(key); it != sessions_.end()) return &*it->second;
  if (auto dead = deleted_.find(key); dead != deleted_.end()) return &dead->second;
  return nullptr;
}

Result<Session> Manager::applyLocked(const std::string& key,
                                     core::Time ts,
                                     core::Time now,
                                     model::AgentEvent ev,
                                     Require require,
                                     const std::optional<Resumption>& resumed,
                                     Notes& notes) {
  // The session, live or a tombstone, or a new one with the next short name.
  const Session* found = findLocked(key);
  const bool known = found != nullptr;
  if (require == Require::kEnded && (!known || found->State != state::kEnded)) return Fail(kSessionNotEnded);
  Session s;
  if (known) {
    s = *found;
  } else {
    if (next_session_ == std::numeric_limits<std::uint32_t>::max()) return Fail("session short-name capacity reached");
    ++next_session_;
    s.SourceID = node_id_;
    s.HostLabel = "LOCAL";
    s.SessionShortName = model::SessionShortName(next_session_);
    s.Provider = ev.Provider;
    s.SessionID = ev.SessionID;
    s.State = state::kInitializing;
    s.FirstSeenAt = ts;
  }

  auto ignore = [&](std::vector<plainlog::Attr> why) {
    notes.session = s;
    notes.Add(plainlog::kDebug, "session event ignored", std::move(why));
    return s;
  };

  // An ended session reopens only through a start, or through a resume in a new
  // process found before the lock for the session as it still is.
  bool reopened = false;
  if (s.State == state::kEnded && ev.Event != event::kStarted) {
    const bool still = resumed && s.ProcessPID == resumed->was_pid && s.ProcessStart == resumed->was_start &&
                       s.LastEventAt == resumed->was_last_event && resumableLocked(key, ts, s, ev);
    if (!still) return ignore({Owned("event", ev.Event), {"reason", "session_ended"}});
    reopened = true;
    ev.ProcessPID = resumed->identity.PID;
    ev.ProcessStart = resumed->identity.Start;
    s.TaskRunningAt = {};
    s.LastMessage.clear();
  }

  ev.TurnID = ClaudeTurn(s, ev, ts);
  const std::string signature = ev.SourceHook == "PreToolUse" ? ToolSignature(ev.Payload) : std::string();
  if (auto why = admitLocked(key, s, ev, signature)) return ignore(std::move(*why));

  const std::string from = s.State;
  const std::int64_t from_pid = s.ProcessPID;
  const std::string from_start = s.ProcessStart;
  Record(s, ev, ts, ev.Event == event::kStarted || reopened || IsResume(ev));
  TrackTools(s, ev, signature);
  const std::string to = NextState(s, ev, known);
  TrackWait(s, from, to, ev);
  RunTaskClock(s, from, to, ev, ts, now);
  s.State = to;

  if (!ev.TurnID.empty() && model::IsResultEvent(ev.Event))
    closeTurnLocked(key, ev.TurnID, ev.Event, /*overwrite=*/true);
  if (ev.Event == event::kEnded && !s.LastTurnID.empty()) {
    closeTurnLocked(key, s.LastTurnID, event::kEnded, /*overwrite=*/false);
  }
  sessions_.insert_or_assign(key, Slot(s));
  deleted_.erase(key);
  sendLocked(Change{s.Provider, s.SessionID, ev.Event, ts, {}});

  notes.session = s;
  if (!known) notes.Add(plainlog::kInfo, "session created");
  if ((s.ProcessPID > 1 && s.ProcessPID != from_pid) || s.ProcessStart != from_start) {
    notes.Add(plainlog::kInfo, "session process PID detected");
  }
  if (s.State != from) {
    std::vector<plainlog::Attr> change{Owned("from", from), Owned("to", s.State)};
    if (s.LastTask) {
      change.push_back(Owned("last_task", s.LastTask->Status));
      if (!s.LastTask->Message.empty()) change.push_back(Owned("task_message", s.LastTask->Message));
    }
    notes.Add(plainlog::kInfo, "session state changed", std::move(change));
  }
  return s;
}

// Whether the event may change the session; the reason to ignore it otherwise.
// A waited-for tool's start is remembered even so, and a runtime wait that the
// event ends is dropped.
std::optional<std::vector<plainlog::Attr>> Manager::admitLocked(const std::string& key,
                                                                Session& s,
                                                                const model::AgentEvent& ev,
                                                                const std::string& signature) {
  // A result for a turn other than the last one is late.
  const bool result = model::IsResultEvent(ev.Event);
  if (result && !ev.TurnID.empty() && !s.LastTurnID.empty() && ev.TurnID != s.LastTurnID) {
    return std::vector<plainlog::Attr>{Owned("event", ev.Event), Owned("turn_id", ev.TurnID), {"reason", "stale_turn"}};
  }

  // A closed turn stays closed, except that a completion of the last turn may
  // still become a cancellation or a failure.
  if (!ev.TurnID.empty()) {
    if (auto turns = closed_turns_.find(key); turns != closed_turns_.end()) {
      if (auto closed = turns->second.find(ev.TurnID); closed != turns->second.end()) {
        const std::string& previous = closed->second;
        const bool amends = (ev.Event == event::kCancelled || ev.Event == event::kFailed) &&
                            previous == event::kCompleted && ev.TurnID == s.LastTurnID;
        if (!amends) {
          return std::vector<plainlog::Attr>{Owned("event", ev.Event),
                                             Owned("turn_id", ev.TurnID),
                                             {"reason", "closed_turn"},
                                             Owned("previous", previous)};
        }
      }
    }
  }

  // A tool start that belongs to the tool being waited for does not end the
  // wait: Claude Code sends PreToolUse for a tool it then asks permission for.
  if (ev.Event == event::kWorking && ev.SourceHook == "PreToolUse" && model::IsWaitingState(s.State) &&
      (ev.TurnID.empty() || ev.TurnID == s.LastTurnID)) {
    const auto wait = runtime_waits_.find(key);
    if (wait == runtime_waits_.end() || wait->second.empty()) {
      const std::string& id = ev.ToolUseID;
      const bool waited = Contains(s.WaitToolIDs, id);
      const bool absorbed =
          s.WaitToolSignature.empty()
              ? id.empty() || s.WaitToolIDs.empty() || waited
              : id.empty() || signature.empty() || signature == s.WaitToolSignature || s.WaitToolIDs.empty() || waited;
      if (absorbed) {
        const bool remember =
            !id.empty() &&
            ((s.WaitToolIDs.empty() && (s.WaitToolSignature.empty() || s.WaitToolSignature == signature)) ||
             (!s.WaitToolSignature.empty() && s.WaitToolSignature == signature && !waited));
        if (remember) {
          s.WaitToolIDs.push_back(id);
          AddRecentTool(s, id, signature);
          sessions_.insert_or_assign(key, Slot(s));
        }
        return std::vector<plainlog::Attr>{Owned("event", ev.Event), {"reason", "waiting_pre_tool"}};
      }
    }
  }

  // A wait the Codex runtime reported holds against the hooks of its own turn;
  // a start, an end, a result or another turn ends it.
  if (auto wait = runtime_waits_.find(key); wait != runtime_waits_.end()) {
    if (ev.Event == event::kStarted || ev.Event == event::kEnded || result ||
        (!ev.TurnID.empty() && ev.TurnID != wait->second)) {
      runtime_waits_.erase(wait);
    } else if (ev.Event == event::kWorking || ev.Event == event::kWaitingForInput ||
               ev.Event == event::kPermissionRequired) {
      return std::vector<plainlog::Attr>{Owned("event", ev.Event), {"reason", "runtime_wait"}};
    }
  }
  return std::nullopt;
}

void Manager::SetNodeID(std::string id) {
  std::unique_lock lock(mu_);
  node_id_ = std::move(id);
  for (auto& [key, s] : sessions_) s.Edit().SourceID = node_id_;
}

void Manager::setNextSessionForTest(std::uint32_t n) {
  std::unique_lock lock(mu_);
  next_session_ = n;
}

// Upkeep.

int Manager::Expire(core::Time now) {
  // Which agent processes run is asked of /proc without the lock, for the
  // sessions as they were; what is found applies to a session that still names
  // the same process.
  struct Probe {
    std::int64_t pid;
    std::string start;
    std::string provider;
    std::string cwd;
    std::optional<process::Identity> found;  // for a session without a process
    std::optional<bool> alive;
  };
  std::unordered_map<std::string, Probe> probes;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, slot] : sessions_) {
      const Session& s = *slot;
      if (s.State == state::kEnded || (s.ProcessPID <= 1 && s.CWD.empty())) continue;
      probes[key] = Probe{s.ProcessPID, s.ProcessStart, s.Provider, s.CWD, std::nullopt, std::nullopt};
    }
  }
  for (auto& [key, p] : probes) {
    if (p.pid <= 1) {
      if (auto found = discover_(p.provider, p.cwd); found && found->PID > 1 && !found->Start.empty()) p.found = found;
    }
    const process::Identity id = p.found ? *p.found : process::Identity{p.pid, p.start};
    if (id.PID <= 1) continue;
    if (auto alive = is_alive_(id.PID, id.Start)) p.alive = *alive;
  }

  std::vector<Notes> notes;
  int changed = 0;
  {
    std::unique_lock lock(mu_);
    for (auto& [key, slot] : sessions_) {
      const Session& current = *slot;
      if (current.State == state::kEnded) continue;
      const auto probe = probes.find(key);
      const Probe* p = probe != probes.end() && probe->second.pid == current.ProcessPID &&
                               probe->second.start == current.ProcessStart
                           ? &probe->second
                           : nullptr;
      const bool found = p != nullptr && p->found;
      const bool exited = p != nullptr && p->alive && !*p->alive;
      const bool shown = model::IsResultState(current.State) && !current.TaskStateAt.IsZero() &&
                         now.Sub(current.TaskStateAt) >= kResultDisplay;
      const bool idle = (current.State == state::kWorking || current.State == state::kThinking) &&
                        now.Sub(current.LastEventAt) >= timeout_;
      // Most sessions need nothing: only a session that changes is copied.
      if (!found && !exited && !shown && !idle) continue;

      Session& s = slot.Edit();
      // Each line with the session as it was when the line was due.
      auto note = [&](std::string_view message, std::vector<plainlog::Attr> extra) {
        notes.emplace_back().session = s;
        notes.back().Add(plainlog::kInfo, message, std::move(extra));
      };

      if (p != nullptr) {
        if (found) {
          s.ProcessPID = p->found->PID;
          s.ProcessStart = p->found->Start;
          note("session process PID detected", {});
        }
        if (exited) {
          const std::string from = s.State;
          s.State = state::kEnded;
          s.LastEvent = event::kEnded;
          s.LastSourceHook.clear();
          s.LastMessage = "Agent process exited";
          s.LastEventAt = now;
          s.ContextUsage.reset();
          s.TaskStateAt = {};
          runtime_waits_.erase(key);
          if (!s.LastTurnID.empty()) closeTurnLocked(key, s.LastTurnID, event::kEnded, /*overwrite=*/false);
          sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
          note("session state changed", {Owned("from", from), Owned("to", s.State), {"reason", "process_exited"}});
          ++changed;
          continue;
        }
      }

      // A result shows for a while, then the session is ready; a busy session
      // without events for the time-out is stale.
      if (shown) {
        const std::string from = s.State;
        s.State = state::kReady;
        s.TaskStateAt = {};
        sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
        note("session state changed", {Owned("from", from), Owned("to", s.State), {"reason", "task_display_timeout"}});
        ++changed;
      } else if (idle) {
        const std::string from = s.State;
        s.State = state::kStale;
        if (!s.TaskRunningAt.IsZero()) {
          AddTaskSeconds(s, s.TaskRunningAt, now);
          s.TaskRunningAt = {};
        }
        sendLocked(Change{s.Provider, s.SessionID, {}, {}, {}});
        note("session state changed", {Owned("from", from), Owned("to", s.State), {"reason", "timeout"}});
        ++changed;
      }
    }
  }
  for (const auto& n : notes) write(n);
  return changed;
}

void Manager::RunExpiry(std::stop_token stop, core::Duration interval) {
  core::Every(stop, interval, [&] { Expire(clock_()); });
}

bool Manager::UpdateRuntimeState(std::string_view provider,
                                 std::string_view session_id,
                                 std::string_view turn_id,
                                 std::string_view requested) {
  const bool waiting = model::IsWaitingState(requested);
  if (turn_id.empty() || !(waiting || requested == state::kWorking || requested == state::kReady)) return false;

  const std::string key = model::SessionKey(provider, session_id);
  Notes notes;
  {
    std::unique_lock lock(mu_);
    if (!updateRuntimeStateLocked(key, turn_id, requested, notes)) return false;
  }
  write(notes);
  return true;
}

bool Manager::updateRuntimeStateLocked(const std::string& key,
                                       std::string_view turn_id,
                                       std::string_view requested,
                                       Notes& notes) {
  const bool waiting = model::IsWaitingState(requested);
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  const Session& current = *it->second;
  if (current.LastTurnID != turn_id || current.State == state::kEnded || model::IsResultState(current.State)) {
    return false;
  }
  if (auto turns = closed_turns_.find(key);
      turns != closed_turns_.end() && turns->second.contains(std::string(turn_id))) {
    return false;
  }

  if (waiting) {
    if (!model::IsActiveState(current.State) && current.State != state::kStale) return false;
    runtime_waits_[key] = turn_id;
  } else {
    const bool had_wait = runtime_waits_.erase(key) > 0;
    if (!had_wait && !model::IsWaitingState(current.State)) return false;
  }
  if (current.State == requested) return true;

  Session& s = it->second.Edit();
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
  s.LastEvent =
      waiting ? std::string(requested) : std::string(requested == state::kReady ? event::kHeartbeat : event::kWorking);
  if (!was_active && model::IsActiveState(requested)) {
    s.TaskRunningAt = now;
  } else if (requested == state::kReady) {
    if (!s.TaskRunningAt.IsZero()) AddTaskSeconds(s, s.TaskRunningAt, now);
    s.TaskRunningAt = {};
  }
  sendLocked(Change{s.Provider, s.SessionID, waiting ? std::string(requested) : std::string(), now, {}});
  notes.session = s;
  notes.Add(plainlog::kInfo,
            "session state changed",
            {Owned("from", from), Owned("to", s.State), {"reason", "runtime_status"}});
  return true;
}

bool Manager::ResumeRuntimeTurn(std::string_view provider,
                                std::string_view session_id,
                                std::string_view turn_id,
                                core::Time at) {
  if (at.IsZero()) return false;
  model::AgentEvent ev;
  ev.Provider = provider;
  ev.SessionID = session_id;
  ev.Event = event::kWorking;
  ev.SourceHook = "turn/started";
  ev.TurnID = turn_id;
  ev.Timestamp = at;
  const std::string key = model::SessionKey(provider, session_id);
  auto result = applyEvent(key, at, clock_(), std::move(ev), Require::kEnded);
  return result && result->State != state::kEnded;
}

void Manager::ClearRuntimeState(std::string_view provider, std::string_view session_id) {
  std::unique_lock lock(mu_);
  runtime_waits_.erase(model::SessionKey(provider, session_id));
}

void Manager::ClearRuntimeStates(std::string_view provider) {
  std::unique_lock lock(mu_);
  std::erase_if(runtime_waits_, [&](const auto& wait) {
    const auto it = sessions_.find(wait.first);
    return it != sessions_.end() && it->second->Provider == provider;
  });
}

bool Manager::UpdateContext(std::string_view provider,
                            std::string_view session_id,
                            std::optional<model::ContextUsage> usage) {
  if ((provider != "codex" && provider != "claude") || session_id.empty()) return false;
  if (usage &&
      (usage->WindowTokens <= 0 || usage->UsedTokens < 0 || !(usage->UsedPercent >= 0) || usage->UsedPercent > 100)) {
    return false;
  }
  const std::string key = model::SessionKey(provider, session_id);
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end() || it->second->State == state::kEnded) return false;
  Session& s = it->second.Edit();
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
  const Session& s = *it->second;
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
  runtime_waits_.erase(key);
  sendLocked(std::move(change));
}

Result<void> Manager::DeleteEnded(const model::SessionRef& ref) {
  const std::string key = model::SessionKey(ref.Provider, ref.SessionID);
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it == sessions_.end() || ref.SourceID != node_id_ || !ref.SourceEpoch.empty()) return Fail(kSessionNotFound);
  if (it->second->State != state::kEnded) return Fail(kSessionNotEnded);
  deleteEndedLocked(key);
  return {};
}

int Manager::ClearEnded(std::string_view source_id, std::string_view source_epoch) {
  std::unique_lock lock(mu_);
  if ((!source_id.empty() && source_id != node_id_) || !source_epoch.empty()) return 0;
  std::vector<std::string> ended;
  for (const auto& [key, s] : sessions_) {
    if (s->State == state::kEnded) ended.push_back(key);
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

std::vector<std::shared_ptr<const Session>> Manager::SharedSessions() const {
  std::vector<std::shared_ptr<const Session>> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [key, slot] : sessions_) out.push_back(slot.Share());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a->Provider, a->SessionID) < std::tie(b->Provider, b->SessionID);
  });
  return out;
}

model::Status Manager::Snapshot() const {
  std::vector<Session> sessions;
  const auto shared = SharedSessions();
  sessions.reserve(shared.size());
  for (const auto& s : shared) sessions.push_back(*s);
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
