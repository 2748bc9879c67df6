// The panel's device and serial-port endpoints: "/v1/devices", a device's
// actions below "/v1/devices/<id>/", and "/v1/serial-ports". They translate
// HTTP to the device manager's operations and pass its records through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "device/manager.h"
#include "net/http.h"
#include "net/router.h"
#include "plainlog/log.h"
#include "sources/manager.h"

namespace dv::httpapi {

struct DeviceEndpoints {
  std::shared_ptr<device::Manager> devices;  // empty when devices are disabled
  std::shared_ptr<sources::Manager> sources;  // stores the port selection
  plainlog::Logger logger;
  // The panel's write guard: a login and a same-origin request.
  std::function<bool(net::ResponseWriter&, const net::Request&)> require_write;
  // Held across a configuration change and what follows from it.
  std::mutex* source_writes = nullptr;
};

void AddDeviceRoutes(net::Router& router, std::shared_ptr<const DeviceEndpoints> endpoints);

}  // namespace dv::httpapi
