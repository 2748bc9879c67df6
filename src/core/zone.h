// Time zones from the zone database's files (TZif, RFC 8536): the offset
// from UTC at any instant, without the process's own time zone state (which
// the C library reads once per TZ value and would not read again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::core {

class Zone {
 public:
  // UTC.
  Zone() = default;
  // A zone file's contents; its footer rule covers the instants after its
  // last transition.
  static Result<Zone> Parse(std::string_view tzif);
  // A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
  static Result<Zone> FromRule(std::string_view rule);

  // Seconds east of UTC at the Unix time `t`.
  std::int32_t OffsetAt(std::int64_t t) const;

  struct Rule;

 private:
  std::vector<std::int64_t> transitions_;
  std::vector<std::int32_t> offsets_;  // the offset from each transition on
  std::int32_t initial_ = 0;           // before the first transition
  std::shared_ptr<const Rule> rule_;   // after the last one, when the file has a footer
};

}  // namespace dv::core
