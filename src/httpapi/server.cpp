/*
 * Builds the panel's HTTP handler: a router whose endpoints are bound to one shared Server,
 * wrapped in middleware that sets protective headers and demands a session cookie except on a few
 * public paths. Reads come from the sources manager when present, otherwise from the local service
 * manager. Writes pass requireWrite (login, then same-origin Origin), and configuration changes
 * hold source_writes across a read-modify-Update of the node config. The hook routes are added
 * both here and to the separate local hook listener, and accept only loopback callers without
 * browser headers. Device, peripheral and update routes come from sibling registrars that share
 * the Server's guard, mutexes and restart flag.
 */
#include "httpapi/server.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "adapter/adapter.h"
#include "core/random.h"
#include "httpapi/devices.h"
#include "httpapi/embedded.h"
#include "httpapi/peripherals.h"
#include "httpapi/updates.h"
#include "net/address.h"
#include "net/client.h"
#include "net/router.h"
#include "platform/host.h"
#include "platform/lookpath.h"
#include "update/controller.h"

namespace dv::httpapi {
namespace {

// The default cap. BodyLimit raises it by path: 1 << 20 is 1,048,576 bytes for hook events and
// source edits, and context reports get 4096.
constexpr std::size_t kPanelBodyLimit = 1024;
constexpr std::size_t kEventBodyLimit = 1 << 20;
constexpr std::size_t kContextBodyLimit = 4096;
constexpr std::size_t kNodeBodyLimit = 1 << 20;

// A route registered for GET also answers HEAD; both only read.
bool Reading(const net::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The host part of a Host header: port and IPv6 brackets removed. A value that
// is not "host", "host:port", "[v6]" or "[v6]:port" stays whole (and so is
// never a loopback address).
std::string HostName(std::string_view host) {
  // Host and host:port forms are split here. A bare "[v6]" has no port, so it falls through and
  // loses only its brackets: "[::1]" gives "::1", and "localhost:8080" gives "localhost".
  if (auto split = SplitHostPort(host)) return split->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Declared ahead so the member-function pointer type Method can name Server before its body.
struct Server;
using Method = void (Server::*)(net::Request&, net::ResponseWriter&);

// One Server is made per panel handler and kept alive by the returned handler's shared_ptr. Bound
// routes, guard lambdas and the sibling registrars all hold raw references into it.
struct Server {
  PanelOptions opt;
  // A random value per Server. Web access and restart replies carry it, so it differs between two
  // processes.
  std::string instance_id = core::RandomID();
  // This mutex serializes each read-modify-Update of the node config: session settings, sources,
  // web access and, through DeviceEndpoints, the device routes.
  std::mutex source_writes;
  // This mutex guards restart_pending, here and in the update routes, which receive pointers to
  // both.
  std::mutex lifecycle_writes;
  // Set once a restart has been accepted and never cleared here, so any later restart request gets
  // 409.
  bool restart_pending = false;
  // Size of the last session list written, to size the next one.
  std::atomic<std::size_t> status_bytes{0};

  // Captures a raw this. That is valid because the final handler owns the Server.
  net::Handler Bind(Method m) {
    return [this, m](net::Request& r, net::ResponseWriter& w) { (this->*m)(r, w); };
  }

  // Writes its own error response, so callers simply return on false. Login is checked first, so a
  // cross-origin request without a session gets 401, not 403.
  bool requireWrite(net::ResponseWriter& w, const net::Request& r) {
    if (!opt.access->authenticated(r.Cookie(kSessionCookie))) {
      net::Error(w, 401, "login required");
      return false;
    }
    if (!SameOrigin(r)) {
      net::Error(w, 403, "same-origin request required");
      return false;
    }
    return true;
  }

  // Endpoints.
  void index(net::Request& r, net::ResponseWriter& w);
  void images(net::Request& r, net::ResponseWriter& w);
  void health(net::Request& r, net::ResponseWriter& w);
  void authStatus(net::Request& r, net::ResponseWriter& w);
  void authAction(net::Request& r, net::ResponseWriter& w);
  void status(net::Request& r, net::ResponseWriter& w);
  void sessions(net::Request& r, net::ResponseWriter& w);
  void deleteEndedSession(net::Request& r, net::ResponseWriter& w);
  void clearEndedSessions(net::Request& r, net::ResponseWriter& w);
  void codexUsage(net::Request& r, net::ResponseWriter& w);
  void runtime(net::Request& r, net::ResponseWriter& w);
  void clients(net::Request& r, net::ResponseWriter& w);
  void settings(net::Request& r, net::ResponseWriter& w);
  void sourceList(net::Request& r, net::ResponseWriter& w);
  void sourceAction(net::Request& r, net::ResponseWriter& w);
  void exportAccess(net::Request& r, net::ResponseWriter& w);
  void webAccess(net::Request& r, net::ResponseWriter& w);
  void restartService(net::Request& r, net::ResponseWriter& w);

  // Prefers the sources manager, then the local manager, and falls back to an empty status, so
  // read routes never fail for lack of a backend.
  model::Status statusSource() const {
    if (opt.sources) return opt.sources->Snapshot();
    if (opt.manager) return opt.manager->Snapshot();
    return model::MakeStatus({});
  }
  core::OrderedJson sessionSettings() const;
  core::OrderedJson webAccessView(const std::string& listen) const;
};

// The first JSON value of a hook body; what follows it is not examined.
bool DecodeFirstValue(const net::Request& r, core::Json& doc) {
  // An oversized body was cut off, so it is refused outright rather than parsed partially.
  if (r.body_too_large) return false;
  auto parsed = core::ParseFirstJSON(r.body);
  if (!parsed) return false;
  doc = std::move(*parsed);
  return true;
}

// Hook ingest and context usage, shared by both listeners.
void Events(service::Manager& manager, const plainlog::Logger& logger, net::Request& r, net::ResponseWriter& w) {
  if (r.method != "POST") return net::Error(w, 405, "method not allowed");
  core::Json doc;
  if (!DecodeFirstValue(r, doc)) return net::Error(w, 400, "invalid JSON");
  // null decodes to an empty event, which the manager refuses with its own words.
  auto ev = doc.is_null() ? Result<model::AgentEvent>(model::AgentEvent{}) : model::AgentEventFromJSON(doc);
  if (!ev) return net::Error(w, 400, "invalid JSON");
  // Copied before Apply takes the event by move, because the debug log after it still needs them.
  const std::string provider = ev->Provider, hook = ev->SourceHook, session_id = ev->SessionID, event = ev->Event;
  // The payload is copied only at debug level. Otherwise an empty value is carried and never
  // logged.
  const core::Json payload = logger.Enabled(plainlog::kDebug) ? ev->Payload : core::Json();
  // The manager validates the event. Its refusal message goes back verbatim as 400, and nothing is
  // logged for a refused event.
  auto session = manager.Apply(std::move(*ev));
  if (!session) return net::Error(w, 400, session.error().message());
  if (logger.Enabled(plainlog::kDebug)) {
    logger.Debug("hook received",
                 {{"provider", provider},
                  {"hook", hook},
                  {"session_id", session_id},
                  {"event", event},
                  {"payload", core::DumpCompact(payload)}});
  }
  WriteJSON(w, 202, model::ToJSON(*session));
}

void ContextUsage(service::Manager& manager, net::Request& r, net::ResponseWriter& w) {
  if (r.method != "POST") return net::Error(w, 405, "method not allowed");
  core::Json doc;
  if (!DecodeFirstValue(r, doc)) return net::Error(w, 400, "invalid JSON");
  // `null` reads as an empty request, which names no session.
  model::ContextReport report;
  // Decodes the known fields of the report into report. NullIs::kEmpty makes a null document
  // decode to empty fields instead of failing.
  if (!core::ReadFields(doc, report, core::NullIs::kEmpty)) return net::Error(w, 400, "invalid JSON");
  if (report.Usage) report.Usage->UpdatedAt = core::Time::Now();  // the sender's clock is never trusted
  // An unknown session and rejected usage both collapse to this one 400. The manager decides which
  // reports it takes.
  if (!manager.UpdateContext(report.Provider, report.SessionID, report.Usage)) {
    return net::Error(w, 400, "unknown session or invalid context usage");
  }
  w.WriteHeader(204);
}

// The hook routes of both listeners refuse anything a browser could send.
bool PanelHookAllowed(const net::Request& r) {
  return LocalConnection(r) && r.Header("Origin").empty() && r.Header("Sec-Fetch-Site").empty();
}

// The hook command's two routes, on the panel and on the hook listener alike:
// the hook command only, never a browser nor a page that rebound a name to
// loopback.
void AddHookRoutes(net::Router& router, std::shared_ptr<service::Manager> manager, plainlog::Logger logger) {
  // No method prefix, so every method reaches the handler, and Events returns 405 for anything but
  // POST. The body cap is registered with the route.
  router.Handle(
      "/v1/events",
      [manager, logger](net::Request& r, net::ResponseWriter& w) {
        if (!PanelHookAllowed(r)) return net::Error(w, 403, "local hook client required");
        Events(*manager, logger, r, w);
      },
      kEventBodyLimit);
  router.Handle(
      "/v1/context-usage",
      [manager](net::Request& r, net::ResponseWriter& w) {
        if (!PanelHookAllowed(r)) return net::Error(w, 403, "local hook client required");
        ContextUsage(*manager, r, w);
      },
      kContextBodyLimit);
}

// These paths skip the middleware's session check. The hook paths are listed because they guard
// themselves through PanelHookAllowed. "/v1/authx" is not public, but "/v1/auth/login" is.
bool PublicPath(std::string_view path) {
  return path == "/" || path.starts_with("/images/") || path == "/healthz" || path == "/v1/auth" ||
         path.starts_with("/v1/auth/") || path == "/v1/events" || path == "/v1/context-usage";
}

}  // namespace

// Guards.

bool LocalConnection(const net::Request& r) {
  if (!net::IsLoopbackIP(r.peer_address)) return false;
  const std::string host = HostName(r.Header("Host"));
  return host == "localhost" || net::IsLoopbackIP(host);
}

// Needs a local connection plus an http Origin whose host and port equal the Host header, compared
// case-insensitively. An https Origin never passes.
bool LocalDeviceWrite(const net::Request& r) {
  if (!LocalConnection(r)) return false;
  auto origin = net::ParseURL(r.Header("Origin"));
  if (!origin || origin->scheme != "http") return false;
  return net::EqualFold(net::HostHeader(origin->host, origin->port), r.Header("Host"));
}

// A missing Origin fails. The Origin's scheme must match the connection (https when TLS is in
// use).
bool SameOrigin(const net::Request& r) {
  const std::string_view text = r.Header("Origin");
  if (text.empty()) return false;
  auto origin = net::ParseURL(text);
  if (!origin || origin->scheme != (r.tls ? "https" : "http")) return false;
  if (origin->has_user || !origin->path.empty() || !origin->query.empty() || !origin->fragment.empty() ||
      text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos) {
    return false;
  }
  return net::EqualFold(net::HostHeader(origin->host, origin->port), r.Header("Host"));
}

// Always labels the body application/json and appends a newline. Callers pass text that is already
// serialized.
void WriteText(net::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  text.push_back('\n');
  w.Write(text);
}

void WriteJSON(net::ResponseWriter& w, int status, const core::OrderedJson& value) {
  WriteText(w, status, core::DumpCompact(value));
}

// Check order matters for the reply. Content type comes first, and a prefix match admits
// "application/json; charset=utf-8". Next come the size limit, parse, unknown keys, and value
// type. Trailing data is checked last, so an unknown key wins over trailing bytes. Only an object
// or null passes. Null is returned for callers to judge, and an empty allowed list admits only {}
// or null.
bool DecodeDeviceJSON(net::ResponseWriter& w,
                      const net::Request& r,
                      std::initializer_list<std::string_view> allowed,
                      core::Json& out) {
  if (!r.Header("Content-Type").starts_with("application/json")) {
    net::Error(w, 400, "application/json required");
    return false;
  }
  if (r.body_too_large) {
    net::Error(w, 400, "invalid JSON");
    return false;
  }
  bool trailing = false;
  auto parsed = core::ParseFirstJSON(r.body, &trailing);
  if (!parsed) {
    net::Error(w, 400, "invalid JSON");
    return false;
  }
  out = std::move(*parsed);
  if (out.is_object()) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
        net::Error(w, 400, "invalid JSON");
        return false;
      }
    }
  } else if (!out.is_null()) {
    net::Error(w, 400, "invalid JSON");
    return false;
  }
  if (trailing) {
    net::Error(w, 400, "exactly one JSON value required");
    return false;
  }
  return true;
}

