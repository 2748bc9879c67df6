// The runtime context observer: one long-lived app-server link that follows
// every thread belonging to a Codex session the session manager knows, and turns
// the app-server's notifications into runtime states, resumed turns and context
// usage on the manager. It reconnects on its own every 10 seconds, and every
// disconnect clears what came from the app-server.
#pragma once

#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "codexusage/link.h"
#include "core/error.h"
#include "plainlog/log.h"
#include "service/manager.h"

namespace dv::codexusage {

// The worker body; returns soon after `stop` is triggered.
void RunSessionContext(std::stop_token stop, service::Manager& manager, plainlog::Logger logger);

// One connection, from dial to failure or stop.
Result<void> WatchSessionContext(std::stop_token stop, service::Manager& manager);

// Whether an error is, or wraps, a read or write time-out.
bool IsTimeout(const Error& error);

// The state of one connection, owned by its worker.
class ContextObserver {
 public:
  ContextObserver(Link link, service::Manager& manager) : link_(std::move(link)), manager_(manager) {}

  // A request that keeps handling notifications while it waits for its answer.
  Result<std::string> Call(std::string_view method, const core::OrderedJson& params);
  Result<void> RefreshSubscriptions();
  std::string RecoverActiveTurn(const std::string& thread, const std::string& record);
  void Handle(const std::string& message);
  void ObserveThread(const std::string& record, std::string turn);
  void ObserveStatus(const std::string& thread,
                     std::string turn,
                     const std::string& type,
                     const std::vector<std::string>& flags);

  Link& link() { return link_; }

 private:
  Link link_;
  service::Manager& manager_;
  std::int64_t request_id_ = 0;
  std::set<std::string> resumed_threads_;
  std::map<std::string, std::string> active_turns_;
  std::map<std::string, std::string> completed_turns_;
};

}  // namespace dv::codexusage
