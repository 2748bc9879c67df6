// The session manager: the one owner of the local node's agent sessions.
//
// Events from the hook endpoint and the Codex runtime observer are applied one
// at a time under the manager's write lock; readers get copies (Snapshot),
// shares of sessions that are never changed again (SharedSessions) or
// change notices through bounded queues that the manager never waits on. A
// subscriber whose queue is full loses it and must read a snapshot.
//
// Nothing is persisted. The clock and the two process queries are injected so
// tests drive time and processes without sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "model/session.h"
#include "plainlog/log.h"
#include "process/process.h"
#include "service/change.h"

namespace dv::service {

inline constexpr ErrorCode kSessionNotFound{"session not found"};
inline constexpr ErrorCode kSessionNotEnded{"session is not ended"};

inline constexpr std::size_t kSubscriberQueueSize = 256;

using Clock = std::function<core::Time()>;
using IsAliveFunc = std::function<Result<bool>(std::int64_t pid, std::string_view start)>;
using DiscoverFunc = std::function<std::optional<process::Identity>(std::string_view provider, std::string_view cwd)>;
using ChangeQueue = std::shared_ptr<core::Channel<Change>>;

struct Subscription {
  ChangeQueue queue;
  // Removes and closes the queue; acts once however often it is called.
  std::function<void()> cancel;
};

// The tool signature of a hook payload: SHA-256 (lower-case hex) of the compact
// canonical JSON of [tool_name, tool_input]; empty without a non-empty
// "tool_name" text and a "tool_input" key.
std::string ToolSignature(const core::Json& payload);
// The canonical text that signature is taken of (exposed for tests).
std::string CanonicalJSON(const core::Json& value);

class Manager {
 public:
  Manager(core::Duration timeout,
          plainlog::Logger logger,
          Clock clock = core::Time::Now,
          IsAliveFunc is_alive = process::Alive,
          DiscoverFunc discover = process::Discover);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Applies one event and returns the session after it (unchanged when the
  // event was dropped; dropping is not an error).
  Result<model::Session> Apply(model::AgentEvent event);
  void SetNodeID(std::string id);

  // One expiry pass at `now`; returns the number of sessions that changed.
  int Expire(core::Time now);
  // Runs Expire every `interval` until `stop` is requested.
  void RunExpiry(std::stop_token stop, core::Duration interval);

  bool UpdateRuntimeState(std::string_view provider,
                          std::string_view session_id,
                          std::string_view turn_id,
                          std::string_view state);
  bool ResumeRuntimeTurn(std::string_view provider,
                         std::string_view session_id,
                         std::string_view turn_id,
                         core::Time at);
  void ClearRuntimeState(std::string_view provider, std::string_view session_id);
  void ClearRuntimeStates(std::string_view provider);
  bool UpdateContext(std::string_view provider, std::string_view session_id, std::optional<model::ContextUsage> usage);

  Result<void> DeleteEnded(const model::SessionRef& ref);
  int ClearEnded(std::string_view source_id, std::string_view source_epoch);

  Subscription Subscribe();
  ChangeQueue SubscribeChanges();

  // Live sessions sorted by provider followed by session id.
  model::Status Snapshot() const;
  // The same sessions, shared instead of copied: the manager never changes a
  // session it has handed out (a change stores a new one), so a reader may keep
  // these and tell an unchanged session by its address.
  std::vector<std::shared_ptr<const model::Session>> SharedSessions() const;

  Result<void> SetInactivityTimeout(core::Duration d);
  core::Duration InactivityTimeout() const;

  // For tests: the number of short names handed out so far.
  void setNextSessionForTest(std::uint32_t n);

 private:
  using TurnTable = std::unordered_map<std::string, std::string>;

  // A stored session, never changed once stored: readers may hold it without
  // the lock. Edit (under the write lock) gives the store a new copy to change.
  // (A copy is made even when no reader holds the session: a share count read
  // as one says nothing about when the last reader finished reading.)
  class Slot {
   public:
    explicit Slot(model::Session s) : s_(std::make_shared<model::Session>(std::move(s))) {}
    const model::Session& operator*() const { return *s_; }
    const model::Session* operator->() const { return s_.get(); }
    model::Session& Edit() {
      auto copy = std::make_shared<model::Session>(*s_);
      model::Session& edited = *copy;
      s_ = std::move(copy);
      return edited;
    }
    std::shared_ptr<const model::Session> Share() const { return s_; }

   private:
    std::shared_ptr<const model::Session> s_;
  };

  // Log lines due while the lock was held, written once it is released.
  struct Notes {
    struct Line {
      plainlog::Level level;
      std::string_view message;
      std::vector<plainlog::Attr> extra;
    };
    model::Session session;  // as the lines describe it
    std::vector<Line> lines;
    void Add(plainlog::Level level, std::string_view message, std::vector<plainlog::Attr> extra = {});
  };
  // The new process of an ended session's agent, found for the session as it
  // was (its process and last event then).
  struct Resumption {
    process::Identity identity;
    std::int64_t was_pid = 0;
    std::string was_start;
    core::Time was_last_event;
  };
  enum class Require : std::uint8_t { kAny, kEnded };

  Result<model::Session> applyEvent(
      const std::string& key, core::Time ts, core::Time now, model::AgentEvent ev, Require require);
  Result<model::Session> applyLocked(const std::string& key,
                                     core::Time ts,
                                     core::Time now,
                                     model::AgentEvent ev,
                                     Require require,
                                     const std::optional<Resumption>& resumed,
                                     Notes& notes);
  std::optional<std::vector<plainlog::Attr>> admitLocked(const std::string& key,
                                                         model::Session& s,
                                                         const model::AgentEvent& ev,
                                                         const std::string& signature);
  std::optional<Resumption> findResumption(const std::string& key, core::Time ts, const model::AgentEvent& ev);
  bool resumableLocked(const std::string& key,
                       core::Time ts,
                       const model::Session& s,
                       const model::AgentEvent& ev) const;
  const model::Session* findLocked(const std::string& key) const;
  bool updateRuntimeStateLocked(const std::string& key,
                                std::string_view turn_id,
                                std::string_view requested,
                                Notes& notes);
  void write(const Notes& notes) const;
  void closeTurnLocked(const std::string& key, const std::string& turn_id, std::string_view value, bool overwrite);
  void deleteEndedLocked(const std::string& key);
  void sendLocked(Change change);
  void logChange(plainlog::Level level,
                 std::string_view message,
                 const model::Session& s,
                 std::span<const plainlog::Attr> extra) const;

  mutable std::shared_mutex mu_;
  std::string node_id_;
  std::uint32_t next_session_ = 0;
  std::unordered_map<std::string, Slot> sessions_;
  std::unordered_map<std::string, model::Session> deleted_;
  core::Duration timeout_;
  plainlog::Logger logger_;
  Clock clock_;
  std::unordered_map<std::string, TurnTable> closed_turns_;
  std::unordered_map<std::string, std::string> runtime_waits_;
  IsAliveFunc is_alive_;
  DiscoverFunc discover_;
  std::vector<ChangeQueue> changes_;
};

}  // namespace dv::service
