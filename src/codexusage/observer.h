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
Result<void> watchSessionContext(std::stop_token stop, service::Manager& manager);

// Whether an error is, or wraps, a read or write time-out.
bool isTimeout(const Error& error);

// The state of one connection, owned by its worker.
class contextObserver {
 public:
  contextObserver(Link link, service::Manager& manager) : link_(std::move(link)), manager_(manager) {}

  // A request that keeps handling notifications while it waits for its answer.
  Result<std::string> call(std::string_view method, const core::OrderedJson& params);
  Result<void> refreshSubscriptions();
  std::string recoverActiveTurn(const std::string& thread, const std::string& record);
  void handle(const std::string& message);
  void observeThread(const std::string& record, std::string turn);
  void observeStatus(const std::string& thread, std::string turn, const std::string& type,
                     const std::vector<std::string>& flags);

  Link& link() { return link_; }

 private:
  Link link_;
  service::Manager& manager_;
  std::int64_t requestID_ = 0;
  std::set<std::string> resumedThreads_;
  std::map<std::string, std::string> activeTurns_;
  std::map<std::string, std::string> completedTurns_;
};

}  // namespace dv::codexusage
