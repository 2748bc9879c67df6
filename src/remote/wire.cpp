#include "remote/wire.h"

#include <algorithm>

namespace dv::remote {
namespace {

using core::Json;
using core::OrderedJson;

Result<void> RequireObject(const Json& v, std::string_view what) {
  if (v.is_object()) return {};
  return Failf("json: cannot read {} into {}", core::detail::TypeName(v.type()), what);
}

}  // namespace

bool IsHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

OrderedJson ToJSON(const Registration& r) {
  OrderedJson j = OrderedJson::object();
  j["protocol"] = r.Protocol;
  j["node_id"] = r.NodeID;
  j["name"] = r.Name;
  j["active"] = r.Active;
  j["generation"] = r.Generation;
  return j;
}

OrderedJson ToJSON(const Registered& r) {
  OrderedJson j = OrderedJson::object();
  j["protocol"] = r.Protocol;
  j["node_id"] = r.NodeID;
  j["lease"] = r.Lease;
  j["epoch"] = r.Epoch;
  return j;
}

OrderedJson ToJSON(const Report& r) {
  OrderedJson j = OrderedJson::object();
  j["active"] = r.Active;
  j["generation"] = r.Generation;
  return j;
}

OrderedJson ToJSON(const WireSession& s) {
  OrderedJson j = model::ToJSON(s.Session);
  j["task_seconds"] = s.TaskSeconds;
  core::PutTime(j, "task_running_at", s.TaskRunningAt);
  return j;
}

OrderedJson ToJSON(const Alert& a) {
  OrderedJson j = OrderedJson::object();
  j["id"] = a.ID;
  j["provider"] = a.Provider;
  j["session_id"] = a.SessionID;
  j["kind"] = a.Kind;
  core::PutTime(j, "at", a.At);
  return j;
}

OrderedJson ToJSON(const Snapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["status"] = model::ToJSON(s.Status);
  OrderedJson sessions = OrderedJson::array();
  for (const auto& w : s.Sessions) sessions.push_back(ToJSON(w));
  j["sessions"] = std::move(sessions);
  j["usage"] = codexusage::ToJSON(s.Usage);
  core::PutTime(j, "at", s.At);
  return j;
}

OrderedJson ToJSON(const Envelope& e) {
  OrderedJson j = OrderedJson::object();
  j["epoch"] = e.Epoch;
  j["sequence"] = e.Sequence;
  j["kind"] = e.Kind;
  if (e.Snapshot) j["snapshot"] = ToJSON(*e.Snapshot);
  if (e.Alert) j["alert"] = ToJSON(*e.Alert);
  return j;
}

OrderedJson ToJSON(const ClientStatus& c) {
  OrderedJson j = OrderedJson::object();
  j["node_id"] = c.NodeID;
  j["name"] = c.Name;
  j["online"] = c.Online;
  j["active"] = c.Active;
  j["generation"] = c.Generation;
  core::PutTime(j, "last_seen", c.LastSeen);
  return j;
}

Result<Registration> RegistrationFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Registration"));
  Registration r;
  DV_TRY(core::ReadInt(v, "protocol", r.Protocol));
  DV_TRY(core::ReadText(v, "node_id", r.NodeID));
  DV_TRY(core::ReadText(v, "name", r.Name));
  DV_TRY(core::ReadBool(v, "active", r.Active));
  DV_TRY(core::ReadText(v, "generation", r.Generation));
  return r;
}

Result<Registered> RegisteredFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Registered"));
  Registered r;
  r.Protocol = 0;
  DV_TRY(core::ReadInt(v, "protocol", r.Protocol));
  DV_TRY(core::ReadText(v, "node_id", r.NodeID));
  DV_TRY(core::ReadText(v, "lease", r.Lease));
  DV_TRY(core::ReadText(v, "epoch", r.Epoch));
  return r;
}

