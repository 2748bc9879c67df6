#include "remote/server.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>

#include "core/random.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "net/router.h"

namespace dv::remote {
namespace {

using namespace std::chrono_literals;
using core::OrderedJson;

constexpr auto kLeaseLifetime = 30s;
constexpr auto kFreshRegistration = 5s;
constexpr auto kHistoryAge = 60s;
constexpr auto kHeartbeat = 10s;
constexpr auto kEventWriteTimeout = 10s;
// A large event goes out in flushes of about this size, so that it is never
// copied whole into the connection's buffer.
constexpr std::size_t kFlushBytes = 256 * 1024;

bool RaisesAlert(std::string_view kind) {
  return kind == "permission_required" || kind == "completed" || kind == "failed" || kind == "cancelled";
}

// Writes one event, all of it within one write deadline.
bool WriteEvent(net::ResponseWriter& w, const Event& event) {
  w.SetWriteTimeout(kEventWriteTimeout);
  std::size_t buffered = 0;
  for (const auto& piece : event.pieces) {
    w.Write(*piece);
    buffered += piece->size();
    if (buffered >= kFlushBytes) {
      if (!w.Flush()) return false;
      buffered = 0;
    }
  }
  return w.Flush();
}

// The beat after `beat` on a steady period; beats already missed are dropped.
std::chrono::steady_clock::time_point NextBeat(std::chrono::steady_clock::time_point beat,
                                               std::chrono::steady_clock::duration period) {
  beat += period;
  const auto now = std::chrono::steady_clock::now();
  return beat > now ? beat : now + period;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && crypto::ConstantTimeEqual(core::AsBytes(a), core::AsBytes(b));
}

void WriteJSON(net::ResponseWriter& w, int status, const OrderedJson& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(core::DumpCompact(body));
  w.Write("\n");
}

}  // namespace

std::string Credential(const net::Request& r) {
  const std::string_view header = r.Header("Authorization");
  if (header.starts_with("Bearer ")) return std::string(header.substr(7));
  return std::string(header);
}

Server::Server(std::shared_ptr<service::Manager> source,
               std::shared_ptr<codexusage::Collector> usage,
               plainlog::Logger logger,
               credentials::Access access,
               credentials::AccessInfo info,
               std::string epoch,
               Clock now)
    : source_(std::move(source)),
      usage_(std::move(usage)),
      logger_(std::move(logger)),
      access_(std::move(access)),
      info_(std::move(info)),
      epoch_(std::move(epoch)),
      now_(std::move(now)),
      encoder_(SnapshotEncoder::Label{access_.ServerID, epoch_, "LOCAL"}) {}

Server::~Server() {
  std::lock_guard lock(mu_);
  for (auto& [id, record] : records_) revokeLocked(*record);
}

void Server::revokeLocked(Record& record) {
  if (record.stream) {
    record.stream->Close();
    record.stream.reset();
  }
  record.revoked = true;
  leases_.erase(record.lease);
  record.status.Online = false;
  record.status.Active = false;
}

std::shared_ptr<Server::Record> Server::leaseLocked(std::string_view credential, core::Time now) {
  const auto it = leases_.find(std::string(credential));
  if (it == leases_.end()) return nullptr;
  auto record = it->second;
  if (record->revoked || now.Sub(record->status.LastSeen) > kLeaseLifetime) return nullptr;
  return record;
}

SnapshotEncoder::Sessions Server::takeSessions(SnapshotEncoder::Use use) {
  return encoder_.Encode(source_->SharedSessions(), use);
}

Server::Steady::duration Server::changeInterval() const {
  const auto by_size = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(static_cast<double>(snapshot_bytes_.load()) / kChangeBytesPerSecond));
  return std::max<Steady::duration>(kChangeInterval, by_size);
}

void Server::publishLocked(EventPtr event, core::Time now, bool snapshot) {
  history_.push_back({sequence_, event, now, snapshot});
  history_bytes_ += event->fresh;
  while (history_.size() > kHistoryEntries || now.Sub(history_.front().at) > kHistoryAge ||
         (historyBytesLocked() > history_budget_ && history_.size() > 1)) {
    history_bytes_ -= history_.front().event->fresh;
    history_.pop_front();
  }
  for (auto& [id, record] : records_) {
    if (!record->stream) continue;
    // Counted before it is offered: the stream's writer may take it off at once.
    const std::size_t queued = record->queued->fetch_add(event->size);
    const bool room = queued == 0 || queued + event->size <= queue_budget_;
    if (room && record->stream->TrySend(event) == core::SendResult::kSent) continue;
    record->queued->fetch_sub(event->size);
    revokeLocked(*record);
  }
}

