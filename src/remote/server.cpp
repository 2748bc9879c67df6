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

std::string Server::FormatEvent(const Envelope& e, std::size_t reserve) {
  std::string text;
  text.reserve(reserve);
  text.append("id: ").append(e.Epoch).append(":").append(std::to_string(e.Sequence));
  text.append("\nevent: ").append(e.Kind).append("\ndata: ");
  core::JsonWriter data(text);
  core::WriteJSON(data, e);
  text.append("\n\n");
  return text;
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
      now_(std::move(now)) {}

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

Snapshot Server::takeSnapshot() {
  Snapshot s;
  s.Status = source_->Snapshot();
  for (auto& session : s.Status.Sessions) {
    session.SourceID = access_.ServerID;
    session.SourceEpoch = epoch_;
    session.HostLabel = "LOCAL";
    s.Sessions.push_back(WireSession{session, session.TaskSeconds, session.TaskRunningAt});
  }
  if (usage_) s.Usage = usage_->Snapshot();
  s.At = now_();
  return s;
}

void Server::publishLocked(std::shared_ptr<const Envelope> envelope, core::Time now) {
  auto event =
      std::make_shared<const std::string>(FormatEvent(*envelope, envelope->Snapshot ? snapshot_bytes_ * 9 / 8 : 0));
  if (envelope->Snapshot) snapshot_bytes_ = event->size();
  history_.push_back({envelope->Sequence, event, now});
  history_bytes_ += event->size();
  while (history_.size() > kHistoryEntries || now.Sub(history_.front().at) > kHistoryAge ||
         (history_bytes_ > history_budget_ && history_.size() > 1)) {
    history_bytes_ -= history_.front().event->size();
    history_.pop_front();
  }
  for (auto& [id, record] : records_) {
    if (record->stream && record->stream->TrySend(event) != core::SendResult::kSent) revokeLocked(*record);
  }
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
    if (unobservedLocked()) return;
  }
  auto snapshot = std::make_shared<const Snapshot>(takeSnapshot());
  std::lock_guard lock(mu_);
  auto envelope = std::make_shared<Envelope>();
  envelope->Epoch = epoch_;
  envelope->Sequence = ++sequence_;
  envelope->Kind = "snapshot";
  envelope->Snapshot = std::move(snapshot);
  publishLocked(std::move(envelope), now_());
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
  auto envelope = std::make_shared<Envelope>();
  envelope->Epoch = epoch_;
  envelope->Sequence = ++sequence_;
  envelope->Kind = "alert";
  envelope->Alert = std::move(alert);
  publishLocked(std::move(envelope), now_());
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
  return {history_.size(), history_bytes_, history_.front().sequence, history_.back().sequence};
}

void Server::setHistoryBudget(std::size_t bytes) {
  std::lock_guard lock(mu_);
  history_budget_ = bytes;
}

void Server::Run(std::stop_token stop) {
  auto sub = source_->Subscribe();
  publishSnapshot();
  auto next_tick = std::chrono::steady_clock::now() + 1s;
  while (!stop.stop_requested()) {
    const auto left = next_tick - std::chrono::steady_clock::now();
    auto change = sub.queue->ReceiveFor(stop, std::max(left, std::chrono::steady_clock::duration::zero()));
    if (stop.stop_requested()) break;
    if (change) {
      publishSnapshot();
      const std::string& kind = change->Kind;
      if (kind == "permission_required" || kind == "completed" || kind == "failed" || kind == "cancelled") {
        publishAlert(*change);
      }
      // A steady flow of changes must not hold back the tick (and the expiry of
      // silent subscribers with it).
      if (std::chrono::steady_clock::now() < next_tick) continue;
    }
    if (!change && sub.queue->Closed() && sub.queue->Size() == 0) {
      // The manager dropped us for falling behind: start again from a snapshot.
      sub.cancel();
      sub = source_->Subscribe();
      publishSnapshot();
      continue;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      publishSnapshot();
      expire();
      next_tick = NextBeat(next_tick, 1s);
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
  std::vector<std::shared_ptr<const std::string>> initial;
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
    Envelope e;
    e.Epoch = epoch_;
    e.Sequence = fresh_sequence;
    e.Kind = "snapshot";
    e.Snapshot = std::make_shared<const Snapshot>(takeSnapshot());
    initial.push_back(std::make_shared<const std::string>(FormatEvent(e)));
  }

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  w.SetWriteTimeout(kEventWriteTimeout);
  if (!w.Flush()) return;
  for (const auto& event : initial) {
    w.SetWriteTimeout(kEventWriteTimeout);
    w.Write(*event);
    if (!w.Flush()) return;
  }
  // The heartbeat keeps its own steady beat, whatever the envelopes do.
  auto next_heartbeat = std::chrono::steady_clock::now() + kHeartbeat;
  while (!r.stop.stop_requested()) {
    const auto left = next_heartbeat - std::chrono::steady_clock::now();
    auto event = queue->ReceiveFor(r.stop, std::max(left, std::chrono::steady_clock::duration::zero()));
    if (r.stop.stop_requested()) return;
    w.SetWriteTimeout(kEventWriteTimeout);
    if (event) {
      w.Write(**event);
    } else if (queue->Closed()) {
      return;  // revoked elsewhere
    }
    if (std::chrono::steady_clock::now() >= next_heartbeat) {
      w.Write(": heartbeat\n\n");
      next_heartbeat = NextBeat(next_heartbeat, kHeartbeat);
    }
    if (!w.Flush()) return;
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
