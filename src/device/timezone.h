// The host's time zone as devices are told it. TZ decides, as the system's
// own clock does: a zone name (one leading ":" ignored), an empty value for
// UTC, or the path of a zone file, which is read again when its contents
// change; without TZ, the system's local zone. The zone is looked at at most
// once a second.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/time.h"
#include "core/zone.h"

namespace dv::device {

class HostTimezone {
 public:
  HostTimezone();
  // The zone to use at `t`: the same object for as long as it stays the zone.
  std::shared_ptr<const core::Zone> At(core::Time t);

  // The zone's offset from UTC at `t`, in minutes, truncated towards zero.
  static int OffsetMinutes(core::Time t, const core::Zone& zone) { return zone.OffsetAt(t.UnixSeconds()) / 60; }

 private:
  std::mutex mu_;
  bool looked_ = false;
  core::Time checked_;
  std::string source_ = "Local";
  std::string contents_;
  std::shared_ptr<const core::Zone> zone_;
};

}  // namespace dv::device