// What the kept events hold: each brought its fresh bytes, and the oldest also
// holds the runs it shares with events no longer kept. (Every run a kept event
// holds and did not bring was already in the oldest one: a run stays in the
// snapshots from the one that made it until one without it.)
std::size_t Server::historyBytesLocked() const {
  // Alerts share nothing: the oldest snapshot is the one that counts.
  for (const auto& kept : history_) {
    if (!kept.snapshot) continue;
    const Event& e = *kept.event;
    return history_bytes_ + (e.size > e.fresh ? e.size - e.fresh : 0);
  }
  return history_bytes_;
}

bool Server::unobservedLocked() {
  // Until a subscriber has registered in this run nobody can see an envelope or
  // resume from one, so only the numbering goes on: no snapshot is taken and
  // nothing is kept.
  if (!records_.empty()) return false;
  ++sequence_;
  return true;
}

void Server::publishSnapshot() {
  {
    std::lock_guard lock(mu_);
    last_snapshot_ = Steady::now();  // published or only numbered, it counts as one
    if (unobservedLocked()) return;
  }
  const SnapshotEncoder::Sessions sessions = takeSessions();
  const codexusage::Snapshot usage = usage_ ? usage_->Snapshot() : codexusage::Snapshot{};
  std::lock_guard lock(mu_);
  const core::Time now = now_();
  auto event = SnapshotEncoder::Assemble(sessions, epoch_, ++sequence_, usage, now);
  snapshot_bytes_ = event->size;
  publishLocked(std::move(event), now, true);
}

void Server::publishAlert(const service::Change& change) {
  auto alert = std::make_shared<Alert>();
  alert->ID = core::RandomID();
  alert->Provider = change.Provider;
  alert->SessionID = change.SessionID;
  alert->Kind = change.Kind;
  alert->At = change.At;
  std::lock_guard lock(mu_);
  if (unobservedLocked()) return;
  const Envelope envelope{epoch_, ++sequence_, "alert", nullptr, std::move(alert)};
  publishLocked(MakeEvent(FormatEvent(envelope)), now_(), false);
}

void Server::expire() {
  std::lock_guard lock(mu_);
  const core::Time now = now_();
  for (auto& [id, record] : records_) {
    if (!record->revoked && now.Sub(record->status.LastSeen) > kLeaseLifetime) {
      revokeLocked(*record);
      logger_.Info("subscription offline", {{"name", record->status.Name}});
    }
  }
}

Server::HistoryExtent Server::historyExtent() {
  std::lock_guard lock(mu_);
  if (history_.empty()) return {};
  return {history_.size(), historyBytesLocked(), history_.front().sequence, history_.back().sequence};
}

void Server::setHistoryBudget(std::size_t bytes) {
  std::lock_guard lock(mu_);
  history_budget_ = bytes;
}

void Server::setStreamQueueBudget(std::size_t bytes) {
  std::lock_guard lock(mu_);
  queue_budget_ = bytes;
}

void Server::Run(std::stop_token stop) {
  auto sub = source_->Subscribe();
  publishSnapshot();
  // Silent subscribers expire on a steady beat; a snapshot goes out at least a
  // second after the last one, and after changes as kChangeInterval says.
  auto next_expiry = Steady::now() + 1s;
  constexpr auto kNone = Steady::time_point::max();
  auto change_due = kNone;  // when a change waiting for a snapshot gets one
  auto last_snapshot = [this] {
    std::lock_guard lock(mu_);
    return last_snapshot_;
  };
  while (!stop.stop_requested()) {
    const Steady::time_point wake = std::min({next_expiry, last_snapshot() + 1s, change_due});
    auto change = sub.queue->ReceiveFor(stop, std::max(wake - Steady::now(), Steady::duration::zero()));
    if (stop.stop_requested()) break;
    if (change) {
      if (RaisesAlert(change->Kind)) {
        // The alert follows a snapshot that shows it, and neither waits. The
        // changes already queued behind it join: one snapshot, then every
        // alert among them in order, so a burst of alerts costs one snapshot.
        std::vector<service::Change> alerts{std::move(*change)};
        while (auto more = sub.queue->TryReceive()) {
          if (RaisesAlert(more->Kind)) alerts.push_back(std::move(*more));
        }
        publishSnapshot();
        change_due = kNone;
        for (const auto& alert : alerts) publishAlert(alert);
      } else if (change_due == kNone) {
        change_due = std::max(Steady::now(), last_snapshot() + changeInterval());
      }
    } else if (sub.queue->Closed() && sub.queue->Size() == 0) {
      // The manager dropped us for falling behind: start again from a snapshot.
      sub.cancel();
      sub = source_->Subscribe();
      publishSnapshot();
      change_due = kNone;
      continue;
    }
    const auto now = Steady::now();
    if (now >= change_due || now >= last_snapshot() + 1s) {
      publishSnapshot();
      change_due = kNone;
    }
    if (now >= next_expiry) {
      expire();
      next_expiry = NextBeat(next_expiry, 1s);
    }
  }
  sub.cancel();
  std::lock_guard lock(mu_);
  for (auto& [id, record] : records_) revokeLocked(*record);
}

