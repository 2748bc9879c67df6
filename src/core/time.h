// Points in time with their zone offset, and duration texts.
//
// A Time is an instant (seconds and nanoseconds) plus the offset of the zone it
// was taken or read in. The default Time is the zero time, the first instant of
// year 1 UTC, which stands for "unset". Comparison looks at the instant only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::core {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  constexpr Time() = default;

  // The current instant in the host's local zone.
  static Time Now();
  // An instant given as Unix seconds and nanoseconds, in the zone with the given
  // offset (seconds east of UTC).
  static Time FromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0, std::int32_t offset = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  std::int64_t UnixSeconds() const { return seconds_ - kUnixToInternal; }
  std::int32_t Nanosecond() const { return nanos_; }
  // Nanoseconds since the Unix epoch; saturates outside years 1678 to 2262.
  std::int64_t UnixNanos() const;
  std::int32_t Offset() const { return offset_; }

  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(std::int32_t offset) const;
  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(Time other) const;

  // RFC 3339 with nanoseconds, trailing zeros dropped, "Z" for a zero offset.
  std::string Format() const;
  void AppendRFC3339(std::string& out) const;
  // Accepts any RFC 3339 date-time (upper- or lower-case T and Z, any number of
  // fractional digits, kept to the nanosecond).
  static Result<Time> Parse(std::string_view text);

  // Civil fields in the time's own zone.
  struct Civil {
    std::int32_t year;
    unsigned month, day, hour, minute, second;
  };
  Civil ToCivil() const;

  friend bool operator==(const Time& a, const Time& b) { return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToInternal = 62135596800;

  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // 0 to 999999999
  std::int32_t offset_ = 0;   // seconds east of UTC
};

// The offset of the host's local zone at the given instant, in seconds east of UTC.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds);

// Duration texts: an optional sign, then one or more decimal numbers, each with an
// optional fraction and a unit among ns, us, µs, ms, s, m and h ("90s", "1h30m",
// "-1.5h"); "0" alone is zero.
Result<Duration> ParseDuration(std::string_view text);
// Hours, minutes and seconds, largest unit first with zero leading units left out
// ("5m0s", "1h30m0s", "1.5s", "0s"); below one second in ms, µs or ns.
std::string FormatDuration(Duration d);
void AppendDuration(std::string& out, Duration d);

}  // namespace dv::core
