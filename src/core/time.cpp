/*
 * Implements a time value held as whole seconds, nanoseconds kept in [0, 1e9) and a zone offset in
 * seconds ahead of UTC, plus RFC 3339 and duration texts. FromUnix is the normalizing constructor
 * that FromSystem, Now and Parse all go through. Add keeps the nanosecond range, and Sub saturates
 * at the Duration limits. ToCivil applies the offset and turns the instant into calendar fields
 * for AppendRFC3339, and Parse goes the other way by subtracting the offset from the parsed local
 * time. ParseDuration and AppendDuration convert signed nanosecond counts to and from texts such
 * as 1h30m or 1.5µs.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "core/civil.h"
#include "core/text.h"
#include "platform/host.h"

namespace dv::core {
namespace {

using civil::CivilFromDays;
using civil::Date;
using civil::DaysFromCivil;
using civil::DaysIn;

// Floor division by this turns a second count into a day number and a time of day.
constexpr std::int64_t kSecondsPerDay = 86400;

// %0*lld zero-pads value to at least width digits; a wider value is written whole.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) { return platform::LocalOffsetAt(unix_seconds); }

// Carries whole seconds out of nanoseconds, then floors the remainder, since % keeps the
// dividend's sign. Example: (10, -1) gives 9 s and 999999999 ns; (0, 2500000000) gives 2 s and
// 500000000 ns.
Time Time::FromUnix(std::int64_t seconds, std::int64_t nanoseconds, std::int32_t offset) {
  seconds += nanoseconds / 1'000'000'000;
  nanoseconds %= 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  Time t;
  // seconds_ is the Unix second shifted by kUnixToInternal.
  t.seconds_ = seconds + kUnixToInternal;
  t.nanos_ = static_cast<std::int32_t>(nanoseconds);
  t.offset_ = offset;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds and FromUnix splits it, so instants before 1970 floor
  // correctly.
  return FromUnix(0, ns);
}

Time Time::Now() {
  Time t = FromSystem(std::chrono::system_clock::now());
  // The local offset is looked up for this very instant, once it is built.
  t.offset_ = LocalOffsetAt(t.UnixSeconds());
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(UnixSeconds())); }

// Only the offset changes; the instant, and so UnixNanos and Sub, stay the same.
Time Time::In(std::int32_t offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

// Saturates: any second count beyond ±9223372035 returns the int64 extreme, so the multiply and
// add below cannot overflow.
std::int64_t Time::UnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t s = UnixSeconds();
  if (s > kMax / 1'000'000'000 - 1) return kMax;
  if (s < kMin / 1'000'000'000 + 1) return kMin;
  return s * 1'000'000'000 + nanos_;
}

// d splits into seconds and a remainder of the same sign, so nanos lies in (-1e9, 2e9) and one
// carry or borrow restores [0, 1e9). Example: 800000000 ns plus 500000000 gives 300000000 and one
// more second. The offset is kept.
Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  Time t = *this;
  t.seconds_ += ns / 1'000'000'000;
  std::int64_t nanos = nanos_ + ns % 1'000'000'000;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++t.seconds_;
  } else if (nanos < 0) {
    nanos += 1'000'000'000;
    --t.seconds_;
  }
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

// Saturates rather than wraps. The bounds on ds keep the multiply in range, and the nanosecond
// difference, within ±999999999, is added only if it fits.
Duration Time::Sub(Time other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t ds = seconds_ - other.seconds_;  // years 1..9999 cannot overflow here
  const std::int64_t dn = nanos_ - other.nanos_;
  if (ds > kMax / 1'000'000'000 - 1) return Duration(kMax);
  if (ds < kMin / 1'000'000'000 + 1) return Duration(kMin);
  const std::int64_t total = ds * 1'000'000'000;
  if (dn > 0 && total > kMax - dn) return Duration(kMax);
  if (dn < 0 && total < kMin - dn) return Duration(kMin);
  return Duration(total + dn);
}

Time::Civil Time::ToCivil() const {
  // The fields are of the local wall clock, so the offset is applied first.
  const std::int64_t local = UnixSeconds() + offset_;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t rem = local % kSecondsPerDay;
  // Floors toward the earlier day: local -1 becomes day -1 with rem 86399, 23:59:59 of the day
  // before the epoch day.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Date date = CivilFromDays(days);
  return {static_cast<std::int32_t>(date.year),
          date.month,
          date.day,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

// Writes the date and time, then a fraction only when nanoseconds are nonzero, then Z or ±hh:mm.
void Time::AppendRFC3339(std::string& out) const {
  const Civil c = ToCivil();
  // Years 0-9999 fit four digits exactly, so the fixed 19-character layout works; other years take
  // the snprintf path, which widens the year or prints its minus sign.
  if (c.year >= 0 && c.year <= 9999) {
    // Written by hand: this runs for every time of every session written out.
    char buf[20] = {};
    // Writes value right to left into width places, zero-filling; value must fit in width digits.
    const auto put = [&buf](int at, unsigned value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(c.year), 4);
    buf[4] = '-';
    put(5, c.month, 2);
    buf[7] = '-';
    put(8, c.day, 2);
    buf[10] = 'T';
    put(11, c.hour, 2);
    buf[13] = ':';
    put(14, c.minute, 2);
    buf[16] = ':';
    put(17, c.second, 2);
    out.append(buf, 19);
  } else {
    char buf[40];
    const int n = std::snprintf(
        buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute, c.second);
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Nine digits are produced and trailing zeros trimmed; nanos_ is nonzero, so at least one digit
  // stays. Example: 500000000 gives ".5", and 1500 gives ".0000015".
  if (nanos_ != 0) {
    char buf[10];
    buf[0] = '.';
    std::uint32_t n = static_cast<std::uint32_t>(nanos_);
    for (int i = 9; i >= 1; --i, n /= 10) buf[i] = static_cast<char>('0' + n % 10);
    int length = 10;
    while (buf[length - 1] == '0') --length;
    out.append(buf, static_cast<std::size_t>(length));
  }
  if (offset_ == 0) {
    out.push_back('Z');
    return;
  }
  // Offsets are written in whole minutes, with leftover seconds truncated. Example: -19800 gives
  // "-05:30".
  const std::int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
  out.push_back(offset_ < 0 ? '-' : '+');
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

std::string Time::Format() const {
  std::string out;
  // Covers 19 characters, a point with nine digits, and a six-character offset.
  out.reserve(35);
  AppendRFC3339(out);
  return out;
}

// Accepts exactly YYYY-MM-DDThh:mm:ss, an optional fraction, and Z or ±hh:mm, with lowercase t and
// z allowed. Shape errors are reported before range errors.
Result<Time> Time::Parse(std::string_view text) {
  std::size_t pos = 0;
  auto fail = [&](std::string_view why) { return Failf("invalid RFC 3339 time {}: {}", Quote(text), why); };
  // digits reads exactly count ASCII digits and moves pos only on success; expect takes one
  // character equal to a or, when b is nonzero, to b.
  auto digits = [&](std::size_t count, std::int64_t& value) {
    if (text.size() - pos < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
  };
  auto expect = [&](char a, char b = 0) {
    if (pos < text.size() && (text[pos] == a || (b != 0 && text[pos] == b))) {
      ++pos;
      return true;
    }
    return false;
  };

  std::int64_t year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) {
    return fail("want a date as YYYY-MM-DD");
  }
  if (!expect('T', 't')) return fail("want T between date and time");
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) {
    return fail("want a time as hh:mm:ss");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second, 60, is rejected.
  if (second > 59) return fail("second out of range");

  std::int64_t nanos = 0;
  // Any number of fraction digits is accepted. Only the first nine are kept, truncated, and fewer
  // are scaled up. Example: ".5" gives 500000000 and ".1234567891" gives 123456789.
  if (expect('.')) {
    const std::size_t start = pos;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return fail("want digits after the decimal point");
    for (; kept < 9; ++kept) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (expect('Z', 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    std::int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("want a zone offset as +hh:mm");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // Stored in seconds ahead of UTC; "-00:00" gives 0, the same as Z.
    offset = static_cast<std::int32_t>((oh * 60 + om) * 60) * (negative ? -1 : 1);
  } else {
    return fail("want a zone offset (Z or +hh:mm)");
  }
  if (pos != text.size()) return fail("extra text after the time");

  // Local civil seconds minus the offset give the Unix second. Example: 01:00:00+01:00 on a date
  // lands on that date's midnight UTC.
  const std::int64_t unix =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second - offset;
  return FromUnix(unix, nanos, offset);
}

// Duration texts.

namespace {

// The largest magnitude for either sign, so -kMaxDuration, not INT64_MIN, is the most negative
// result ParseDuration gives.
constexpr std::uint64_t kMaxDuration = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A suffix and how many nanoseconds one of it stands for, matched by exact text.
struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Three spellings map to microseconds. The names must stay distinct, since the last exact match
// wins.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Takes an optional sign, then one or more number-unit pairs such as 1h30m or 1.5s, which are
// summed; a bare "0" needs no unit.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Failf("invalid duration {}", Quote(original)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    // Each pair must begin with a digit or a point: ".5s" and "5.s" are allowed, a lone "." is
    // not.
    if (text[0] != '.' && !IsDigit(text[0])) return invalid();

    // The whole part; too many digits for 64 bits is an overflow.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(text[i] - '0');
      if (whole > (kMaxDuration - digit) / 10) return invalid();
      whole = whole * 10 + digit;
    }
    const bool had_whole = i > 0;
    text.remove_prefix(i);

    // The fraction; digits beyond what 64 bits can scale are dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      std::size_t j = 0;
      bool overflowed = false;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (overflowed) continue;
        // Stops adding digits once another one could pass the limit; the rest are still consumed
        // but ignored.
        if (fraction > (kMaxDuration - 9) / 10) {
          overflowed = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(text[j] - '0');
        scale *= 10;
      }
      had_fraction = j > 0;
      text.remove_prefix(j);
    }
    if (!had_whole && !had_fraction) return invalid();

    std::size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Failf("missing unit in duration {}", Quote(original));
    const std::string_view unit_name = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) return Failf("unknown unit {} in duration {}", Quote(unit_name), Quote(original));

    if (whole > kMaxDuration / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      // The fraction is scaled in double, so very long fractions may round. Example: 1.5h gives
      // 3600e9 plus 5 * (3600e9 / 10), which is 5400e9 ns.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale));
      if (value > kMaxDuration) return invalid();
    }
    total += value;
    // total and value are each at most kMaxDuration before this addition, so the uint64 sum cannot
    // wrap before the test.
    if (total > kMaxDuration) return invalid();
  }
  const auto signed_total = static_cast<std::int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
}

namespace {

// Appends v / 10^precision's fractional digits (with a leading point, trailing
// zeros dropped) and returns v / 10^precision.
std::uint64_t AppendFraction(std::string& digits_reversed, std::uint64_t v, int precision) {
  // Digits come least significant first, so printing starts at the first nonzero one, which drops
  // trailing zeros. The point is pushed after them, ahead of the integer part in reversed order.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits_reversed.push_back(digit);
    v /= 10;
  }
  if (print) digits_reversed.push_back('.');
  return v;
}

void AppendIntegerReversed(std::string& reversed, std::uint64_t v) {
  // A do-while, so 0 still writes one digit.
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

// Under a second it picks the largest fitting unit among ns, µs and ms, with a fraction. Otherwise
// it writes hours, minutes and seconds and keeps zero parts between them: 3600 s gives "1h0m0s".
void AppendDuration(std::string& out, Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) {
    out += "0s";
    return;
  }
  const bool negative = n < 0;
  // Negates in unsigned arithmetic, so INT64_MIN yields 2^63 without overflow.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  // Built backwards, the smallest unit first, then reversed once.
  std::string r;
  if (u < 1'000'000'000) {
    int precision;
    if (u < 1'000) {
      r = "sn";
      precision = 0;
    } else if (u < 1'000'000) {
      r = "s\xB5\xC2";  // "µs" reversed byte by byte
      precision = 3;
    } else {
      r = "sm";
      precision = 6;
    }
    // Example: 1500 ns uses µs with precision 3. That leaves ".5" and the integer 1, which reverse
    // into "1.5µs".
    u = AppendFraction(r, u, precision);
    AppendIntegerReversed(r, u);
  } else {
    r = "s";
    u = AppendFraction(r, u, 9);
    // Example: 5400 s leaves 0 seconds, 30 minutes and 1 hour, giving "1h30m0s".
    AppendIntegerReversed(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      AppendIntegerReversed(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        AppendIntegerReversed(r, u);
      }
    }
  }
  if (negative) r.push_back('-');
  out.append(r.rbegin(), r.rend());
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace dv::core
