// Change: the notice the session manager publishes after every change of a
// session, delivered to every subscriber. Never serialised.
#pragma once

#include <string>

#include "core/time.h"

namespace dv::service {

struct Change {
  std::string Provider;
  std::string SessionID;
  // The applied event's name, the new waiting state of a runtime change, or empty
  // for changes that are not events (context usage, expiry, deletion, ...).
  std::string Kind;
  // The event's time stamp or the manager's clock; unset where no time applies.
  core::Time At;
  // Always empty in notices of the local manager; the sources manager stamps its node.
  std::string SourceID;

  friend bool operator==(const Change&, const Change&) = default;
};

}  // namespace dv::service
