// The record of one running source worker, shared by the sources manager and the
// worker. Fields other than `config`, `cancel` and `projected` are guarded by
// the sources manager's mutex.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/time.h"
#include "nodeconfig/config.h"
#include "sources/manager.h"
#include "sources/projection.h"

namespace dv::sources {

struct Manager::Connection {
  nodeconfig::Source config;  // as it was when the worker started
  std::stop_source cancel;
  std::shared_ptr<Projection> projected = std::make_shared<Projection>();

  std::string state = "connecting";
  std::string error;
  std::string lease;
  std::string serverID;
  std::string epoch;
  std::string lastID;
  std::map<std::string, core::Time> seen;  // alert id -> when delivered
  core::Time start;
  core::Time lastSeen;
};

}  // namespace dv::sources