void Server::registerHandler(net::Request& r, net::ResponseWriter& w) {
  if (!SameSecret(Credential(r), access_.Token)) return net::Error(w, 401, "unauthorized");
  auto doc = Decode(r, {"protocol", "node_id", "name", "active", "generation"});
  auto reg = doc ? RegistrationFromJSON(*doc) : Result<Registration>(Fail(doc.error()));
  if (!reg || !IsHex64(reg->NodeID) || !IsHex64(reg->Generation) || reg->Name.size() > 128) {
    return net::Error(w, 400, "invalid registration");
  }
  if (reg->Protocol != kProtocol) return net::Error(w, 426, "unsupported remote protocol; upgrade all nodes");

  Registered answer;
  {
    std::lock_guard lock(mu_);
    const core::Time now = now_();
    const auto existing = records_.find(reg->NodeID);
    if (existing == records_.end() && records_.size() >= kMaxRecords) {
      return net::Error(w, 503, "subscription capacity reached");
    }
    if (existing != records_.end()) {
      Record& old = *existing->second;
      const bool connected = !old.revoked && now.Sub(old.status.LastSeen) < kLeaseLifetime &&
                             (old.stream != nullptr || now.Sub(old.registered) < kFreshRegistration);
      if (connected) return net::Error(w, 409, "subscription instance already connected");
      revokeLocked(old);
    }
    auto record = std::make_shared<Record>();
    record->lease = core::RandomID();
    record->registered = now;
    record->status = ClientStatus{reg->NodeID, reg->Name, false, reg->Active, reg->Generation, now};
    records_[reg->NodeID] = record;
    leases_[record->lease] = record;
    answer = Registered{kProtocol, access_.ServerID, record->lease, epoch_};
  }
  logger_.Info("subscription registered", {{"name", reg->Name}});
  WriteJSON(w, 201, ToJSON(answer));
}

bool Server::Admit(const net::Request& r, net::ResponseWriter& w) {
  if (r.method != "POST") return true;
  bool allowed = true;
  if (r.path == "/v2/subscriptions/register") {
    allowed = SameSecret(Credential(r), access_.Token);
  } else if (r.path == "/v2/subscriptions/report" || r.path == "/v2/subscriptions/unregister") {
    std::lock_guard lock(mu_);
    allowed = leaseLocked(Credential(r), now_()) != nullptr;
  }
  if (!allowed) net::Error(w, 401, "unauthorized");
  return allowed;
}

