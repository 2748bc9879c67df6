/*
 * Turns sessions and Codex usage snapshots into what a desk device is sent. Ranked drops sessions
 * of unknown providers and ended ones, then orders the rest by Priority and then by
 * SessionIdentity; Selected takes the first max of them. SessionPayload builds the comma-separated
 * entry text. SessionCommand later splits off its first five fields and wraps the entry in an
 * AT+SESSION line with the epoch, key, revision and live task seconds. UsageCommands writes one
 * AT+USAGE line per usage window, with limits ordered by id.
 */
#include "device/projection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "adapter/adapter.h"
#include "core/text.h"
#include "device/link.h"

namespace dv::device {
namespace {

namespace state = model::state;

// The states a device may be told about: the session vocabulary, less "ended".
constexpr std::string_view kShownStates[] = {state::kInitializing,
                                             state::kReady,
                                             state::kWorking,
                                             state::kThinking,
                                             state::kPermissionRequired,
                                             state::kWaitingForInput,
                                             state::kStale,
                                             state::kTaskSuccess,
                                             state::kTaskCanceled,
                                             state::kTaskFailed,
                                             state::kOffline};
// Only these last-task statuses reach the device; any other is sent as "-" with a finish time of
// 0.
constexpr std::string_view kTaskStatuses[] = {"completed", "cancelled", "failed"};

template <std::size_t N>
bool OneOf(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// A field that sits between commas on the device's line: printable ASCII
// without a comma.
bool PlainField(std::string_view text) {
  // A comma or a control byte would shift or break the fields that follow, so a host label or
  // short name containing one makes the whole entry unshowable.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != ','; });
}

// Letters, digits and - _ . ~ pass through; every other byte of a project name is percent-encoded,
// so that field cannot carry a comma.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Always yields four comma-separated values. They are empty without adapter support, all "?" when
// usage is missing or out of range, and otherwise used tokens, window tokens, basis points and
// update time; for example 50000 of 200000 at 25% gives 50000,200000,2500 and then the time.
std::string ContextValues(const model::Session& s, const adapter::Adapter& a) {
  if (!a.IsContextSupported()) return ",,,";
  const auto& u = s.ContextUsage;
  if (u && u->WindowTokens >= 1 && u->UsedTokens >= 0 && u->UsedTokens <= u->WindowTokens && u->UsedPercent >= 0 &&
      u->UsedPercent <= 100) {
    return fmt::format(
        "{},{},{},{}", u->UsedTokens, u->WindowTokens, BasisPoints(u->UsedPercent), UnixOrZero(u->UpdatedAt));
  }
  return "?,?,?,?";
}

}  // namespace

int Priority(std::string_view s) {
  if (s == state::kPermissionRequired || s == state::kWaitingForInput) return 0;
  if (s == state::kTaskFailed || s == state::kTaskCanceled || s == state::kTaskSuccess) return 1;
  if (s == state::kThinking || s == state::kWorking || s == state::kStale) return 2;
  if (s == state::kReady || s == state::kInitializing || s == state::kOffline) return 3;
  return 0;
}

std::string SessionIdentity(const model::Session& s) {
  // The epoch is only added after a source id. Provider "p" and session "a1" give "p:a1"; with
  // source "n1" and epoch "3" the identity is "n1:3:p:a1".
  if (s.SourceID.empty()) return s.Provider + ":" + s.SessionID;
  std::string id = s.SourceID;
  if (!s.SourceEpoch.empty()) id += ":" + s.SourceEpoch;
  return id + ":" + s.Provider + ":" + s.SessionID;
}

std::string ChangeIdentity(const service::Change& c) {
  if (c.SourceID.empty()) return c.Provider + ":" + c.SessionID;
  return c.SourceID + ":" + c.Provider + ":" + c.SessionID;
}

std::vector<const model::Session*> Ranked(const std::vector<model::Session>& sessions) {
  struct Candidate {
    int priority;
    std::string identity;
    const model::Session* session;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(sessions.size());
  for (const auto& s : sessions) {
    // SessionPayload would refuse a session without an adapter anyway, and ended sessions are
    // never shown.
    if (adapter::Get(s.Provider) == nullptr || s.State == state::kEnded) continue;
    candidates.push_back({Priority(s.State), SessionIdentity(s), &s});
  }
  // Identity breaks ties within a priority, so sessions of equal priority keep the same order
  // between calls.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.priority, a.identity) < std::tie(b.priority, b.identity);
  });
  std::vector<const model::Session*> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.session);
  return out;
}

