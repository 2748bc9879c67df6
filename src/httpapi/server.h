// The daemon's local HTTP front: the panel and its JSON API, and the minimal
// handler of the loopback hook listener.
//
// Every error answer is the message and a line feed as plain text. Guards run
// before anything else a handler does; nothing is changed by a failed request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/version.h"
#include "device/manager.h"
#include "httpapi/access.h"
#include "model/session.h"
#include "net/http.h"
#include "plainlog/log.h"
#include "remote/server.h"
#include "service/manager.h"
#include "sources/manager.h"

namespace dv::peripheral {
class Collector;
}
namespace dv::update {
class Controller;
}

namespace dv::httpapi {

using core::kVersion;

struct PanelOptions {
  std::shared_ptr<service::Manager> manager;
  // The sources manager, every node's view: sessions, usage, node configuration. Without
  // it the panel shows the local session manager and `usage` alone.
  std::shared_ptr<sources::Manager> sources;
  std::shared_ptr<codexusage::Collector> usage;  // may be empty
  std::shared_ptr<device::Manager> devices;      // empty when devices are disabled
  std::shared_ptr<peripheral::Collector> peripherals;  // may be empty
  plainlog::Logger logger = plainlog::Logger::Discard();
  std::shared_ptr<PanelAccess> access;
  std::shared_ptr<remote::Server> subscriptions;  // may be empty
  std::function<void()> restart;                  // may be empty
  std::shared_ptr<update::Controller> updates;    // empty when this daemon cannot update itself
  bool listen_editable = true;
  std::string listen;
};

// The panel handler; without a PanelAccess every request answers 503 "panel
// authentication unavailable".
net::Handler NewPanelWithPeripherals(PanelOptions options);
// The hook listener's handler: only "/v1/events" and "/v1/context-usage".
net::Handler LocalHooks(std::shared_ptr<service::Manager> manager, plainlog::Logger logger);
// The most body bytes read for a path of either handler.
std::size_t BodyLimit(std::string_view method, std::string_view path);

// Guards.
bool LocalConnection(const net::Request& r);
bool LocalDeviceWrite(const net::Request& r);
bool SameOrigin(const net::Request& r);

// JSON answers and bodies.
void WriteJSON(net::ResponseWriter& w, int status, const core::OrderedJson& value);
// Reads a panel JSON body (application/json, at most 1024 bytes, exactly one
// value, only the `allowed` keys); on failure it has answered and returns false.
bool DecodeDeviceJSON(net::ResponseWriter& w,
                      const net::Request& r,
                      std::initializer_list<std::string_view> allowed,
                      core::Json& out);

}  // namespace dv::httpapi
