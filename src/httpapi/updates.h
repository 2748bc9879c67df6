// The panel's self-update endpoints: the update view, a check for a newer
// release and the start of an upgrade. They are open to this computer's own
// browser only, and take turns with the restart of the service.
#pragma once

#include <memory>
#include <mutex>

#include "net/router.h"
#include "plainlog/log.h"

namespace dv::update {
class Controller;
}

namespace dv::httpapi {

struct UpdateEndpoints {
  std::shared_ptr<update::Controller> updates;  // empty when this daemon cannot update itself
  plainlog::Logger logger;
  // Held across a restart or an update action, from its guard to its end:
  // flushing the answer and handing over included.
  std::mutex* lifecycle_writes = nullptr;
  // Set, under lifecycle_writes, once a restart was accepted.
  const bool* restart_pending = nullptr;
};

// GET "/v1/update", POST "/v1/update/check" and POST "/v1/update/upgrade".
void AddUpdateRoutes(net::Router& router, std::shared_ptr<const UpdateEndpoints> endpoints);

}  // namespace dv::httpapi
