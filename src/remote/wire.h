// The node protocol's wire records (version 2) and its strict body reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codexusage/usage.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"
#include "model/session.h"
#include "net/http.h"

namespace dv::remote {

// A registration whose protocol differs from this value is answered 426 by the register handler,
// so every node must run the same version.
inline constexpr int kProtocol = 2;

// A register body: the handler answers 400 unless NodeID and Generation pass IsHex64 and Name is
// at most 128 bytes.
struct Registration {
  std::int64_t Protocol = 0;
  std::string NodeID;  // 64 hexadecimal characters
  std::string Name;    // at most 128 bytes
  bool Active = false;
  std::string Generation;  // 64 hexadecimal characters
};

// The register answer: NodeID carries the server's own ID, not the subscriber's; Lease is the
// credential for stream, report and unregister; Epoch is the part before the colon in a
// Last-Event-ID that the stream can resume from.
struct Registered {
  std::int64_t Protocol = kProtocol;
  std::string NodeID;
  std::string Lease;
  std::string Epoch;
};

// Each accepted report sets LastSeen to now, which is what keeps a lease from expiring after 30
// seconds of silence.
struct Report {
  bool Active = false;
  std::string Generation;
};

struct WireSession {
  model::Session Session;  // every key of the session, at the same level
  std::uint32_t TaskSeconds = 0;
  core::Time TaskRunningAt;
};

// Built from one service change of kind permission_required, completed, failed or cancelled; ID is
// a new random ID for each published alert.
struct Alert {
  std::string ID;
  std::string Provider;
  std::string SessionID;
  std::string Kind;
  core::Time At;
};

struct Snapshot {
  model::Status Status;
  std::vector<WireSession> Sessions;
  codexusage::Snapshot Usage;
  core::Time At;
};

// Snapshots and alerts share one Sequence counter; an alert envelope sets only Alert, and the
// snapshot sent first on a fresh stream reuses the last published number.
struct Envelope {
  std::string Epoch;
  std::uint64_t Sequence = 0;
  std::string Kind;  // "snapshot" or "alert"
  std::shared_ptr<const remote::Snapshot> Snapshot;
  std::shared_ptr<const remote::Alert> Alert;
};

// What List returns for one subscriber; there Online also requires an unrevoked lease whose
// LastSeen is at most 30 seconds old.
struct ClientStatus {
  std::string NodeID;
  std::string Name;
  bool Online = false;
  bool Active = false;
  std::string Generation;
  // Set at registration and by each accepted report.
  core::Time LastSeen;
};

// JSON forms.

constexpr auto RecordOf(std::type_identity<Registration>) {
  using R = Registration;
  // These keys must match the allowed list the register handler gives Decode; a key added here but
  // not there is rejected as invalid JSON.
  return core::Describe("Registration",
                        core::Field{"protocol", &R::Protocol},
                        core::Field{"node_id", &R::NodeID},
                        core::Field{"name", &R::Name},
                        core::Field{"active", &R::Active},
                        core::Field{"generation", &R::Generation});
}

constexpr auto RecordOf(std::type_identity<Registered>) {
  using R = Registered;
  return core::Describe("Registered",
                        core::Field{"protocol", &R::Protocol},
                        core::Field{"node_id", &R::NodeID},
                        core::Field{"lease", &R::Lease},
                        core::Field{"epoch", &R::Epoch});
}

// As with Registration, the report handler's allowed list must name both keys.
constexpr auto RecordOf(std::type_identity<Report>) {
  return core::Describe(
      "Report", core::Field{"active", &Report::Active}, core::Field{"generation", &Report::Generation});
}

// Every key of the session, then the task clock.
constexpr auto RecordOf(std::type_identity<WireSession>) {
  using R = WireSession;
  return core::Describe("Session",
                        core::Flatten{&R::Session},
                        core::Field{"task_seconds", &R::TaskSeconds},
                        core::Field{"task_running_at", &R::TaskRunningAt});
}

constexpr auto RecordOf(std::type_identity<Alert>) {
  using R = Alert;
  return core::Describe("Alert",
                        core::Field{"id", &R::ID},
                        core::Field{"provider", &R::Provider},
                        core::Field{"session_id", &R::SessionID},
                        core::Field{"kind", &R::Kind},
                        core::Field{"at", &R::At});
}

constexpr auto RecordOf(std::type_identity<Snapshot>) {
  using R = Snapshot;
  return core::Describe("Snapshot",
                        core::Field{"status", &R::Status},
                        core::Field{"sessions", &R::Sessions},
                        core::Field{"usage", &R::Usage},
                        core::Field{"at", &R::At});
}

constexpr auto RecordOf(std::type_identity<Envelope>) {
  using R = Envelope;
  // The snapshot and alert fields carry kEmpty, unlike the epoch, sequence and kind fields.
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Envelope",
                        core::Field{"epoch", &R::Epoch},
                        core::Field{"sequence", &R::Sequence},
                        core::Field{"kind", &R::Kind},
                        core::Field{"snapshot", &R::Snapshot, kEmpty},
                        core::Field{"alert", &R::Alert, kEmpty});
}

constexpr auto RecordOf(std::type_identity<ClientStatus>) {
  using R = ClientStatus;
  return core::Describe("ClientStatus",
                        core::Field{"node_id", &R::NodeID},
                        core::Field{"name", &R::Name},
                        core::Field{"online", &R::Online},
                        core::Field{"active", &R::Active},
                        core::Field{"generation", &R::Generation},
                        core::Field{"last_seen", &R::LastSeen});
}

using core::ToJSON;

inline Result<Registration> RegistrationFromJSON(const core::Json& v) { return core::ReadRecord<Registration>(v); }
// A missing protocol reads as 0, never as this node's own.
Result<Registered> RegisteredFromJSON(const core::Json& v);
inline Result<Report> ReportFromJSON(const core::Json& v) { return core::ReadRecord<Report>(v); }
inline Result<WireSession> WireSessionFromJSON(const core::Json& v) { return core::ReadRecord<WireSession>(v); }
inline Result<Alert> AlertFromJSON(const core::Json& v) { return core::ReadRecord<Alert>(v); }
inline Result<Snapshot> SnapshotFromJSON(const core::Json& v) { return core::ReadRecord<Snapshot>(v); }
inline Result<Envelope> EnvelopeFromJSON(const core::Json& v) { return core::ReadRecord<Envelope>(v); }

// Exactly 64 hexadecimal characters (either case).
bool IsHex64(std::string_view text);

// The strict reader of node-protocol bodies: Content-Type exactly
// "application/json", at most 1 MiB, only the `allowed` keys (at every level
// the caller names), exactly one value. Errors: "application/json required",
// "invalid JSON", "exactly one JSON value required".
Result<core::Json> Decode(const net::Request& r, std::initializer_list<std::string_view> allowed);

}  // namespace dv::remote
