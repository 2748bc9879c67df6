/*
 * Follows the Codex app-server over one link and feeds what it reports into the session manager:
 * runtime states, resumed turns and context usage per thread. WatchSessionContext initializes the
 * link, then alternates between RefreshSubscriptions, which lists loaded threads and resumes or
 * reads those matching a known Codex session, and a two-second window of reading notifications
 * into Handle. Call passes every notification it meets to Handle while it waits for its own
 * answer, so state keeps moving during requests. Per thread, the observer tracks whether the
 * thread was resumed, its active turn and its last completed turn; ObserveStatus uses the last to
 * drop status for a finished turn. RunSessionContext dials again after every end of a link until
 * stopped.
 */
#include "codexusage/observer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "adapter/adapter.h"

namespace dv::codexusage {
namespace {

using namespace std::chrono_literals;
using core::Json;
using core::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCodex = "codex";
// Bounds the dial and, in Call, the whole wait for one response, not each message read.
constexpr auto kCallTimeout = 8s;
constexpr auto kListenWindow = 2s;
constexpr auto kReconnectDelay = 10s;

// Absent or unreadable text gives an empty string, so callers test for empty instead of for
// failure.
std::string Text(const Json& object, std::string_view key) {
  std::string out;
  if (!core::ReadText(object, key, out)) return {};
  return out;
}

// Never null: an absent or non-object member yields a shared empty object, so lookups such as
// Object(Object(a, "b"), "c") chain without checks.
const Json& Object(const Json& object, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = core::Member(object, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

std::vector<std::string> Flags(const Json& status) {
  std::vector<std::string> out;
  if (const Json* flags = core::Member(status, "activeFlags"); flags != nullptr && flags->is_array()) {
    for (const auto& f : *flags) {
      if (f.is_string()) out.push_back(f.get<std::string>());
    }
  }
  return out;
}

// Absent and unreadable both give nullopt, so a real 0 stays distinct from a missing value.
std::optional<std::int64_t> Int(const Json& object, std::string_view key) {
  if (core::Member(object, key) == nullptr) return std::nullopt;
  std::int64_t n = 0;
  if (!core::ReadInt(object, key, n)) return std::nullopt;
  return n;
}

OrderedJson ThreadParams(const std::string& thread) {
  OrderedJson p = OrderedJson::object();
  p["threadId"] = thread;
  return p;
}

// The result points into `status`, so it is valid only while that snapshot lives.
const model::Session* FindCodexSession(const model::Status& status, std::string_view id) {
  for (const auto& s : status.Sessions) {
    if (s.Provider == kCodex && s.SessionID == id) return &s;
  }
  return nullptr;
}

}  // namespace

bool IsTimeout(const Error& error) { return error.Is(platform::kTimeout); }

Result<std::string> ContextObserver::Call(std::string_view method, const OrderedJson& params) {
  // Pre-increment makes the first id of each observer 1.
  const std::int64_t id = ++request_id_;
  DV_TRY(Send(link_, id, method, params));
  // Set once, so the 8 seconds cover the whole wait, including notifications handled on the way;
  // the deadline stays on the socket afterwards.
  link_.socket().SetReadDeadline(Clock::now() + kCallTimeout);
  while (true) {
    auto message = link_.ReadMessage();
    if (!message) return Fail(message.error());
    auto doc = core::ParseJSON(*message);
    if (!doc || !doc->is_object()) continue;
    const std::string m = Text(*doc, "method");
    const auto got = Int(*doc, "id");
    // Anything with a method, or without a readable integer id, is a notification and still
    // updates state through Handle; responses to other ids are dropped.
    if (!m.empty() || !got) {
      Handle(*message);
      continue;
    }
    if (*got != id) continue;
    const Json* error = core::Member(*doc, "error");
    if (error == nullptr) {
      const auto result = doc->find("result");
      // No result member yields an empty string; otherwise the result is re-serialized for the
      // caller to parse.
      return result == doc->end() ? std::string() : core::DumpCompact(*result);
    }
    // A non-object error, or one without a readable code, reports code 0.
    const std::int64_t code = error->is_object() ? Int(*error, "code").value_or(0) : 0;
    return Failf("Codex app-server {} request failed (code {})", method, code);
  }
}

Result<void> ContextObserver::RefreshSubscriptions() {
  // Only failure of this listing ends the refresh; resume and read failures below are skipped and
  // retried next round.
  auto listed = Call("thread/loaded/list", OrderedJson::object());
  if (!listed) return Fail(listed.error());
  auto doc = core::ParseJSON(*listed);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> threads;
  if (const Json* data = core::Member(*doc, "data")) {
    if (!data->is_array()) return Fail("json: data is not a list");
    for (const auto& t : *data) {
      if (!t.is_string()) return Fail("json: a thread id is not a string");
      threads.push_back(t.get<std::string>());
    }
  }
  // A copy taken before the requests below, so notifications handled inside them do not show in
  // it.
  const model::Status status = manager_.Snapshot();
  for (const auto& thread : threads) {
    const model::Session* session = FindCodexSession(status, thread);
    if (session == nullptr) continue;
    // The fallback turn when the thread record names no in-progress turn.
    std::string turn = session->LastTurnID;
    // Marked resumed only on success, so a failed resume is tried again on the next refresh.
    if (!resumed_threads_.contains(thread)) {
      OrderedJson params = ThreadParams(thread);
      params["excludeTurns"] = true;
      if (auto resumed = Call("thread/resume", params)) {
        resumed_threads_.insert(thread);
        ObserveThread(*resumed, turn);
      }
    }
    OrderedJson params = ThreadParams(thread);
    params["includeTurns"] = false;
    // Read on every refresh, so the status is observed again even when no notification arrived.
    if (auto read = Call("thread/read", params)) {
      // Only a session the manager holds as ended is checked for a turn the app-server still runs;
      // a recovered id replaces the fallback.
      if (session->State == model::state::kEnded) {
        if (std::string recovered = RecoverActiveTurn(thread, *read); !recovered.empty()) turn = recovered;
      }
      ObserveThread(*read, turn);
    }
  }
  return {};
}

// Returns the id of the newest in-progress turn after reopening it on the manager, or empty when
// the record is for another thread, is not active, or any step fails.
std::string ContextObserver::RecoverActiveTurn(const std::string& thread, const std::string& record) {
  auto doc = core::ParseJSON(record);
  if (!doc || !doc->is_object()) return {};
  const Json& t = Object(*doc, "thread");
  if (Text(t, "id") != thread || Text(Object(t, "status"), "type") != "active") return {};
  OrderedJson params = ThreadParams(thread);
  params["limit"] = 1;
  params["sortDirection"] = "desc";
  params["itemsView"] = "notLoaded";
  auto listed = Call("thread/turns/list", params);
  if (!listed) return {};
  auto turns = core::ParseJSON(*listed);
  if (!turns || !turns->is_object()) return {};
  const Json* data = core::Member(*turns, "data");
  // Exactly one turn object is required; an empty list means there is nothing to recover.
  if (data == nullptr || !data->is_array() || data->size() != 1 || !(*data)[0].is_object()) return {};
  const Json& turn = (*data)[0];
  const auto started = Int(turn, "startedAt");
  const std::string id = Text(turn, "id");
  if (Text(turn, "status") != "inProgress" || !started) return {};
  if (!manager_.ResumeRuntimeTurn(kCodex, thread, id, core::Time::FromUnix(*started).Local())) return {};
  // Without this, a completed mark for this turn would make ObserveStatus drop its states.
  completed_turns_.erase(thread);
  return id;
}

void ContextObserver::Handle(const std::string& message) {
  auto doc = core::ParseJSON(message);
  if (!doc || !doc->is_object()) return;
  const std::string method = Text(*doc, "method");
  const Json& params = Object(*doc, "params");
  const std::string thread = Text(params, "threadId");
  if (thread.empty()) return;

  if (method == "turn/started") {
    const Json& turn = Object(params, "turn");
    const std::string id = Text(turn, "id");
    const auto started = Int(turn, "startedAt");
    const core::Time at = started ? core::Time::FromUnix(*started).Local() : core::Time::Now();
    manager_.ResumeRuntimeTurn(kCodex, thread, id, at);
    // Kept so thread/status/changed, which carries no turn, can be tied to this one.
    active_turns_[thread] = id;
    completed_turns_.erase(thread);
  } else if (method == "turn/completed") {
    const std::string id = Text(Object(params, "turn"), "id");
    // Idle is sent before the turn is marked completed; in the other order ObserveStatus would
    // find the mark and drop it.
    ObserveStatus(thread, id, "idle", {});
    completed_turns_[thread] = id;
  } else if (method == "thread/status/changed") {
    const Json& status = Object(params, "status");
    const auto active = active_turns_.find(thread);
    ObserveStatus(
        thread, active == active_turns_.end() ? std::string() : active->second, Text(status, "type"), Flags(status));
  } else if (method == "thread/tokenUsage/updated") {
    const Json& usage = Object(params, "tokenUsage");
    // A missing last.totalTokens counts as 0 tokens.
    const std::int64_t total = Int(Object(usage, "last"), "totalTokens").value_or(0);
    const auto window = Int(usage, "modelContextWindow");
    if (window && *window > 0 && total >= 0) {
      // Capped at 100: 50,000 tokens of a 200,000 window gives 25.0, while 300,000 of it gives
      // 100.
      const double percent = std::min(100.0, static_cast<double>(total) * 100 / static_cast<double>(*window));
      manager_.UpdateContext(kCodex, thread, model::ContextUsage{percent, total, *window, core::Time::Now()});
    } else {
      // A missing or non-positive window, or a negative total, clears the figures instead of
      // keeping stale ones.
      manager_.UpdateContext(kCodex, thread, std::nullopt);
    }
  } else if (method == "item/completed") {
    if (Text(Object(params, "item"), "type") == "contextCompaction") {
      manager_.UpdateContext(kCodex, thread, std::nullopt);
    }
  } else if (method == "thread/compacted") {
    manager_.UpdateContext(kCodex, thread, std::nullopt);
  } else if (method == "thread/closed") {
    manager_.UpdateContext(kCodex, thread, std::nullopt);
    // Forgotten so the thread is resumed again if it is later listed as loaded.
    resumed_threads_.erase(thread);
    active_turns_.erase(thread);
    completed_turns_.erase(thread);
    manager_.ClearRuntimeState(kCodex, thread);
  }
}

void ContextObserver::ObserveThread(const std::string& record, std::string turn) {
  auto doc = core::ParseJSON(record);
  if (!doc || !doc->is_object()) return;
  const Json& t = Object(*doc, "thread");
  const std::string thread = Text(t, "id");
  if (thread.empty()) return;
  // Of the listed turns, the last in-progress one replaces the passed turn.
  if (const Json* turns = core::Member(t, "turns"); turns != nullptr && turns->is_array()) {
    for (const auto& candidate : *turns) {
      if (candidate.is_object() && Text(candidate, "status") == "inProgress") turn = Text(candidate, "id");
    }
  }
  active_turns_[thread] = turn;
  const Json& status = Object(t, "status");
  ObserveStatus(thread, turn, Text(status, "type"), Flags(status));
}

void ContextObserver::ObserveStatus(const std::string& thread,
                                    std::string turn,
                                    const std::string& type,
                                    const std::vector<std::string>& flags) {
  // With no turn known, the session's last turn from a fresh snapshot stands in.
  if (turn.empty()) {
    const model::Status status = manager_.Snapshot();
    if (const model::Session* s = FindCodexSession(status, thread)) turn = s->LastTurnID;
  }
  if (!turn.empty()) {
    // Status for the turn last completed on this thread is dropped, so late notifications cannot
    // reopen a finished turn.
    if (auto done = completed_turns_.find(thread); done != completed_turns_.end() && done->second == turn) return;
  }
  const auto* a = adapter::Get(kCodex);
  const auto* runtime = dynamic_cast<const adapter::RuntimeStatusAdapter*>(a);
  // Nothing is mapped unless the Codex adapter supports runtime status; MapRuntimeStatus may still
  // decline a type and flags.
  if (runtime == nullptr) return;
  if (auto state = runtime->MapRuntimeStatus(type, flags)) manager_.UpdateRuntimeState(a->Name(), thread, turn, *state);
}

Result<void> WatchSessionContext(std::stop_token stop, service::Manager& manager) {
  auto link = Link::Dial(Clock::now() + kCallTimeout, stop);
  if (!link) return Fail(link.error().Wrap("connect to Codex app-server"));
  // Call and the listen loop set read deadlines of their own from here on.
  link->socket().SetDeadline(platform::Stream::kNoDeadline);
  ContextObserver observer(std::move(*link), manager);
  // Runs on every return, clearing Codex runtime states and closing the link; declared after the
  // observer, it is destroyed while the observer still exists.
  struct Leave {
    ContextObserver& o;
    service::Manager& m;
    ~Leave() {
      m.ClearRuntimeStates(kCodex);
      o.link().Close();
    }
  } leave{observer, manager};
  // A cancellation is a clean stop only when stop was really requested; any other error is
  // returned wrapped.
  auto stopped = [&stop](const Error& e) { return stop.stop_requested() && e.Is(platform::kCanceled); };

  OrderedJson client_info = OrderedJson::object();
  client_info["name"] = "deskvigil-context";
  client_info["title"] = "DeskVigil context monitor";
  client_info["version"] = "1";
  OrderedJson capabilities = OrderedJson::object();
  capabilities["experimentalApi"] = true;
  // Opts out of streaming delta notifications that Handle does not use.
  capabilities["optOutNotificationMethods"] = OrderedJson::array({"item/agentMessage/delta",
                                                                  "item/reasoning/textDelta",
                                                                  "item/reasoning/summaryTextDelta",
                                                                  "item/commandExecution/outputDelta",
                                                                  "turn/diff/updated"});
  OrderedJson params = OrderedJson::object();
  params["clientInfo"] = std::move(client_info);
  params["capabilities"] = std::move(capabilities);
  if (auto r = observer.Call("initialize", params); !r) {
    if (stopped(r.error())) return {};
    return Fail(r.error().Wrap("initialize Codex runtime monitor"));
  }
  // A notification with no id gets no response, so it is written directly rather than through
  // Call.
  OrderedJson initialized = OrderedJson::object();
  initialized["method"] = "initialized";
  initialized["params"] = OrderedJson::object();
  if (auto r = observer.link().WriteJSON(initialized); !r) {
    if (stopped(r.error())) return {};
    return Fail(r.error().Wrap("confirm Codex runtime initialization"));
  }

  while (!stop.stop_requested()) {
    if (auto r = observer.RefreshSubscriptions(); !r) {
      if (stopped(r.error())) return {};
      return Fail(r.error().Wrap("refresh Codex runtime subscriptions"));
    }
    const auto end = Clock::now() + kListenWindow;
    while (Clock::now() < end) {
      // The deadline is the window's end, so a quiet link times out there and the loop goes back
      // to refreshing.
      observer.link().socket().SetReadDeadline(end);
      auto message = observer.link().ReadMessage();
      if (!message) {
        if (IsTimeout(message.error())) break;
        if (stopped(message.error())) return {};
        return Fail(message.error().Wrap("read Codex runtime notification"));
      }
      observer.Handle(*message);
    }
  }
  return {};
}

void RunSessionContext(std::stop_token stop, service::Manager& manager, plainlog::Logger logger) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    if (auto r = WatchSessionContext(stop, manager); !r) {
      logger.Debug("Codex runtime monitor disconnected", {{"error", r.error()}});
    }
    // Context figures are not kept across a lost link. Only sessions that have
    // figures are cleared: the loop comes by every few seconds while the
    // app-server is away, and clearing nothing would still notify every
    // subscriber of a change, for every Codex session.
    for (const auto& s : manager.SharedSessions()) {
      if (s->Provider == kCodex && s->ContextUsage) manager.UpdateContext(kCodex, s->SessionID, std::nullopt);
    }
    std::unique_lock lock(mu);
    // The predicate is never true, so this sleeps kReconnectDelay or until stop, whichever comes
    // first.
    wake.wait_for(lock, stop, kReconnectDelay, [] { return false; });
  }
}

}  // namespace dv::codexusage