std::vector<model::Session> Selected(const std::vector<model::Session>& sessions, int max) {
  std::vector<model::Session> out;
  for (const model::Session* s : Ranked(sessions)) {
    if (std::ssize(out) >= max) break;
    out.push_back(*s);
  }
  return out;
}

std::optional<std::string> SessionPayload(const model::Session& s) {
  const adapter::Adapter* a = adapter::Get(s.Provider);
  if (a == nullptr || !OneOf(s.State, kShownStates)) return std::nullopt;
  // A task status outside the vocabulary reads as no last task.
  const bool task = s.LastTask && OneOf(s.LastTask->Status, kTaskStatuses);
  const std::string host = s.HostLabel.empty() ? std::string("LOCAL") : s.HostLabel;
  const std::string short_name = s.SessionShortName.empty() ? std::string("S1") : s.SessionShortName;
  if (!PlainField(host) || !PlainField(short_name)) return std::nullopt;
  // The fifth value is the stored task seconds, which SessionCommand replaces with the live count;
  // the context part expands to four fields of its own.
  return fmt::format("{},{},{},{},{},{},{},{},{}",
                     a->Name(),
                     s.State,
                     task ? s.LastTask->Status : "-",
                     task ? UnixOrZero(s.LastTask->FinishedAt) : 0,
                     s.TaskSeconds,
                     ContextValues(s, *a),
                     ProjectName(s),
                     host,
                     short_name);
}

std::string ProjectName(const model::Session& s) {
  // CWD is preferred. Trailing slashes and backslashes are trimmed so that the last segment is
  // taken, e.g. "/home/u/proj/" gives "proj".
  std::string_view path = !s.CWD.empty() ? s.CWD : s.Project;
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (const std::size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path == "." || path == "..") return "";
  std::string name;
  for (std::size_t pos = 0; pos < path.size();) {
    const core::DecodedRune r = core::DecodeRune(path, pos);
    // A zero-size decode would never advance, so it ends the name.
    if (r.size == 0) break;
    const std::string_view bytes = path.substr(pos, r.size);
    pos += r.size;
    // Invalid sequences and control runes are dropped, not replaced.
    if (!r.valid || core::IsControl(r.rune)) continue;
    // The cap is 64 bytes before encoding, and it never splits a character.
    if (name.size() + bytes.size() > 64) break;
    name += bytes;
  }
  return core::PercentEncode(name, Unreserved);
}

