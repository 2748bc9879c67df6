// The Bluetooth peripherals of this computer, and the user's choice of those
// the desk devices show.
#pragma once

#include <functional>
#include <memory>

#include "net/http.h"

namespace dv::peripheral {
class Collector;
}

namespace dv::httpapi {

struct PeripheralEndpoints {
  std::shared_ptr<peripheral::Collector> collector;  // empty when peripherals are not collected
  // The panel's write guard: a login and a same-origin request.
  std::function<bool(net::ResponseWriter&, const net::Request&)> require_write;
};

// GET "/v1/peripherals" and PATCH "/v1/peripherals/display".
void AddPeripheralRoutes(net::Router& router, std::shared_ptr<const PeripheralEndpoints> endpoints);

}  // namespace dv::httpapi