// Chooses by path alone; the method is ignored. "/v1/sources/abc" gets the node limit, and
// unmatched paths get kPanelBodyLimit.
std::size_t BodyLimit(std::string_view, std::string_view path) {
  if (path == "/v1/events") return kEventBodyLimit;
  if (path == "/v1/sources" || path.starts_with("/v1/sources/")) return kNodeBodyLimit;
  if (path == "/v1/context-usage") return kContextBodyLimit;
  // "/v1/devices/7/upgrade" is a firmware upload and gets kMaxFirmwareImage.
  // "/v1/devices/7/update/upgrade" falls through to the 1024-byte default.
  if (path.starts_with("/v1/devices/") && path.ends_with("/upgrade") && !path.ends_with("/update/upgrade")) {
    return device::kMaxFirmwareImage;  // a firmware upload, held whole
  }
  return kPanelBodyLimit;
}

// Endpoints.

void Server::index(net::Request& r, net::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    return net::Error(w, 405, "method not allowed");
  }
  // Looked up once per process, on the first call. A missing page then answers 404 on every call.
  static const std::optional<std::string_view> page = Embedded("index.html");
  if (!page) return net::Error(w, 404, "404 page not found");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*page);
}

void Server::images(net::Request& r, net::ResponseWriter& w) {
  // The name after "/images/". An empty name or any "..", even inside "a..b.svg", is 404 without a
  // lookup.
  const std::string_view name = std::string_view(r.path).substr(std::string_view("/images/").size());
  const auto file = name.empty() || name.find("..") != std::string_view::npos ? std::nullopt
                                                                              : Embedded("images/" + std::string(name));
  if (!file) return net::Error(w, 404, "404 page not found");
  // Only .svg gets an image type. Everything else is served as octet-stream.
  w.Header().Set("Content-Type", name.ends_with(".svg") ? "image/svg+xml" : "application/octet-stream");
  w.Write(*file);
}

