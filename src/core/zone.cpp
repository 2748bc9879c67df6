/*
 * Computes a zone's UTC offset at any Unix instant from two sources: a table of ascending
 * transition instants with the offset each one starts, read from a TZif file, and a POSIX TZ rule
 * that RuleParser turns into a Zone::Rule of standard and summer offsets with start and end dates.
 * Zone::OffsetAt searches the table first and uses the rule only when there are no transitions or
 * the instant lies at or after the last one. FromRule builds a zone with a rule and no table.
 * Rule::OffsetAt places the rule's two dates in the instant's year through DayOf and the civil
 * calendar helpers.
 */
#include "core/zone.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/civil.h"

namespace dv::core {

struct Zone::Rule {
  // When daylight time starts or ends: a day of the year and a local time.
  struct Date {
    char kind = 'M';  // 'M' month.week.weekday, 'J' Julian 1-365 without Feb 29, 'N' zero-based with it
    int month = 0, week = 0, weekday = 0, day = 0;
    // Seconds after local midnight at which the change happens: 7200 (02:00) unless the rule gives
    // "/time", which may be negative or longer than a day.
    std::int32_t time = 7200;
  };
  std::int32_t standard = 0;  // seconds east of UTC
  bool daylight = false;
  // Seconds east of UTC during daylight time; used only when daylight is set.
  std::int32_t summer = 0;
  Date start, end;

  std::int32_t OffsetAt(std::int64_t t) const;
};

namespace {

constexpr std::int64_t kDay = 86400;

// The local midnight of the rule's day in `year`, as days since 1970-01-01.
std::int64_t DayOf(const Zone::Rule::Date& d, std::int64_t year) {
  const std::int64_t jan1 = civil::DaysFromCivil(year, 1, 1);
  // The 'J' count skips 29 February, so in a leap year every day from 60 on moves one later: J60
  // is 59 days after 1 January plus 1, which is 1 March.
  if (d.kind == 'J') return jan1 + d.day - 1 + (civil::IsLeap(year) && d.day >= 60 ? 1 : 0);
  if (d.kind == 'N') return jan1 + d.day;
  const std::int64_t first = civil::DaysFromCivil(year, static_cast<unsigned>(d.month), 1);
  // Adding 7 before the last modulo keeps days before 1970, which are negative, in 0 to 6, with 0
  // as Sunday as in the rule's weekday.
  const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // The first matching weekday plus whole weeks, stepping back a week while past the month's end,
  // so week 5 means the last one. For M3.2.0 in 2024, 1 March is a Friday (5): (0 - 5 + 7) % 7 = 2
  // and day = 1 + 2 + 7 = 10, which is 10 March.
  int day = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
  while (day > static_cast<int>(civil::DaysIn(year, static_cast<unsigned>(d.month)))) day -= 7;
  return first + day - 1;
}

// Reads one POSIX TZ rule left to right with a cursor into the text; each helper consumes what it
// matches and reports failure, and Parse turns any failure into the same error.
class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : s_(text) {}

  Result<Zone::Rule> Parse() {
    Zone::Rule r;
    if (!name()) return bad();
    auto standard = offset();
    if (!standard) return bad();
    // POSIX offsets count west of UTC, so "CET-1" gives -(-3600) = 3600 seconds east.
    r.standard = -*standard;
    if (at_end()) return r;
    if (!name()) return bad();
    r.daylight = true;
    // Without an explicit daylight offset, summer time is one hour ahead of standard time.
    r.summer = r.standard + 3600;
    if (!at_end() && peek() != ',') {
      auto summer = offset();
      if (!summer) return bad();
      r.summer = -*summer;
    }
    if (at_end()) {
      r.start = {'M', 3, 2, 0, 0, 7200};  // the United States' rule, as POSIX leaves it to the system
      r.end = {'M', 11, 1, 0, 0, 7200};
      return r;
    }
    // Once a comma appears, both dates are required, and no text may follow the end date.
    if (!take(',') || !date(r.start) || !take(',') || !date(r.end) || !at_end()) return bad();
    return r;
  }

