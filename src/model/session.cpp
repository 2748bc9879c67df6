/*
 * Implements the tests over the event and state vocabularies, the status summary, and session keys
 * and short names. MakeStatus counts sessions by their State string and passes the counts to
 * OverallState. OverallState walks kOverallOrder and returns the first state with a positive
 * count, so the order of that array is the ranking: waiting states outrank active ones, which
 * outrank stale, the results, ready, initializing and offline. A state outside that order, such as
 * ended, is counted but never chosen.
 */
#include "model/session.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace dv::model {
namespace {

using core::Json;
using core::OrderedJson;

// The size must equal the number of entries. An extra entry fails to compile; a missing one leaves
// an empty view, and the empty name would then count as known.
constexpr std::array<std::string_view, 9> kEvents = {
    event::kStarted,
    event::kWorking,
    event::kPermissionRequired,
    event::kWaitingForInput,
    event::kCompleted,
    event::kCancelled,
    event::kFailed,
    event::kEnded,
    event::kHeartbeat,
};

// Rank order for OverallState, highest first. For example, {working: 2, permission_required: 1}
// gives permission_required, and {ready: 3, stale: 1} gives stale.
constexpr std::array<std::string_view, 11> kOverallOrder = {
    state::kPermissionRequired,
    state::kWaitingForInput,
    state::kThinking,
    state::kWorking,
    state::kStale,
    state::kTaskFailed,
    state::kTaskCanceled,
    state::kTaskSuccess,
    state::kReady,
    state::kInitializing,
    state::kOffline,
};

template <std::size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

bool IsKnownEvent(std::string_view name) { return OneOf(name, kEvents); }

bool IsResultEvent(std::string_view name) {
  return name == event::kCompleted || name == event::kCancelled || name == event::kFailed;
}

bool IsActiveState(std::string_view s) { return s == state::kWorking || s == state::kThinking || IsWaitingState(s); }

bool IsWaitingState(std::string_view s) { return s == state::kPermissionRequired || s == state::kWaitingForInput; }

bool IsResultState(std::string_view s) {
  return s == state::kTaskSuccess || s == state::kTaskCanceled || s == state::kTaskFailed;
}

// The lookup goes through the ranked states, not through the map's alphabetical order. A count of
// zero or below does not rank, and an empty map yields idle.
std::string_view OverallState(const std::map<std::string, std::int64_t>& counts) {
  for (std::string_view s : kOverallOrder) {
    const auto it = counts.find(std::string(s));
    if (it != counts.end() && it->second > 0) return s;
  }
  return state::kIdle;
}

Status MakeStatus(std::vector<Session> sessions) {
  Status status;
  // operator[] creates a zero entry the first time it sees a state, so Counts holds only states
  // that occur. Two working sessions give Counts["working"] == 2.
  for (const auto& s : sessions) ++status.Counts[s.State];
  status.Total = static_cast<std::int64_t>(sessions.size());
  status.OverallState = OverallState(status.Counts);
  status.Sessions = std::move(sessions);
  return status;
}

// A length of 2 to 11 allows S plus at most ten digits, and a second character of 1 to 9 forbids a
// leading zero. Ten digits reach at most 9999999999, which fits in uint64 without overflow. The
// final check limits the value to 32 bits: S4294967295 passes, while S4294967296, S0 and S01 fail.
bool ValidSessionShortName(std::string_view name) {
  if (name.size() < 2 || name.size() > 11 || name[0] != 'S' || name[1] < '1' || name[1] > '9') return false;
  std::uint64_t value = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;  // also refuses plus, minus and space
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value >= 1 && value <= 0xFFFFFFFFu;
}

std::string SessionShortName(std::uint32_t number) { return "S" + std::to_string(number); }

// The key is sized once and built with no escaping. For example, ("p", "abc") gives "p:abc".
std::string SessionKey(std::string_view provider, std::string_view session_id) {
  std::string key;
  key.reserve(provider.size() + 1 + session_id.size());
  key.append(provider).push_back(':');
  key.append(session_id);
  return key;
}

}  // namespace dv::model