void Server::health(net::Request&, net::ResponseWriter& w) {
  core::OrderedJson j = core::OrderedJson::object();
  j["status"] = "ok";
  j["version"] = kVersion;
  WriteJSON(w, 200, j);
}

void Server::authStatus(net::Request& r, net::ResponseWriter& w) {
  core::OrderedJson j = core::OrderedJson::object();
  j["password_set"] = opt.access->HasPassword();
  j["authenticated"] = opt.access->authenticated(r.Cookie(kSessionCookie));
  // Reports only whether this connection is local. It says nothing about whether a password
  // already exists.
  j["can_setup"] = LocalConnection(r);
  WriteJSON(w, 200, j);
}

void Server::authAction(net::Request& r, net::ResponseWriter& w) {
  // Checked before the action name, so a cross-origin request for an unknown action gets 403, not
  // 404.
  if (!SameOrigin(r)) return net::Error(w, 403, "same-origin request required");
  const std::string action(r.Param("action"));
  if (action != "setup" && action != "login" && action != "logout" && action != "password") {
    return net::Error(w, 404, "404 page not found");
  }
  // Setup needs a local connection, password and logout need a session too, and login relies on
  // the same-origin check alone.
  if (action == "setup" && !LocalConnection(r)) return net::Error(w, 403, "set the first password from localhost");
  if ((action == "password" || action == "logout") && !requireWrite(w, r)) return;
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"password", "current_password"}, body)) return;
  if (body.is_null()) return net::Error(w, 400, "JSON object required");
  std::string password, current;
  std::optional<std::string> given, given_current;
  if (!core::ReadText(body, "password", password) || !core::ReadText(body, "current_password", current)) {
    return net::Error(w, 400, "invalid JSON");
  }
  // contains tells an absent key from an empty string, so Act receives nullopt for a missing
  // password and "" for an empty one.
  if (body.contains("password")) given = password;
  if (body.contains("current_password")) given_current = current;

  const AuthOutcome out = opt.access->Act(action, given, given_current, r.Cookie(kSessionCookie));
  // Set before the status check, so Retry-After also accompanies an error reply.
  if (out.retry_after) w.Header().Set("Retry-After", "3");
  if (out.status != 200) return net::Error(w, out.status, out.message);
  // Add rather than Set, so a reply can carry both a new session cookie and a logout cookie.
  if (out.token) w.Header().Add("Set-Cookie", SessionCookie(*out.token, r.tls));
  if (out.clear_cookie) w.Header().Add("Set-Cookie", LogoutCookie(r.tls));
  core::OrderedJson j = core::OrderedJson::object();
  j["authenticated"] = out.authenticated;
  WriteJSON(w, 200, j);
}