std::uint32_t TaskSeconds(core::Time now, const model::Session& s) {
  std::uint64_t total = s.TaskSeconds;
  // Time counts only while a task runs and its start lies before now.
  if (!s.TaskRunningAt.IsZero() && s.TaskRunningAt < now) {
    total += static_cast<std::uint64_t>(now.Sub(s.TaskRunningAt) / std::chrono::seconds(1));
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::int64_t BasisPoints(double percent) {
  // NaN and infinities give 0; otherwise the value is clamped and rounded, e.g. 42.5 gives 4250
  // and 150 gives 10000.
  if (!std::isfinite(percent)) return 0;
  return static_cast<std::int64_t>(std::round(std::clamp(percent, 0.0, 100.0) * 100));
}

std::int64_t UnixOrZero(core::Time t) { return t.IsZero() ? 0 : t.UnixSeconds(); }

std::optional<std::string> SessionCommand(std::string_view epoch, core::Time now, const Projected& p) {
  // provider, state, task status, task finish time, stored task seconds, and the tail.
  std::string_view rest = p.Payload;
  // A payload with fewer than five commas yields nothing; everything after the fifth comma is
  // copied unchanged.
  std::string_view fields[5];
  for (auto& field : fields) {
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    field = rest.substr(0, comma);
    rest.remove_prefix(comma + 1);
  }
  const std::string revision = std::to_string(p.Revision);
  const std::string seconds = std::to_string(TaskSeconds(now, p.Session));
  std::string line = fmt::format("AT+SESSION={},{},{},{},{},{},{},{},{}",
                                 epoch,
                                 p.Key,
                                 revision,
                                 fields[0],
                                 fields[1],
                                 fields[2],
                                 fields[3],
                                 seconds,
                                 rest);
  constexpr std::size_t kLongestRevision = 20;  // 18446744073709551615
  constexpr std::size_t kLongestSeconds = 10;   // 4294967295
  // Measures the line with revision and seconds at their widest forms; e.g. revision "7" and
  // seconds "90" count as 20 and 10 bytes, which adds 27 to the size.
  const std::size_t longest = line.size() - revision.size() - seconds.size() + kLongestRevision + kLongestSeconds;
  if (longest + 2 > kMaxLine) return std::nullopt;
  return line;
}

std::vector<std::string> UsageCommands(std::string_view epoch,
                                       const codexusage::Snapshot& snapshot,
                                       int max,
                                       const ZoneOffset& zone) {
  std::vector<std::string> lines;
  // An unavailable snapshot, a missing limit list or a non-positive max gives no lines.
  if (!snapshot.Available || max <= 0 || !snapshot.Limits) return lines;
  std::vector<const codexusage::Limit*> limits;
  for (const auto& l : *snapshot.Limits) limits.push_back(&l);
  // Sorting by ID ties the numbering l1, l2, ... to the same limits while the set of ids stays the
  // same.
  std::sort(limits.begin(), limits.end(), [](const auto* a, const auto* b) { return a->ID < b->ID; });
  const std::int64_t updated = UnixOrZero(snapshot.UpdatedAt);
  // Peer numbers are not trusted to stay in range: products saturate.
  auto seconds_of = [](std::int64_t minutes) -> std::int64_t {
    if (minutes <= 0) return 0;
    return minutes > std::numeric_limits<std::int64_t>::max() / 60 ? std::numeric_limits<std::int64_t>::max()
                                                                   : minutes * 60;
  };
  for (std::size_t i = 0; i < limits.size(); ++i) {
    // Ids count in base 36 from l1, so the 37th limit is "l11". An id longer than eight characters
    // ends the listing.
    const std::string id = "l" + Base36(i + 1);
    if (id.size() > 8) break;
    const std::pair<const char*, const std::optional<codexusage::Window>*> windows[] = {
        {"primary", &limits[i]->Primary}, {"secondary", &limits[i]->Secondary}};
    for (const auto& [name, window] : windows) {
      // A limit adds one line for each window it has, so it yields zero, one or two lines.
      if (!*window) continue;
      const codexusage::Window& w = **window;
      // A missing reset time is sent as 0, and the zone field is then "-".
      const std::int64_t resets = w.ResetsAt.value_or(0);
      lines.push_back(fmt::format("AT+USAGE={},codex,{},{},{},{},{},{},{}",
                                  epoch,
                                  id,
                                  name,
                                  w.UsedPercent ? std::to_string(BasisPoints(*w.UsedPercent)) : "-",
                                  resets,
                                  seconds_of(w.WindowDurationMins.value_or(0)),
                                  updated,
                                  resets > 0 ? std::to_string(zone(resets)) : "-"));
      // The cap counts lines, not limits, so it can stop between a limit's primary and secondary
      // windows.
      if (static_cast<int>(lines.size()) >= max) return lines;
    }
  }
  return lines;
}

std::string Base36(std::uint64_t n) {
  // Digits come out least significant first and are then reversed; e.g. 71 gives remainders 35
  // ("z") and then 1, so the result is "1z".
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    const auto digit = static_cast<int>(n % 36);
    out.push_back(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace dv::device
