// The sources manager: the one session source everything user-facing reads. It
// merges the local session manager's sessions with those last received from
// every enabled source node, labels each with the host it runs on, merges the
// Codex usage of every node, lets the user hide ended remote sessions, and owns
// the read-modify-write of the node configuration.
//
// For every enabled source one connection worker registers with the remote
// node, reads its event stream and reconnects with back-off when anything
// fails; its state and a user-facing message are part of the view.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "codexusage/usage.h"
#include "core/error.h"
#include "core/json.h"
#include "core/threads.h"
#include "core/time.h"
#include "model/session.h"
#include "net/client.h"
#include "nodeconfig/config.h"
#include "plainlog/log.h"
#include "remote/wire.h"
#include "service/manager.h"
#include "sources/projection.h"

namespace dv::sources {

// One configured source as the view shows it.
struct SourceStatus {
  std::string ID;
  std::string Name;
  std::string URL;
  bool Enabled = false;
  std::string State;
  std::string Error;
  core::Time LastSeen;
};

// The configuration as the panel may see it (tokens removed) and every
// source's state.
struct View {
  nodeconfig::Config Config;
  std::vector<SourceStatus> Sources;
};

// One node's Codex usage.
struct UsageSnapshot {
  std::string SourceID;
  std::string HostLabel;
  codexusage::Snapshot Usage;
};

constexpr auto RecordOf(std::type_identity<SourceStatus>) {
  using R = SourceStatus;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("SourceStatus",
                        core::Field{"id", &R::ID},
                        core::Field{"name", &R::Name},
                        core::Field{"url", &R::URL},
                        core::Field{"enabled", &R::Enabled},
                        core::Field{"state", &R::State},
                        core::Field{"error", &R::Error, kEmpty},
                        core::Field{"last_seen", &R::LastSeen, kEmpty});
}

constexpr auto RecordOf(std::type_identity<View>) {
  return core::Describe("View", core::Field{"config", &View::Config}, core::Field{"sources", &View::Sources});
}

// The node's keys, then those of its usage snapshot at the same level.
constexpr auto RecordOf(std::type_identity<UsageSnapshot>) {
  using R = UsageSnapshot;
  return core::Describe("UsageSnapshot",
                        core::Field{"source_id", &R::SourceID},
                        core::Field{"host_label", &R::HostLabel},
                        core::Flatten{&R::Usage});
}

using core::ToJSON;

// Connection timings; tests shorten them.
struct Timings {
  core::Duration request_timeout = std::chrono::seconds(10);
  core::Duration connect_timeout = std::chrono::seconds(5);
  core::Duration handshake_timeout = std::chrono::seconds(5);
  core::Duration header_timeout = std::chrono::seconds(10);
  core::Duration keep_alive = std::chrono::seconds(30);
  core::Duration unregister_timeout = std::chrono::seconds(2);
  core::Duration report_interval = std::chrono::seconds(10);
  core::Duration silence_limit = std::chrono::seconds(30);
  core::Duration first_backoff = std::chrono::seconds(1);
  core::Duration max_backoff = std::chrono::seconds(30);
  core::Duration stable_session = std::chrono::seconds(30);
};

class Manager {
 public:
  using Clock = std::function<core::Time()>;

  // Loads the node configuration at `path` (its error is returned as is). No
  // worker runs before Run.
  static Result<std::shared_ptr<Manager>> New(std::filesystem::path path,
                                              std::shared_ptr<service::Manager> local,
                                              std::shared_ptr<codexusage::Collector> local_usage,
                                              plainlog::Logger logger,
                                              Timings timings = {},
                                              Clock clock = core::Time::Now);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs the source connections and forwards local changes until `stop`; waits
  // for every connection worker before it returns.
  void Run(std::stop_token stop);

  model::Status Snapshot();
  service::Subscription Subscribe();
  service::ChangeQueue SubscribeChanges();
  const std::string& Generation() const { return generation_; }
  // Counts the changes of the sessions: while it stays the same, so does
  // Snapshot (every change is announced, and counted before it is).
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  std::vector<UsageSnapshot> UsageSources();
  // Every available node's limits, ids and names prefixed by their node.
  codexusage::Snapshot Usage();

  sources::View View();
  // Stores `config` (normalised in place: names upper-cased, ids assigned,
  // kept tokens filled in), then stops and starts workers to match it.
  Result<void> Update(nodeconfig::Config& config);

  Result<void> DeleteEnded(const model::SessionRef& ref);
  int ClearEnded(std::string_view source_id, std::string_view source_epoch);

  void notify(service::Change change);

 private:
  struct Connection;
  struct SessionRefLess {
    bool operator()(const model::SessionRef& a, const model::SessionRef& b) const;
  };

  Manager(std::filesystem::path path,
          nodeconfig::Config config,
          std::shared_ptr<service::Manager> local,
          std::shared_ptr<codexusage::Collector> local_usage,
          plainlog::Logger logger,
          Timings timings,
          Clock clock);

  void startLocked();
  void stopLocked(const std::string& id);
  bool currentLocked(const Connection& c) const;
  void setState(Connection& c, std::string_view state, std::string message);
  void receive(Connection& c, const remote::Envelope& envelope);
  bool dismissedLocked(const model::Session& s);
  // A source's projection, when it is enabled and has a worker.
  Connection* projectedLocked(const nodeconfig::Source& source);

  // The worker and its parts (connection.cpp).
  struct Attempt;
  void connect(std::shared_ptr<Connection> c);
  // One registration: subscribed, then the lease given back.
  Result<void> session(Connection& c, Attempt& attempt);
  // Report, open the stream and read it until it fails or `own` is stopped.
  Result<void> subscribed(Connection& c,
                          Attempt& attempt,
                          const remote::Registered& registered,
                          std::stop_source& own,
                          const std::string& own_id);
  Result<void> readStream(Connection& c, net::ResponseStream& stream, std::string_view epoch, std::string_view last_id);

  const std::filesystem::path path_;
  std::shared_ptr<service::Manager> local_;
  std::shared_ptr<codexusage::Collector> local_usage_;
  plainlog::Logger logger_;
  const Timings timings_;
  const Clock clock_;
  const std::string generation_;

  std::mutex mu_;
  nodeconfig::Config config_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::optional<std::stop_token> ctx_;
  std::map<model::SessionRef, core::Time, SessionRefLess> dismissed_;

  std::mutex workers_mu_;
  std::condition_variable workers_done_;
  int workers_ = 0;
  core::ThreadSet threads_;  // the connection workers, joined when Run ends

  std::shared_mutex hub_mu_;
  std::atomic<std::uint64_t> version_{0};
  std::vector<service::ChangeQueue> hub_;
};

}  // namespace dv::sources