void Server::status(net::Request& r, net::ResponseWriter& w) {
  if (r.method != "GET") return net::Error(w, 405, "method not allowed");
  // Reserves the last reply's size plus an eighth as a hint: 8000 bytes gives 9000. Relaxed
  // ordering is enough, because a race only misjudges the reservation.
  std::string text = core::ToJSONText(statusSource(), status_bytes.load(std::memory_order_relaxed) * 9 / 8);
  status_bytes.store(text.size(), std::memory_order_relaxed);
  WriteText(w, 200, std::move(text));
}

void Server::sessions(net::Request& r, net::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") return net::Error(w, 405, "method not allowed");
  std::string text;
  // Reuses the hint that status alone records. The full status is at least the session list, so
  // this tends to over-reserve.
  text.reserve(status_bytes.load(std::memory_order_relaxed) * 9 / 8);
  core::JsonWriter list(text);
  list.BeginArray();
  for (const auto& s : statusSource().Sessions) core::WriteJSON(list, s);
  list.EndArray();
  WriteText(w, 200, std::move(text));
}

void Server::deleteEndedSession(net::Request& r, net::ResponseWriter& w) {
  if (!requireWrite(w, r)) return;
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"source_id", "source_epoch", "provider", "session_id"}, body)) return;
  // A null body becomes an empty reference, which then fails the provider/session_id check with
  // 400.
  auto ref = body.is_null() ? Result<model::SessionRef>(model::SessionRef{}) : model::SessionRefFromJSON(body);
  if (!ref) return net::Error(w, 400, "invalid JSON");
  if (ref->Provider.empty() || ref->SessionID.empty()) return net::Error(w, 400, "provider and session_id required");
  // Input is validated before availability, so bad input gets 400 even with no backend.
  if (!opt.sources && !opt.manager) return net::Error(w, 503, "session history unavailable");
  auto result = opt.sources ? opt.sources->DeleteEnded(*ref) : opt.manager->DeleteEnded(*ref);
  if (!result) {
    // Not-found maps to 404 and not-ended to 409. Other errors become a generic 500 without their
    // message.
    if (result.error().Is(service::kSessionNotFound)) return net::Error(w, 404, result.error().message());
    if (result.error().Is(service::kSessionNotEnded)) return net::Error(w, 409, result.error().message());
    return net::Error(w, 500, "could not delete ended session");
  }
  w.WriteHeader(204);
}