 private:
  static Result<Zone::Rule> bad() { return Fail("invalid time zone rule"); }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A name is either any non-empty text in angle brackets, such as "<+03>", or a run of at least
  // three letters.
  bool name() {
    if (take('<')) {
      const std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    const std::size_t from = i_;
    while (std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
    return i_ - from >= 3;
  }
  // At least one and at most three digits, with a value no larger than max; any further digit is
  // left unread.
  std::optional<int> number(int max) {
    const std::size_t from = i_;
    int n = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) && i_ - from < 3) n = n * 10 + (s_[i_++] - '0');
    if (i_ == from || n > max) return std::nullopt;
    return n;
  }
  // [+-]hh[:mm[:ss]] in seconds (hours up to 167, as the zone files' version 3 allows).
  std::optional<std::int32_t> offset() {
    // Only one sign is taken, so "+-5" fails at the digits.
    const bool negative = take('-');
    if (!negative) take('+');
    auto h = number(167);
    if (!h) return std::nullopt;
    std::int32_t total = *h * 3600;
    if (take(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      total += *m * 60;
      if (take(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        total += *sec;
      }
    }
    return negative ? -total : total;
  }
  // Each form resets the time to 02:00 before an optional "/time". That time uses the offset
  // syntax, so it may be negative or up to 167 hours.
  bool date(Zone::Rule::Date& d) {
    if (take('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !take('.')) return false;
      auto w = number(5);
      if (!w || *w < 1 || !take('.')) return false;
      auto wd = number(6);
      if (!wd) return false;
      d = {'M', *m, *w, *wd, 0, 7200};
    } else if (take('J')) {
      auto n = number(365);
      if (!n || *n < 1) return false;
      d = {'J', 0, 0, 0, *n, 7200};
    } else {
      auto n = number(365);
      if (!n) return false;
      d = {'N', 0, 0, 0, *n, 7200};
    }
    if (take('/')) {
      auto t = offset();
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Big-endian read with no bounds check; callers must first make sure the four bytes exist.
std::uint32_t Be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::int64_t Be64(std::string_view s, std::size_t at) {
  // The halves are joined unsigned and then reinterpreted, so a set top bit gives a negative time.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(Be32(s, at)) << 32) | Be32(s, at + 4));
}

}  // namespace

std::int32_t Zone::Rule::OffsetAt(std::int64_t t) const {
  if (!daylight) return standard;
  const std::int64_t local = t + standard;
  // The year comes from standard local time, using floor division so that instants before 1970
  // fall on the right day.
  const std::int64_t year = civil::CivilFromDays(local >= 0 ? local / kDay : (local - kDay + 1) / kDay).year;
  // The start time is read in standard time and the end time in summer time, and each is turned
  // back into a UTC instant. With CET-1CEST,M3.5.0,M10.5.0/3, 02:00 minus 3600 and 03:00 minus
  // 7200 both fall at 01:00 UTC.
  const std::int64_t begins = DayOf(start, year) * kDay + start.time - standard;
  const std::int64_t ends = DayOf(end, year) * kDay + end.time - summer;
  // Equal instants mean no daylight time at all, as the C library reads them.
  const bool summer_time = begins <= ends ? (t >= begins && t < ends) : !(t >= ends && t < begins);
  return summer_time ? summer : standard;
}

Result<Zone> Zone::FromRule(std::string_view rule) {
  auto parsed = RuleParser(rule).Parse();
  if (!parsed) return Fail(parsed.error());
  Zone z;
  z.initial_ = parsed->standard;
  // With no transitions, OffsetAt goes straight to this rule.
  z.rule_ = std::make_shared<const Rule>(*parsed);
  return z;
}

Result<Zone> Zone::Parse(std::string_view tzif) {
  // The header holds the magic, a version byte, 15 reserved bytes and six big-endian counts at
  // bytes 20 to 43.
  constexpr std::size_t kHeader = 44;
  auto bad = [] { return Fail("invalid zone file"); };
  if (tzif.size() < kHeader || !tzif.starts_with("TZif")) return bad();
  const char version = tzif[4];
  // Bytes of the data block after a header at `at`: transition times and their type indices,
  // 6-byte type records, abbreviation characters, leap records and the two indicator arrays.
  auto block_size = [&](std::size_t at, std::size_t time_size) {
    const std::uint64_t isut = Be32(tzif, at + 20), isstd = Be32(tzif, at + 24), leap = Be32(tzif, at + 28),
                        times = Be32(tzif, at + 32), types = Be32(tzif, at + 36), chars = Be32(tzif, at + 40);
    return times * time_size + times + types * 6 + chars + leap * (time_size + 4) + isstd + isut;
  };
  std::size_t at = 0;
  std::size_t time_size = 4;
  // Version 2 and later repeat the header and data with 64-bit times after the version 1 block;
  // only that second set is read.
  if (version >= '2') {
    at = kHeader + block_size(0, 4);
    time_size = 8;
    if (tzif.size() < at + kHeader || tzif.substr(at, 4) != "TZif") return bad();
  }
  const std::uint64_t times = Be32(tzif, at + 32), types = Be32(tzif, at + 36);
  const std::uint64_t size = block_size(at, time_size);
  // At least one type is needed for initial_, and the whole block must fit in the text before any
  // field in it is read.
  if (types == 0 || tzif.size() < at + kHeader + size) return bad();
  const std::size_t data = at + kHeader;
  const std::size_t indices = data + times * time_size;
  const std::size_t infos = indices + times;

  Zone z;
  // Each type record starts with its offset as a signed 32-bit value; the bytes after it are not
  // read here.
  auto type_offset = [&](std::size_t type) { return static_cast<std::int32_t>(Be32(tzif, infos + type * 6)); };
  constexpr std::int32_t kMaxOffset = 26 * 3600;
  for (std::size_t type = 0; type < types; ++type) {
    if (type_offset(type) < -kMaxOffset || type_offset(type) > kMaxOffset) return bad();
  }
  // Type 0 gives the offset before the first transition.
  z.initial_ = type_offset(0);
  for (std::size_t i = 0; i < times; ++i) {
    const std::size_t type = static_cast<unsigned char>(tzif[indices + i]);
    if (type >= types) return bad();
    z.transitions_.push_back(time_size == 8 ? Be64(tzif, data + i * 8)
                                            : static_cast<std::int32_t>(Be32(tzif, data + i * 4)));
    z.offsets_.push_back(type_offset(type));
    if (i > 0 && z.transitions_[i] <= z.transitions_[i - 1]) return bad();  // they must ascend
  }
  if (version >= '2') {
    // The footer is a rule between two newlines right after the data. Without a closing newline
    // the rest of the text is taken, and a footer that does not parse leaves the zone without a
    // rule instead of failing.
    std::string_view footer = tzif.substr(data + size);
    if (footer.size() >= 2 && footer.front() == '\n') {
      footer = footer.substr(1, footer.find('\n', 1) - 1);
      if (auto rule = RuleParser(footer).Parse(); rule && !footer.empty()) {
        z.rule_ = std::make_shared<const Rule>(*rule);
      }
    }
  }
  return z;
}

std::int32_t Zone::OffsetAt(std::int64_t t) const {
  if (transitions_.empty()) return rule_ ? rule_->OffsetAt(t) : initial_;
  if (t < transitions_.front()) return initial_;
  // upper_bound finds the first transition after t, so each offset applies from its own transition
  // on. With transitions 100 and 200, t = 150 gives offsets_[0], while t = 200 is past the last
  // one and goes to the rule, or to offsets_[1] without one.
  const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (next == transitions_.end() && rule_) return rule_->OffsetAt(t);
  return offsets_[static_cast<std::size_t>(next - transitions_.begin()) - 1];
}

}  // namespace dv::core
