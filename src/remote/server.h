// The subscription server: serves this node's own sessions and Codex usage to
// subscriber nodes over the node protocol (version 2). A subscriber registers
// with the access token and gets a lease; with the lease it opens one event
// stream of numbered envelopes (snapshots and alerts), reports that it is alive,
// and unregisters. Fan-out never waits: every stream has its own bounded queue
// and a subscriber that falls behind is cut off.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "codexusage/usage.h"
#include "core/channel.h"
#include "credentials/credentials.h"
#include "net/http.h"
#include "plainlog/log.h"
#include "remote/event.h"
#include "remote/wire.h"
#include "service/manager.h"

namespace dv::remote {

inline constexpr std::size_t kMaxRecords = 256;
inline constexpr std::size_t kStreamQueue = 256;
// A stream's queue is also full when the events in it hold this many bytes on
// the wire (unless it is empty): a subscriber that far behind is cut off, as
// one 256 events behind is.
inline constexpr std::size_t kStreamQueueBytes = 64u << 20;
inline constexpr std::size_t kHistoryEntries = 1024;
// The history also holds at most this many bytes (always the newest event):
// with thousands of sessions each snapshot is megabytes, though one that
// repeats unchanged sessions costs only what changed. A subscriber resuming
// from before the kept history receives a fresh snapshot, as after any gap.
inline constexpr std::size_t kHistoryBytes = 12u << 20;
// Snapshots after changes come at most once per interval: the first change
// after a quiet interval publishes one at once, later ones wait for the
// interval's end, where one snapshot shows every session as it is then. The
// interval is 50 ms, longer when snapshots are large, so that snapshots after
// changes take at most 8 MiB a second per subscriber. A change that raises an
// alert publishes its snapshot and alert at once, whatever the interval; and
// a snapshot goes out at least once a second, whatever its size.
inline constexpr auto kChangeInterval = std::chrono::milliseconds(50);
inline constexpr std::size_t kChangeBytesPerSecond = 8u << 20;

class Server {
 public:
  using Clock = std::function<core::Time()>;

  Server(std::shared_ptr<service::Manager> source,
         std::shared_ptr<codexusage::Collector> usage,
         plainlog::Logger logger,
         credentials::Access access,
         credentials::AccessInfo info,
         std::string epoch,
         Clock now = core::Time::Now);
  ~Server();

  // Publishes a snapshot every second and on every change until `stop`.
  void Run(std::stop_token stop);
  // The four endpoints under "/v2/subscriptions/".
  net::Handler Handler();
  // Checks a request's credential from its head alone, so that nobody without
  // the token (register) or a valid lease (report, unregister) can make the
  // listener wait for a body. False: it has answered 401.
  bool Admit(const net::Request& r, net::ResponseWriter& w);
  // Every subscriber known to this run, sorted by node id.
  std::vector<ClientStatus> List();
  const credentials::AccessInfo& info() const { return info_; }
  const std::string& epoch() const { return epoch_; }

  // For tests: the work of one tick of the run loop, and the history's bounds.
  void publishSnapshot();
  void expire();
  struct HistoryExtent {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::uint64_t oldest = 0;
    std::uint64_t newest = 0;
  };
  HistoryExtent historyExtent();
  void setHistoryBudget(std::size_t bytes);
  void setStreamQueueBudget(std::size_t bytes);

 private:
  // The history keeps events only in their encoded form, shared by every stream.
  struct Published {
    std::uint64_t sequence;
    EventPtr event;
    core::Time at;
    bool snapshot = false;
  };
  using Queue = core::Channel<EventPtr>;
  struct Record {
    ClientStatus status;
    std::string lease;
    std::shared_ptr<Queue> stream;
    // Bytes of the events in `stream`; the stream's writer takes off what it sent.
    std::shared_ptr<std::atomic<std::size_t>> queued = std::make_shared<std::atomic<std::size_t>>(0);
    core::Time registered;
    bool revoked = false;
  };
  // When the next snapshot after a change is due.
  using Steady = std::chrono::steady_clock;
  Steady::duration changeInterval() const;

  void registerHandler(net::Request& r, net::ResponseWriter& w);
  void streamHandler(net::Request& r, net::ResponseWriter& w);
  void reportHandler(net::Request& r, net::ResponseWriter& w);
  void unregisterHandler(net::Request& r, net::ResponseWriter& w);

  std::shared_ptr<Record> leaseLocked(std::string_view credential, core::Time now);
  bool unobservedLocked();
  std::size_t historyBytesLocked() const;
  void revokeLocked(Record& record);
  // This node's sessions now, encoded (without the lock).
  SnapshotEncoder::Sessions takeSessions(SnapshotEncoder::Use use = SnapshotEncoder::Use::kPublish);
  void publishLocked(EventPtr event, core::Time now, bool snapshot);
  void publishAlert(const service::Change& change);

  std::shared_ptr<service::Manager> source_;
  std::shared_ptr<codexusage::Collector> usage_;
  plainlog::Logger logger_;
  credentials::Access access_;
  credentials::AccessInfo info_;
  std::string epoch_;
  Clock now_;

  std::mutex mu_;
  std::uint64_t sequence_ = 0;
  SnapshotEncoder encoder_;
  std::atomic<std::size_t> snapshot_bytes_ = 0;  // size of the last snapshot event
  Steady::time_point last_snapshot_{};           // when it was published
  std::map<std::string, std::shared_ptr<Record>> records_;
  std::map<std::string, std::shared_ptr<Record>> leases_;
  std::deque<Published> history_;
  std::size_t history_bytes_ = 0;
  std::size_t history_budget_ = kHistoryBytes;
  std::size_t queue_budget_ = kStreamQueueBytes;
};

// The credential of a request: the Authorization header after "Bearer ", or the
// whole header when it does not begin so.
std::string Credential(const net::Request& r);

}  // namespace dv::remote
