/*
 * Registers three update routes that share one UpdateEndpoints, each lambda holding its own copy
 * of the shared pointer so the endpoints live as long as the routes. The GET view needs only a
 * local connection, while both POST actions go through UpdateAction: local same-origin guard, then
 * lifecycle_writes held for the rest of the request, a refusal while a restart is pending, and
 * only then the check or the upgrade. An accepted upgrade answers 202 with the operation, flushes
 * that answer, and only afterwards begins the hand-over.
 */
#include "httpapi/updates.h"

#include <string>

#include "httpapi/server.h"
#include "update/controller.h"

namespace dv::httpapi {
namespace {

constexpr std::string_view kUpdatesUnavailable = "service updates unavailable";

void UpdateStatus(const UpdateEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  // Set before the guard, so error answers are not cached either.
  w.Header().Set("Cache-Control", "no-store");
  if (!LocalConnection(r)) return net::Error(w, 403, "local request required");
  if (!e.updates) return net::Error(w, 503, kUpdatesUnavailable);
  WriteJSON(w, 200, core::ToJSON(e.updates->Snapshot()));
}

void UpdateCheck(const UpdateEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  core::Json body;
  // The empty key list means the body may hold no keys at all; a body that decodes to null is
  // refused next because an object is required.
  if (!DecodeDeviceJSON(w, r, {}, body)) return;
  if (body.is_null()) return net::Error(w, 400, "JSON object required");
  auto [view, checked] = e.updates->Check(r.stop);
  if (checked) return WriteJSON(w, 200, core::ToJSON(view));
  // The view is the answer either way; a failure the manager did not record
  // in it is added, so that the panel can say why.
  if (view.CheckError.empty()) view.CheckError = checked.error().message();
  // A conflict becomes 409 and every other failure 502; either way the body is the full view, not
  // a plain-text error.
  WriteJSON(w, checked.error().Is(update::kConflict) ? 409 : 502, core::ToJSON(view));
}

void UpdateUpgrade(const UpdateEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"target_version"}, body)) return;
  if (body.is_null()) return net::Error(w, 400, "JSON object required");
  std::string version;
  // A target_version that ReadText cannot take as text is "invalid JSON"; an empty string passes
  // here and is caught on the next line.
  if (!core::ReadText(body, "target_version", version)) return net::Error(w, 400, "invalid JSON");
  if (version.empty()) return net::Error(w, 400, "target_version is required");
  auto started = e.updates->Start(r.stop, version);
  if (!started) {
    const Error& failure = started.error();
    // Unsupported maps to 422, conflict to 409, and anything else, such as a failed download, to
    // 502.
    const int status = failure.Is(update::kUnsupported) ? 422 : failure.Is(update::kConflict) ? 409 : 502;
    return net::Error(w, status, failure.message());
  }
  WriteJSON(w, 202, core::ToJSON(started->Op));
  // The hand-over ends this process: it starts only once the page has its
  // answer, and otherwise the manager gives the operation up on its own.
  if (!w.Flush()) {
    e.logger.Error("update response flush failed", {{"error", "connection closed"}});
    return;
  }
  // Reached only when the 202 reached the connection; the lock taken in UpdateAction is still held
  // here.
  started->begin();
}

void UpdateAction(const UpdateEndpoints& e, bool upgrade, net::Request& r, net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  if (!LocalDeviceWrite(r)) return net::Error(w, 403, "local same-origin request required");
  // Held until this function returns, so it covers UpdateUpgrade's flush and begin() and no
  // restart can start in between.
  std::lock_guard lock(*e.lifecycle_writes);
  // Read under the same mutex that the restart sets it under, so an accepted restart and an update
  // action cannot both proceed.
  if (*e.restart_pending) return net::Error(w, 409, "service restart in progress");
  // Checked only after the guards, so UpdateCheck and UpdateUpgrade may dereference updates
  // without checking it again.
  if (!e.updates) return net::Error(w, 503, kUpdatesUnavailable);
  if (upgrade) return UpdateUpgrade(e, r, w);
  UpdateCheck(e, r, w);
}

}  // namespace

void AddUpdateRoutes(net::Router& router, std::shared_ptr<const UpdateEndpoints> endpoints) {
  router.Handle("GET /v1/update", [e = endpoints](net::Request& r, net::ResponseWriter& w) { UpdateStatus(*e, r, w); });
  router.Handle("POST /v1/update/check",
                [e = endpoints](net::Request& r, net::ResponseWriter& w) { UpdateAction(*e, false, r, w); });
  router.Handle("POST /v1/update/upgrade",
                [e = endpoints](net::Request& r, net::ResponseWriter& w) { UpdateAction(*e, true, r, w); });
}

}  // namespace dv::httpapi