void Server::clearEndedSessions(net::Request& r, net::ResponseWriter& w) {
  if (!requireWrite(w, r)) return;
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"source_id", "source_epoch"}, body)) return;
  std::string source_id, source_epoch;
  if (!core::ReadText(body, "source_id", source_id) || !core::ReadText(body, "source_epoch", source_epoch)) {
    return net::Error(w, 400, "invalid JSON");
  }
  // A null body, or an epoch without a source ID, names no scope. {} passes, with both values
  // empty.
  if (body.is_null() || (source_id.empty() && !source_epoch.empty())) {
    return net::Error(w, 400, "session history scope required");
  }
  if (!opt.sources && !opt.manager) return net::Error(w, 503, "session history unavailable");
  core::OrderedJson j = core::OrderedJson::object();
  j["deleted"] =
      opt.sources ? opt.sources->ClearEnded(source_id, source_epoch) : opt.manager->ClearEnded(source_id, source_epoch);
  WriteJSON(w, 200, j);
}

void Server::codexUsage(net::Request& r, net::ResponseWriter& w) {
  if (r.method != "GET") return net::Error(w, 405, "method not allowed");
  // With sources, the aggregated usage is returned plus one entry per usage source. Otherwise the
  // local usage is used, or an empty snapshot when there is none.
  if (opt.sources) {
    core::OrderedJson j = codexusage::ToJSON(opt.sources->Usage());
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& u : opt.sources->UsageSources()) list.push_back(sources::ToJSON(u));
    j["sources"] = std::move(list);
    return WriteJSON(w, 200, j);
  }
  WriteJSON(w, 200, codexusage::ToJSON(opt.usage ? opt.usage->Snapshot() : codexusage::Snapshot{}));
}

void Server::runtime(net::Request& r, net::ResponseWriter& w) {
  core::OrderedJson j = core::OrderedJson::object();
  core::OrderedJson clients = core::OrderedJson::array();
  if (opt.subscriptions) {
    for (const auto& c : opt.subscriptions->List()) clients.push_back(remote::ToJSON(c));
  }
  j["clients"] = std::move(clients);
  j["remote_enabled"] = opt.subscriptions != nullptr;
  // Export is offered only to a local connection, matching the locality rule exportAccess
  // enforces.
  j["can_export_access"] = opt.subscriptions != nullptr && LocalConnection(r);

  core::OrderedJson local = core::OrderedJson::object();
  local["host_label"] = "LOCAL";
  core::OrderedJson providers = core::OrderedJson::array();
  // An unknown home directory becomes an empty path, and each adapter resolves its config path
  // from it.
  const std::filesystem::path home = platform::HomeDir().value_or(std::filesystem::path());
  for (const adapter::Adapter* a : adapter::Registry()) {
    core::OrderedJson p = core::OrderedJson::object();
    p["name"] = a->DisplayName();
    p["detected"] = platform::LookPath(a->CLIName()).has_value();
    bool installed = false;
    // A provider counts as hooked when its config file contains either marker text. A missing or
    // unreadable file counts as not installed.
    if (std::ifstream in(a->ConfigPath(home), std::ios::binary); in) {
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      installed =
          bytes.find(" hook --provider ") != std::string::npos || bytes.find("-EncodedCommand ") != std::string::npos;
    }
    p["hooks_installed"] = installed;
    providers.push_back(std::move(p));
  }
  local["providers"] = std::move(providers);
  if (opt.manager) {
    // Finds the newest LastEventAt among local sessions. last_report_at is left out when there are
    // none.
    core::Time latest;
    bool any = false;
    for (const auto& s : opt.manager->Snapshot().Sessions) {
      if (!any || s.LastEventAt > latest) latest = s.LastEventAt;
      any = true;
    }
    if (any) core::PutTime(local, "last_report_at", latest);
  }
  j["local"] = std::move(local);
  // sessionSettings dereferences opt.manager, hence both managers are required here. The settings
  // routes are registered under the same condition.
  if (opt.sources && opt.manager) j["settings"] = sessionSettings();
  if (opt.sources) {
    const sources::View view = opt.sources->View();
    core::OrderedJson v = sources::ToJSON(view);
    // Lifts config and sources out of sources::ToJSON. node_id and name are repeated at the top
    // level from the same view.
    j["config"] = std::move(v["config"]);
    j["sources"] = std::move(v["sources"]);
    j["node_id"] = view.Config.NodeID;
    j["name"] = view.Config.Name;
  }
  WriteJSON(w, 200, j);
}

