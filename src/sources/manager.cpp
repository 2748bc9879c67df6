/*
 * Merges the local session manager's sessions with each enabled source's projection into one
 * sorted status, one usage snapshot and one view, and fans change notices out to subscribers
 * through bounded queues. Run records the stop token and starts one worker thread per enabled
 * source under mu_, then forwards local changes until it is stopped. Each worker shares its
 * Connection, which stays in connections_ only while it is current. mu_ guards the configuration,
 * connections and dismissals, workers_mu_ guards the live worker count, and hub_mu_ guards the
 * subscriber list.
 */
#include "sources/manager.h"

#include <algorithm>
#include <thread>

#include "core/random.h"
#include "securestore/securestore.h"
#include "sources/connection.h"

namespace dv::sources {
namespace {

constexpr std::string_view kLocalLabel = "LOCAL";
constexpr std::size_t kHubQueueSize = 256;

// Joins source, provider and session id with ':', for example "n1:codex:42", and compares as a
// plain string; the source epoch plays no part.
std::string SortKey(const model::Session& s) { return s.SourceID + ":" + s.Provider + ":" + s.SessionID; }

}  // namespace

// Compares all four fields in order, so refs that differ only in epoch are separate dismissal
// entries.
bool Manager::SessionRefLess::operator()(const model::SessionRef& a, const model::SessionRef& b) const {
  return std::tie(a.SourceID, a.SourceEpoch, a.Provider, a.SessionID) <
         std::tie(b.SourceID, b.SourceEpoch, b.Provider, b.SessionID);
}

Result<std::shared_ptr<Manager>> Manager::New(std::filesystem::path path,
                                              std::shared_ptr<service::Manager> local,
                                              std::shared_ptr<codexusage::Collector> local_usage,
                                              plainlog::Logger logger,
                                              Timings timings,
                                              Clock clock) {
  auto config = nodeconfig::Load(path);
  if (!config) return Fail(config.error());
  return std::shared_ptr<Manager>(new Manager(std::move(path),
                                              std::move(*config),
                                              std::move(local),
                                              std::move(local_usage),
                                              std::move(logger),
                                              timings,
                                              std::move(clock)));
}

Manager::Manager(std::filesystem::path path,
                 nodeconfig::Config config,
                 std::shared_ptr<service::Manager> local,
                 std::shared_ptr<codexusage::Collector> local_usage,
                 plainlog::Logger logger,
                 Timings timings,
                 Clock clock)
    : path_(std::move(path)),
      local_(std::move(local)),
      local_usage_(std::move(local_usage)),
      logger_(std::move(logger)),
      timings_(timings),
      clock_(std::move(clock)),
      generation_(core::RandomID()),
      config_(std::move(config)) {}

// Waits until every worker has left connect and decremented the count, and only then joins the
// threads.
Manager::~Manager() {
  std::unique_lock lock(workers_mu_);
  workers_done_.wait(lock, [this] { return workers_ == 0; });
  lock.unlock();
  threads_.JoinAll();
}

// ctx_ must be set before startLocked, which starts nothing without it; own_id is copied under the
// lock so the forwarding loop never reads config_ unlocked.
void Manager::Run(std::stop_token stop) {
  std::string own_id;
  {
    std::lock_guard lock(mu_);
    ctx_ = stop;
    own_id = config_.NodeID;
    startLocked();
  }
  if (local_) {
    auto sub = local_->Subscribe();
    while (!stop.stop_requested()) {
      auto change = sub.queue->Receive(stop);
      if (change) {
        change->SourceID = own_id;
        notify(std::move(*change));
      } else if (!stop.stop_requested()) {
        // Fell behind: notices were lost, so readers learn that something changed.
        sub.cancel();
        sub = local_->Subscribe();
        notify({});
      }
    }
    sub.cancel();
  } else {
    // With no local manager, this waits on a predicate that never holds, so only a stop request
    // ends the wait.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any().wait(lock, stop, [] { return false; });
  }
  {
    std::lock_guard lock(mu_);
    // Every worker is cancelled under mu_, but the wait for the count to reach zero holds only
    // workers_mu_; the destructor joins the threads.
    for (auto& [id, c] : connections_) c->cancel.request_stop();
  }
  std::unique_lock lock(workers_mu_);
  workers_done_.wait(lock, [this] { return workers_ == 0; });
}

// The caller holds mu_. Sources that are disabled or already have a connection are skipped, so
// repeated calls, as from Update, start only new workers. The count is raised before the thread
// starts, so no waiter can see zero while a worker is pending.
void Manager::startLocked() {
  if (!ctx_ || ctx_->stop_requested()) return;
  for (const auto& source : config_.Sources) {
    if (!source.Enabled || connections_.contains(source.ID)) continue;
    auto c = std::make_shared<Connection>();
    c->config = source;
    c->start = clock_();
    connections_[source.ID] = c;
    {
      std::lock_guard lock(workers_mu_);
      ++workers_;
    }
    // The lambda owns a shared_ptr to c, so the Connection outlives its removal from connections_.
    threads_.Start([this, c] {
      connect(c);
      std::lock_guard lock(workers_mu_);
      if (--workers_ == 0) workers_done_.notify_all();
    });
  }
}

// Requests a stop and forgets the connection at once; the worker may still be running, and
// currentLocked is false for it from now on. An unknown id does nothing.
void Manager::stopLocked(const std::string& id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second->cancel.request_stop();
  connections_.erase(it);
}

// True only when the map entry for this id is this very object, so a stopped worker is not taken
// for the replacement started under the same id.
bool Manager::currentLocked(const Connection& c) const {
  auto it = connections_.find(c.config.ID);
  return it != connections_.end() && it->second.get() == &c;
}

Manager::Connection* Manager::projectedLocked(const nodeconfig::Source& source) {
  if (!source.Enabled) return nullptr;
  auto it = connections_.find(source.ID);
  return it == connections_.end() ? nullptr : it->second.get();
}

// A dismissal holds only while the session is still ended with the recorded last event time. Any
// other state or time erases the entry, so the session shows again and is not hidden later. For
// example, dismissed at 10:00, then seen with LastEventAt 10:05: erased and shown.
bool Manager::dismissedLocked(const model::Session& s) {
  const model::SessionRef ref{s.SourceID, s.SourceEpoch, s.Provider, s.SessionID};
  auto it = dismissed_.find(ref);
  if (it == dismissed_.end()) return false;
  if (s.State == "ended" && s.LastEventAt == it->second) return true;
  dismissed_.erase(it);
  return false;
}

// Local sessions get the node id and the LOCAL label, and remote ones get their source's current
// name. Sessions are then ordered through key-and-index pairs, so each session is moved only once.
model::Status Manager::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<model::Session> all;
  if (local_) {
    all = local_->Snapshot().Sessions;
    for (auto& s : all) {
      s.SourceID = config_.NodeID;
      s.HostLabel = kLocalLabel;
    }
  }
  for (const auto& source : config_.Sources) {
    Connection* c = projectedLocked(source);
    if (c == nullptr) continue;
    for (auto& s : c->projected->status().Sessions) {
      if (dismissedLocked(s)) continue;
      s.HostLabel = source.Name;
      all.push_back(std::move(s));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) keys.emplace_back(SortKey(all[i]), i);
  // Pairs with equal keys are ordered by index, which keeps their collection order, local sessions
  // first.
  std::sort(keys.begin(), keys.end());
  std::vector<model::Session> sorted;
  sorted.reserve(all.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(all[i]));
  // Counts, total and the overall state (ended sessions never set it).
  return model::MakeStatus(std::move(sorted));
}

// The cancel function holds only a weak pointer, so it does nothing once the queue has gone;
// otherwise it removes the queue from the hub and closes it.
service::Subscription Manager::Subscribe() {
  auto queue = SubscribeChanges();
  std::weak_ptr<core::Channel<service::Change>> weak = queue;
  return {queue, [this, weak] {
            auto q = weak.lock();
            if (!q) return;
            std::unique_lock lock(hub_mu_);
            std::erase(hub_, q);
            q->Close();
          }};
}

service::ChangeQueue Manager::SubscribeChanges() {
  auto queue = std::make_shared<core::Channel<service::Change>>(kHubQueueSize);
  std::unique_lock lock(hub_mu_);
  hub_.push_back(queue);
  return queue;
}

// The version is raised before any queue receives the change. A full queue is closed and dropped
// rather than waited on, and a closed queue is dropped.
void Manager::notify(service::Change change) {
  version_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(hub_mu_);
  std::erase_if(hub_, [&change](const service::ChangeQueue& queue) {
    switch (queue->TrySend(change)) {
      case core::SendResult::kSent: return false;
      case core::SendResult::kFull: queue->Close(); return true;
      case core::SendResult::kClosed: return true;
    }
    return true;
  });
}

std::vector<UsageSnapshot> Manager::UsageSources() {
  std::lock_guard lock(mu_);
  std::vector<UsageSnapshot> out;
  if (local_usage_) out.push_back({config_.NodeID, std::string(kLocalLabel), local_usage_->Snapshot()});
  for (const auto& source : config_.Sources) {
    if (Connection* c = projectedLocked(source)) out.push_back({c->serverID, source.Name, c->projected->usage()});
  }
  return out;
}

// The stable sort keeps entries with equal source ids in collection order. UpdatedAt is the newest
// among available nodes. Limit "weekly" from node "n1" on host "LAB" becomes id "n1:weekly", named
// "LAB · Weekly" after the host's own name. Limits is non-null even when empty.
codexusage::Snapshot Manager::Usage() {
  auto sources = UsageSources();
  std::stable_sort(sources.begin(), sources.end(), [](const UsageSnapshot& a, const UsageSnapshot& b) {
    return a.SourceID < b.SourceID;
  });
  codexusage::Snapshot out;
  auto limits = std::make_shared<std::vector<codexusage::Limit>>();
  for (const auto& u : sources) {
    if (!u.Usage.Available) continue;
    if (!out.Available || u.Usage.UpdatedAt > out.UpdatedAt) out.UpdatedAt = u.Usage.UpdatedAt;
    out.Available = true;
    if (!u.Usage.Limits) continue;
    for (codexusage::Limit limit : *u.Usage.Limits) {
      limit.ID = u.SourceID + ":" + limit.ID;
      limit.Name = u.HostLabel + " \u00b7 " + limit.Name;
      limits->push_back(std::move(limit));
    }
  }
  out.Limits = std::move(limits);
  return out;
}

// Tokens are replaced by the HasToken flag. An enabled source without a connection, as before Run,
// reports "connecting".
sources::View Manager::View() {
  std::lock_guard lock(mu_);
  sources::View v;
  v.Config = config_;
  for (auto& s : v.Config.Sources) {
    s.HasToken = !s.Token.empty();
    s.Token.clear();
  }
  for (const auto& source : config_.Sources) {
    SourceStatus st{source.ID, source.Name, source.URL, source.Enabled, "disabled", {}, {}};
    if (source.Enabled) {
      st.State = "connecting";
      if (auto it = connections_.find(source.ID); it != connections_.end()) {
        st.State = it->second->state;
        st.Error = it->second->error;
        st.LastSeen = it->second->lastSeen;
      }
    }
    v.Sources.push_back(std::move(st));
  }
  return v;
}

// NodeID and Schema are always kept from the stored configuration, and an empty token keeps the
// old token of the same id. Validation and saving come before any worker change, so a failure
// leaves config_ and the workers as they were, though `config` has already been normalised.
Result<void> Manager::Update(nodeconfig::Config& config) {
  std::lock_guard lock(mu_);
  config.NodeID = config_.NodeID;
  config.Schema = config_.Schema;
  for (auto& source : config.Sources) {
    source.Name = nodeconfig::UpperLabel(source.Name);
    if (source.ID.empty()) source.ID = core::RandomID();
    source.HasToken = false;
    if (source.Token.empty()) {
      for (const auto& old : config_.Sources) {
        if (old.ID == source.ID) source.Token = old.Token;
      }
    }
  }
  DV_TRY(nodeconfig::Validate(config));
  if (auto r = securestore::Write(path_, nodeconfig::ToJSON(config)); !r) {
    return Fail(r.error().Wrap("save node configuration"));
  }

  std::vector<std::string> stop;
  for (const auto& [id, c] : connections_) {
    auto it = std::find_if(
        config.Sources.begin(), config.Sources.end(), [&](const nodeconfig::Source& s) { return s.ID == id; });
    // A worker is restarted when its source is gone, disabled, or changed in anything but its
    // name; a rename alone keeps it running.
    if (it == config.Sources.end() || !it->Enabled) {
      stop.push_back(id);
      continue;
    }
    nodeconfig::Source renamed = *it;
    renamed.Name = c->config.Name;
    if (renamed != c->config) stop.push_back(id);
  }
  for (const auto& id : stop) stopLocked(id);
  config_ = config;
  startLocked();
  notify({});
  return {};
}

Result<void> Manager::DeleteEnded(const model::SessionRef& ref) {
  std::lock_guard lock(mu_);
  // The local node's sessions carry its node id and an empty epoch.
  if (ref.SourceID == config_.NodeID && ref.SourceEpoch.empty()) {
    if (!local_) return Fail(service::kSessionNotFound);
    return local_->DeleteEnded(ref);
  }
  for (const auto& source : config_.Sources) {
    Connection* c = projectedLocked(source);
    // Remote connections are matched by the server id and epoch the worker recorded, not by the
    // configured source id.
    if (c == nullptr || c->serverID != ref.SourceID || c->epoch != ref.SourceEpoch) continue;
    for (const auto& s : c->projected->status().Sessions) {
      // A session that is already dismissed is skipped, so deleting it twice reports not found.
      if (s.SourceID != ref.SourceID || s.SourceEpoch != ref.SourceEpoch || s.Provider != ref.Provider ||
          s.SessionID != ref.SessionID || dismissedLocked(s)) {
        continue;
      }
      if (s.State != "ended") return Fail(service::kSessionNotEnded);
      // Stores LastEventAt so that later activity brings the session back.
      dismissed_[ref] = s.LastEventAt;
      logger_.Info("remote ended session deleted", {{"source", source.Name}, {"provider", s.Provider}});
      notify({});
      return {};
    }
  }
  return Fail(service::kSessionNotFound);
}

// An empty source_id clears every source, and local history is cleared only when the epoch is
// empty. Otherwise a remote source must match both server id and epoch. Subscribers are notified
// only when something was hidden.
int Manager::ClearEnded(std::string_view source_id, std::string_view source_epoch) {
  std::lock_guard lock(mu_);
  int total = 0;
  if ((source_id.empty() || source_id == config_.NodeID) && source_epoch.empty() && local_) {
    total += local_->ClearEnded(source_id, source_epoch);
  }
  for (const auto& source : config_.Sources) {
    Connection* c = projectedLocked(source);
    if (c == nullptr) continue;
    if (!source_id.empty() && (c->serverID != source_id || c->epoch != source_epoch)) continue;
    int count = 0;
    for (const auto& s : c->projected->status().Sessions) {
      if (s.State != "ended" || dismissedLocked(s)) continue;
      dismissed_[{s.SourceID, s.SourceEpoch, s.Provider, s.SessionID}] = s.LastEventAt;
      ++count;
    }
    if (count > 0) {
      logger_.Info("remote ended session history cleared",
                   {{"source", source.Name}, {"count", static_cast<std::int64_t>(count)}});
      total += count;
    }
  }
  if (total > 0) notify({});
  return total;
}

}  // namespace dv::sources