void Server::streamHandler(net::Request& r, net::ResponseWriter& w) {
  std::shared_ptr<Record> record;
  std::shared_ptr<Queue> queue;
  std::vector<EventPtr> initial;
  bool fresh = false;
  std::uint64_t fresh_sequence = 0;
  {
    std::lock_guard lock(mu_);
    record = leaseLocked(Credential(r), now_());
    if (!record) return net::Error(w, 401, "unauthorized");
    if (record->stream) return net::Error(w, 409, "stream already connected");
    queue = std::make_shared<Queue>(kStreamQueue);
    record->stream = queue;
    record->status.Online = true;

    // Resume from the history when the subscriber names an envelope of this epoch.
    bool resumed = false;
    const std::string_view last = r.Header("Last-Event-ID");
    if (const std::size_t colon = last.find(':'); colon != std::string_view::npos &&
                                                  last.find(':', colon + 1) == std::string_view::npos &&
                                                  last.substr(0, colon) == epoch_ && !history_.empty()) {
      const std::string_view digits = last.substr(colon + 1);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      const std::uint64_t oldest = history_.front().sequence;
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && n <= sequence_ &&
          n + 1 >= oldest) {
        for (const auto& p : history_) {
          if (p.sequence > n) initial.push_back(p.event);
        }
        resumed = true;
      }
    }
    fresh = !resumed;
    fresh_sequence = sequence_;
  }
  // Ending the stream always ends the lease.
  struct End {
    Server& server;
    std::shared_ptr<Record> record;
    std::shared_ptr<Queue> queue;
    ~End() {
      std::lock_guard lock(server.mu_);
      if (record->stream == queue) {
        server.revokeLocked(*record);
        server.logger_.Info("subscription disconnected", {{"name", record->status.Name}});
      }
    }
  } end{*this, record, queue};

  if (fresh) {
    // A snapshot taken now, under the number of the last published envelope.
    const SnapshotEncoder::Sessions sessions = takeSessions(SnapshotEncoder::Use::kStream);
    initial.push_back(SnapshotEncoder::Assemble(
        sessions, epoch_, fresh_sequence, usage_ ? usage_->Snapshot() : codexusage::Snapshot{}, now_()));
  }

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  w.SetWriteTimeout(kEventWriteTimeout);
  if (!w.Flush()) return;
  for (const auto& event : initial) {
    if (!WriteEvent(w, *event)) return;
  }
  // The heartbeat keeps its own steady beat, whatever the envelopes do.
  auto next_heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
  while (!r.stop.stop_requested()) {
    const auto left = next_heartbeat - std::chrono::steady_clock::now();
    auto event = queue->ReceiveFor(r.stop, std::max(left, std::chrono::steady_clock::duration::zero()));
    if (r.stop.stop_requested()) return;
    if (event) {
      // Counted while it waits in the queue, not while it is written: a
      // subscriber busy with one large snapshot has room for the next.
      record->queued->fetch_sub((*event)->size);
      if (queue->Closed()) return;  // revoked meanwhile: nothing more is sent
      if (!WriteEvent(w, **event)) return;
    } else if (queue->Closed()) {
      return;  // revoked elsewhere
    }
    if (std::chrono::steady_clock::now() >= next_heartbeat) {
      w.SetWriteTimeout(kEventWriteTimeout);
      w.Write(": heartbeat\n\n");
      next_heartbeat = NextBeat(next_heartbeat, kHeartbeat);
      if (!w.Flush()) return;
    }
  }
}

void Server::reportHandler(net::Request& r, net::ResponseWriter& w) {
  auto doc = Decode(r, {"active", "generation"});
  auto report = doc ? ReportFromJSON(*doc) : Result<Report>(Fail(doc.error()));
  if (!report || !IsHex64(report->Generation)) return net::Error(w, 400, "invalid report");
  std::lock_guard lock(mu_);
  const core::Time now = now_();
  auto record = leaseLocked(Credential(r), now);
  if (!record) return net::Error(w, 401, "unauthorized");
  record->status.Active = report->Active;
  record->status.Generation = report->Generation;
  record->status.LastSeen = now;
  w.WriteHeader(204);
}

void Server::unregisterHandler(net::Request& r, net::ResponseWriter& w) {
  std::lock_guard lock(mu_);
  auto record = leaseLocked(Credential(r), now_());
  if (!record) return net::Error(w, 401, "unauthorized");
  revokeLocked(*record);
  w.WriteHeader(204);
}

net::Handler Server::Handler() {
  net::Router router;
  router.Handle("POST /v2/subscriptions/register", [this](auto& r, auto& w) { registerHandler(r, w); });
  router.Handle("GET /v2/subscriptions/stream", [this](auto& r, auto& w) { streamHandler(r, w); });
  router.Handle("POST /v2/subscriptions/report", [this](auto& r, auto& w) { reportHandler(r, w); });
  router.Handle("POST /v2/subscriptions/unregister", [this](auto& r, auto& w) { unregisterHandler(r, w); });
  return router.AsHandler();
}

std::vector<ClientStatus> Server::List() {
  std::lock_guard lock(mu_);
  const core::Time now = now_();
  std::vector<ClientStatus> out;
  for (const auto& [id, record] : records_) {  // std::map: ascending node ids
    ClientStatus c = record->status;
    c.Online = record->status.Online && !record->revoked && now.Sub(record->status.LastSeen) <= kLeaseLifetime;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace dv::remote