void Server::clients(net::Request&, net::ResponseWriter& w) {
  core::OrderedJson list = core::OrderedJson::array();
  if (opt.subscriptions) {
    for (const auto& c : opt.subscriptions->List()) list.push_back(remote::ToJSON(c));
  }
  WriteJSON(w, 200, list);
}

// Needs opt.manager non-null. Example: a 90-second timeout gives session_timeout_minutes 1.5.
core::OrderedJson Server::sessionSettings() const {
  const core::Duration timeout = opt.manager->InactivityTimeout();
  core::OrderedJson j = core::OrderedJson::object();
  j["session_timeout"] = core::FormatDuration(timeout);
  j["session_timeout_minutes"] = std::chrono::duration<double, std::ratio<60>>(timeout).count();
  return j;
}

void Server::settings(net::Request& r, net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  if (Reading(r)) return WriteJSON(w, 200, sessionSettings());
  if (!requireWrite(w, r)) return;
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"session_timeout"}, body)) return;
  std::string text;
  if (!core::ReadText(body, "session_timeout", text)) return net::Error(w, 400, "invalid JSON");
  if (text.empty()) return net::Error(w, 400, "session_timeout is required");
  // A throwaway config parses the text by the same rule the saved config uses, so invalid input is
  // refused before anything changes.
  nodeconfig::Config probe;
  probe.SessionTimeout = text;
  auto timeout = probe.InactivityTimeout();
  if (!timeout) return net::Error(w, 400, timeout.error().message());
  {
    std::lock_guard lock(source_writes);
    nodeconfig::Config cfg = opt.sources->View().Config;
    cfg.SessionTimeout = core::FormatDuration(*timeout);
    if (auto saved = opt.sources->Update(cfg); !saved) {
      opt.logger.Error("session settings save failed", {{"error", saved.error()}});
      return net::Error(w, 500, "could not save session settings");
    }
  }
  // Applied to the running manager after the save. If this fails, the new timeout is already
  // stored in the config.
  if (auto applied = opt.manager->SetInactivityTimeout(*timeout); !applied) {
    return net::Error(w, 500, applied.error().message());
  }
  WriteJSON(w, 200, sessionSettings());
}

void Server::sourceList(net::Request& r, net::ResponseWriter& w) {
  // GET and HEAD read the whole view. Any other registered method (POST) appends a source.
  if (Reading(r)) return WriteJSON(w, 200, sources::ToJSON(opt.sources->View()));
  if (!requireWrite(w, r)) return;
  // Held from decode through Update, so no other config writer can slip in between the View and
  // the Update.
  std::lock_guard lock(source_writes);
  auto body = remote::Decode(r, {"id", "name", "url", "enabled", "token", "fingerprint", "has_token"});
  if (!body) return net::Error(w, 400, body.error().message());
  nodeconfig::Source entry;
  if (!body->is_null() && !nodeconfig::DecodeSource(*body, entry)) return net::Error(w, 400, "invalid JSON");
  // New entries must come without an ID. Rejections from Update are answered as 400 with its
  // message.
  if (!entry.ID.empty()) return net::Error(w, 400, "source ID is assigned by the node");
  nodeconfig::Config cfg = opt.sources->View().Config;
  cfg.Sources.push_back(std::move(entry));
  if (auto r2 = opt.sources->Update(cfg); !r2) return net::Error(w, 400, r2.error().message());
  // Answers 201 with the whole view after the change, not only the new entry.
  WriteJSON(w, 201, sources::ToJSON(opt.sources->View()));
}

void Server::sourceAction(net::Request& r, net::ResponseWriter& w) {
  if (!requireWrite(w, r)) return;
  std::lock_guard lock(source_writes);
  // Works on a copy of the config, and only Update makes the edit take effect.
  nodeconfig::Config cfg = opt.sources->View().Config;
  const std::string_view id = r.Param("id");
  auto it =
      std::find_if(cfg.Sources.begin(), cfg.Sources.end(), [&](const nodeconfig::Source& s) { return s.ID == id; });
  if (it == cfg.Sources.end()) return net::Error(w, 404, "404 page not found");
  if (r.method == "DELETE") {
    cfg.Sources.erase(it);
  } else {
    auto body = remote::Decode(r, {"name", "url", "enabled", "token", "fingerprint"});
    if (!body) return net::Error(w, 400, body.error().message());
    // A null body leaves the entry as is, but Update still runs with the unchanged config.
    if (!body->is_null()) {
      if (!body->is_object()) return net::Error(w, 400, "invalid JSON");
      // Edits a copy, so a field that fails to read leaves the stored entry untouched.
      nodeconfig::Source change = *it;
      bool ok = core::ReadText(*body, "name", change.Name) && core::ReadText(*body, "url", change.URL) &&
                core::ReadBool(*body, "enabled", change.Enabled) && core::ReadText(*body, "token", change.Token) &&
                core::ReadText(*body, "fingerprint", change.Fingerprint);
      if (!ok) return net::Error(w, 400, "invalid JSON");
      *it = std::move(change);
    }
  }
  if (auto updated = opt.sources->Update(cfg); !updated) return net::Error(w, 400, updated.error().message());
  WriteJSON(w, 200, sources::ToJSON(opt.sources->View()));
}