Result<Report> ReportFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Report"));
  Report r;
  DV_TRY(core::ReadBool(v, "active", r.Active));
  DV_TRY(core::ReadText(v, "generation", r.Generation));
  return r;
}

Result<WireSession> WireSessionFromJSON(const Json& v) {
  auto session = model::SessionFromJSON(v);
  if (!session) return Fail(session.error());
  WireSession w;
  w.Session = std::move(*session);
  std::int64_t seconds = 0;
  DV_TRY(core::ReadInt(v, "task_seconds", seconds));
  if (seconds < 0 || seconds > 0xFFFFFFFFll) return Fail("json: task_seconds out of range");
  w.TaskSeconds = static_cast<std::uint32_t>(seconds);
  DV_TRY(core::ReadTime(v, "task_running_at", w.TaskRunningAt));
  return w;
}

Result<Alert> AlertFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Alert"));
  Alert a;
  DV_TRY(core::ReadText(v, "id", a.ID));
  DV_TRY(core::ReadText(v, "provider", a.Provider));
  DV_TRY(core::ReadText(v, "session_id", a.SessionID));
  DV_TRY(core::ReadText(v, "kind", a.Kind));
  DV_TRY(core::ReadTime(v, "at", a.At));
  return a;
}

Result<Snapshot> SnapshotFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Snapshot"));
  Snapshot s;
  if (const Json* status = core::Member(v, "status")) {
    auto parsed = model::StatusFromJSON(*status);
    if (!parsed) return Fail(parsed.error().Wrap("json: field \"status\""));
    s.Status = std::move(*parsed);
  }
  if (const Json* sessions = core::Member(v, "sessions")) {
    if (!sessions->is_array()) return Fail("json: sessions is not a list");
    for (const auto& item : *sessions) {
      auto w = WireSessionFromJSON(item);
      if (!w) return Fail(w.error().Wrap("json: field \"sessions\""));
      s.Sessions.push_back(std::move(*w));
    }
  }
  if (const Json* usage = core::Member(v, "usage")) {
    auto parsed = codexusage::SnapshotFromJSON(*usage);
    if (!parsed) return Fail(parsed.error().Wrap("json: field \"usage\""));
    s.Usage = std::move(*parsed);
  }
  DV_TRY(core::ReadTime(v, "at", s.At));
  return s;
}

Result<Envelope> EnvelopeFromJSON(const Json& v) {
  DV_TRY(RequireObject(v, "Envelope"));
  Envelope e;
  DV_TRY(core::ReadText(v, "epoch", e.Epoch));
  if (const Json* seq = core::Member(v, "sequence")) {
    if (!seq->is_number_unsigned() && !(seq->is_number_integer() && seq->get<std::int64_t>() >= 0)) {
      return Fail("json: sequence is not an unsigned integer");
    }
    e.Sequence = seq->get<std::uint64_t>();
  }
  DV_TRY(core::ReadText(v, "kind", e.Kind));
  if (const Json* snapshot = core::Member(v, "snapshot")) {
    auto s = SnapshotFromJSON(*snapshot);
    if (!s) return Fail(s.error());
    e.Snapshot = std::make_shared<const Snapshot>(std::move(*s));
  }
  if (const Json* alert = core::Member(v, "alert")) {
    auto a = AlertFromJSON(*alert);
    if (!a) return Fail(a.error());
    e.Alert = std::make_shared<const Alert>(std::move(*a));
  }
  return e;
}

Result<Json> Decode(const net::Request& r, std::initializer_list<std::string_view> allowed) {
  if (r.Header("Content-Type") != "application/json") return Fail("application/json required");
  if (r.body_too_large) return Fail("invalid JSON");
  bool trailing = false;
  auto doc = core::ParseFirstJSON(r.body, &trailing);
  if (!doc) return Fail("invalid JSON");
  if (doc->is_object()) {
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return Fail("invalid JSON");
    }
  }
  if (trailing) return Fail("exactly one JSON value required");
  return doc;
}

}  // namespace dv::remote
