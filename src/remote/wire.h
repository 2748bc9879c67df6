// The node protocol's wire records (version 2) and its strict body reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codexusage/usage.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "model/session.h"
#include "net/http.h"

namespace dv::remote {

inline constexpr int kProtocol = 2;

struct Registration {
  std::int64_t Protocol = 0;
  std::string NodeID;  // 64 hexadecimal characters
  std::string Name;    // at most 128 bytes
  bool Active = false;
  std::string Generation;  // 64 hexadecimal characters
};

struct Registered {
  std::int64_t Protocol = kProtocol;
  std::string NodeID;
  std::string Lease;
  std::string Epoch;
};

struct Report {
  bool Active = false;
  std::string Generation;
};

struct WireSession {
  model::Session Session;  // every key of the session, at the same level
  std::uint32_t TaskSeconds = 0;
  core::Time TaskRunningAt;
};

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

struct Envelope {
  std::string Epoch;
  std::uint64_t Sequence = 0;
  std::string Kind;  // "snapshot" or "alert"
  std::shared_ptr<const remote::Snapshot> Snapshot;
  std::shared_ptr<const remote::Alert> Alert;
};

struct ClientStatus {
  std::string NodeID;
  std::string Name;
  bool Online = false;
  bool Active = false;
  std::string Generation;
  core::Time LastSeen;
};

core::OrderedJson ToJSON(const Registration& r);
core::OrderedJson ToJSON(const Registered& r);
core::OrderedJson ToJSON(const Report& r);
core::OrderedJson ToJSON(const WireSession& s);
core::OrderedJson ToJSON(const Alert& a);
core::OrderedJson ToJSON(const Snapshot& s);
core::OrderedJson ToJSON(const Envelope& e);
core::OrderedJson ToJSON(const ClientStatus& c);

Result<Registration> RegistrationFromJSON(const core::Json& v);
Result<Registered> RegisteredFromJSON(const core::Json& v);
Result<Report> ReportFromJSON(const core::Json& v);
Result<WireSession> WireSessionFromJSON(const core::Json& v);
Result<Alert> AlertFromJSON(const core::Json& v);
Result<Snapshot> SnapshotFromJSON(const core::Json& v);
Result<Envelope> EnvelopeFromJSON(const core::Json& v);

// Exactly 64 hexadecimal characters (either case).
bool IsHex64(std::string_view text);

// The strict reader of node-protocol bodies: Content-Type exactly
// "application/json", at most 1 MiB, only the `allowed` keys (at every level
// the caller names), exactly one value. Errors: "application/json required",
// "invalid JSON", "exactly one JSON value required".
Result<core::Json> Decode(const net::Request& r, std::initializer_list<std::string_view> allowed);

}  // namespace dv::remote