void Server::exportAccess(net::Request& r, net::ResponseWriter& w) {
  // Beyond the middleware's login check, two local callers qualify. One is a same-host http
  // request with an Origin. The other is a GET typed into the address bar: no Origin, local, and
  // Sec-Fetch-Site absent, "none" or "same-origin".
  const std::string_view fetch_site = r.Header("Sec-Fetch-Site");
  const bool address_bar = r.method == "GET" && !r.headers.Has("Origin") && LocalConnection(r) &&
                           (fetch_site.empty() || fetch_site == "none" || fetch_site == "same-origin");
  if (!LocalDeviceWrite(r) && !address_bar) return net::Error(w, 403, "local same-origin request required");
  w.Header().Set("Cache-Control", "no-store");
  // opt.subscriptions is non-null here because these routes are registered only when it is set.
  WriteJSON(w, 200, credentials::ToJSON(opt.subscriptions->info()));
}

core::OrderedJson Server::webAccessView(const std::string& listen) const {
  core::OrderedJson j = core::OrderedJson::object();
  j["external_access"] = nodeconfig::ExternalAccess(listen);
  j["listen"] = listen;
  j["active_listen"] = opt.listen;
  j["restart_required"] = opt.listen_editable && listen != opt.listen;
  j["can_configure"] = opt.listen_editable;
  j["can_restart"] = static_cast<bool>(opt.restart);
  j["instance_id"] = instance_id;
  return j;
}

void Server::webAccess(net::Request& r, net::ResponseWriter& w) {
  // The saved Listen when sources exist, otherwise the address in use.
  auto configured = [this] { return opt.sources ? opt.sources->View().Config.Listen : opt.listen; };
  if (Reading(r)) return WriteJSON(w, 200, webAccessView(configured()));
  if (!requireWrite(w, r)) return;
  if (!opt.listen_editable) return net::Error(w, 409, "listen address is overridden by the command line");
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"external_access"}, body)) return;
  const core::Json* flag = core::Member(body, "external_access");
  if (flag == nullptr || flag->is_null()) return net::Error(w, 400, "external_access is required");
  if (!flag->is_boolean()) return net::Error(w, 400, "invalid JSON");
  const bool external = flag->get<bool>();
  // Opening access to other hosts needs a password first. Turning it off is always allowed.
  if (external && !opt.access->HasPassword()) {
    return net::Error(w, 409, "set a password before enabling external access");
  }
  if (!opt.sources) return net::Error(w, 500, "could not save web access settings");
  {
    std::lock_guard lock(source_writes);
    nodeconfig::Config cfg = opt.sources->View().Config;
    auto hp = net::SplitHostPort(cfg.Listen);
    if (!hp) return net::Error(w, 500, "invalid configured listen address");
    cfg.Listen = net::JoinHostPort(external ? "0.0.0.0" : "127.0.0.1", hp->port);
    if (auto saved = opt.sources->Update(cfg); !saved) {
      opt.logger.Error("web access settings save failed", {{"error", saved.error()}});
      return net::Error(w, 500, "could not save web access settings");
    }
  }
  // Only saved here. The new address is not applied to the running listener by this handler.
  opt.logger.Info("web access settings saved", {{"external_access", external}});
  WriteJSON(w, 200, webAccessView(configured()));
}

