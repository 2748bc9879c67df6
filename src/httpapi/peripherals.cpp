/*
 * Serves this computer's Bluetooth peripheral snapshot as JSON, and lets a logged-in, same-origin
 * caller replace the list of peripheral IDs the desk devices show. Both routes answer from the
 * same snapshot, so a successful PATCH returns what a following GET would show.
 */
#include "httpapi/peripherals.h"

#include <string>
#include <vector>

#include "httpapi/server.h"
#include "peripheral/peripheral.h"

namespace dv::httpapi {
namespace {

// What a node without a collector shows in place of its peripherals.
constexpr std::string_view kNotCollected = "本节点未启用蓝牙外设采集";

// Without a collector the snapshot is empty except for its Error text, so GET still answers 200
// rather than failing.
peripheral::Snapshot Peripherals(const PeripheralEndpoints& e) {
  if (e.collector) return e.collector->Snapshot();
  peripheral::Snapshot none;
  none.Error = kNotCollected;
  return none;
}

void Display(const PeripheralEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  if (!e.require_write(w, r)) return;
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"selected_ids"}, body)) return;
  const auto field = body.is_object() ? body.find("selected_ids") : body.end();
  // A null body, a missing key and a null value all count as no selection and get 400; an empty
  // array passes and is handed to the collector.
  if (!body.is_object() || field == body.end() || field->is_null()) {
    return net::Error(w, 400, "selected_ids is required");
  }
  if (!field->is_array()) return net::Error(w, 400, "invalid JSON");
  std::vector<std::string> ids;
  ids.reserve(field->size());
  for (const auto& id : *field) {
    if (!id.is_string()) return net::Error(w, 400, "invalid JSON");
    ids.push_back(id.get<std::string>());
  }
  // This is checked only after the body is validated, so malformed input gets 400 even on a node
  // without a collector.
  if (!e.collector) return net::Error(w, 503, "peripheral display unavailable");
  if (auto set = e.collector->SetDisplay(ids); !set) {
    return net::Error(w, set.error().Is(peripheral::kInvalidSelection) ? 400 : 500, set.error().message());
  }
  WriteJSON(w, 200, peripheral::ToJSON(Peripherals(e)));
}

}  // namespace

void AddPeripheralRoutes(net::Router& router, std::shared_ptr<const PeripheralEndpoints> endpoints) {
  router.Handle("GET /v1/peripherals", [e = endpoints](net::Request&, net::ResponseWriter& w) {
    WriteJSON(w, 200, peripheral::ToJSON(Peripherals(*e)));
  });
  router.Handle("PATCH /v1/peripherals/display",
                [e = endpoints](net::Request& r, net::ResponseWriter& w) { Display(*e, r, w); });
}

}  // namespace dv::httpapi