void Server::restartService(net::Request& r, net::ResponseWriter& w) {
  if (!requireWrite(w, r)) return;
  // Held through the response, the flush and the restart call, so a concurrent restart or update
  // request waits and then sees restart_pending.
  std::lock_guard lock(lifecycle_writes);
  if (restart_pending) return net::Error(w, 409, "service restart in progress");
  core::Json body;
  // The empty allowed list means the body must be {}. null is refused just below.
  if (!DecodeDeviceJSON(w, r, {}, body)) return;
  if (body.is_null()) return net::Error(w, 400, "JSON object required");
  if (!opt.restart) return net::Error(w, 503, "service restart unavailable");
  if (opt.updates) {
    if (const auto op = opt.updates->Snapshot().Op; op && op->Active()) {
      return net::Error(w, 409, "service update in progress");
    }
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["status"] = "restarting";
  j["instance_id"] = instance_id;
  WriteJSON(w, 202, j);
  // The 202 must reach the client before the restart. If the flush fails, nothing restarts and
  // restart_pending stays false.
  if (!w.Flush()) {
    opt.logger.Error("restart response flush failed", {{"error", "connection closed"}});
    return;
  }
  restart_pending = true;
  opt.logger.Info("service restart requested");
  opt.restart();
}

net::Handler NewPanelWithPeripherals(PanelOptions options) {
  // Without an access store, every request on this handler gets 503.
  if (!options.access) {
    return [](net::Request&, net::ResponseWriter& w) { net::Error(w, 503, "panel authentication unavailable"); };
  }
  auto server = std::make_shared<Server>();
  server->opt = std::move(options);

  // The guard lambdas below capture s by reference. That is valid because the returned handler
  // owns server.
  Server& s = *server;
  net::Router router;
  router.Handle("/", s.Bind(&Server::index));
  router.Handle("/images/", s.Bind(&Server::images));
  router.Handle("/healthz", s.Bind(&Server::health));
  // Hook routes exist on the panel only when a local manager does.
  if (s.opt.manager) AddHookRoutes(router, s.opt.manager, s.opt.logger);
  router.Handle("GET /v1/runtime", s.Bind(&Server::runtime));
  router.Handle("GET /v1/clients", s.Bind(&Server::clients));
  if (s.opt.sources && s.opt.manager) {
    router.Handle("GET /v1/settings", s.Bind(&Server::settings));
    router.Handle("PATCH /v1/settings", s.Bind(&Server::settings));
  }
  if (s.opt.sources) {
    router.Handle("GET /v1/sources", s.Bind(&Server::sourceList));
    router.Handle("POST /v1/sources", s.Bind(&Server::sourceList), kNodeBodyLimit);
    router.Handle("PATCH /v1/sources/{id}", s.Bind(&Server::sourceAction), kNodeBodyLimit);
    router.Handle("DELETE /v1/sources/{id}", s.Bind(&Server::sourceAction), kNodeBodyLimit);
  }
  if (s.opt.subscriptions) {
    router.Handle("GET /v1/access/export", s.Bind(&Server::exportAccess));
    router.Handle("POST /v1/access/export", s.Bind(&Server::exportAccess));
  }
  router.Handle("GET /v1/web-access", s.Bind(&Server::webAccess));
  router.Handle("PATCH /v1/web-access", s.Bind(&Server::webAccess));
  router.Handle("POST /v1/restart", s.Bind(&Server::restartService));
  router.Handle("/v1/status", s.Bind(&Server::status));
  router.Handle("/v1/codex-usage", s.Bind(&Server::codexUsage));
  router.Handle("GET /v1/sessions", s.Bind(&Server::sessions));
  router.Handle("DELETE /v1/sessions", s.Bind(&Server::deleteEndedSession));
  router.Handle("POST /v1/sessions/clear-ended", s.Bind(&Server::clearEndedSessions));
  router.Handle("GET /v1/auth", s.Bind(&Server::authStatus));
  router.Handle("POST /v1/auth/{action}", s.Bind(&Server::authAction));
  // Device routes are always registered, even when opt.devices is empty.
  AddDeviceRoutes(router,
                  std::make_shared<const DeviceEndpoints>(DeviceEndpoints{
                      .devices = s.opt.devices,
                      .sources = s.opt.sources,
                      .logger = s.opt.logger,
                      .require_write = [&s](net::ResponseWriter& w, const net::Request& r) { return s.requireWrite(w, r); },
                      .source_writes = &s.source_writes}));

  AddPeripheralRoutes(router, std::make_shared<const PeripheralEndpoints>(PeripheralEndpoints{
                                  .collector = s.opt.peripherals,
                                  .require_write = [&s](net::ResponseWriter& w, const net::Request& r) {
                                    return s.requireWrite(w, r);
                                  }}));

  AddUpdateRoutes(router, std::make_shared<const UpdateEndpoints>(UpdateEndpoints{
                              .updates = s.opt.updates,
                              .logger = s.opt.logger,
                              .lifecycle_writes = &s.lifecycle_writes,
                              .restart_pending = &s.restart_pending}));

  // Middleware, outermost first: request log, then panel protection.
  return [server, router = std::move(router)](net::Request& r, net::ResponseWriter& w) {
    // Headers are set before routing, so error replies carry them as well.
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("Referrer-Policy", "no-referrer");
    w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
    // Everything outside PublicPath needs a valid session cookie, before any route-specific guard
    // runs.
    if (!PublicPath(r.path) && !server->opt.access->authenticated(r.Cookie(kSessionCookie))) {
      net::Error(w, 401, "login required");
    } else {
      router.Serve(r, w);
    }
    // Logged after the reply, at debug level, whether or not the request was served.
    server->opt.logger.Debug("HTTP request", {{"method", r.method}, {"path", r.path}});
  };
}

// A separate listener carrying only the two hook routes, with no session middleware.
// PanelHookAllowed is its only gate.
net::Handler LocalHooks(std::shared_ptr<service::Manager> manager, plainlog::Logger logger) {
  net::Router router;
  AddHookRoutes(router, std::move(manager), std::move(logger));
  return router.AsHandler();
}

}  // namespace dv::httpapi
