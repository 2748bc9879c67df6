// What a desk device shows of the sessions and the Codex usage: which sessions
// (the most urgent first), the text of each entry, and the command lines that
// write them. Pure functions; the connection worker decides when to send.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codexusage/usage.h"
#include "core/time.h"
#include "model/session.h"
#include "service/change.h"

namespace dv::device {

// Lower shows first: waiting for the user, then results, then busy, then idle.
int Priority(std::string_view state);

// The identity a session is keyed by across nodes: source id (":" source epoch)
// ":" provider ":" session id, or provider ":" session id without a source id.
std::string SessionIdentity(const model::Session& s);
// The identity an alert is about, which equals the session's identity because
// the sources manager stamps SourceID so.
std::string ChangeIdentity(const service::Change& c);

// The sessions to show: known providers only, none ended, by priority and then
// identity, at most `max`.
std::vector<model::Session> Selected(const std::vector<model::Session>& sessions, int max);
// Every session that may be shown, in that order.
std::vector<const model::Session*> Ranked(const std::vector<model::Session>& sessions);

// The nine comma-separated display texts of an entry; nothing when the session
// cannot be shown as the protocol allows (a state outside the vocabulary, a
// host label or short name that would shift the fields).
std::optional<std::string> SessionPayload(const model::Session& s);
std::string ProjectName(const model::Session& s);
// Stored task seconds plus those of a task running since before `now`, capped.
std::uint32_t TaskSeconds(core::Time now, const model::Session& s);
// A percentage as basis points, 0 to 10000.
std::int64_t BasisPoints(double percent);
// Unix seconds of `t`; an unset time is 0.
std::int64_t UnixOrZero(core::Time t);

struct Projected {
  std::string Key;
  std::string Identity;
  std::string Payload;
  std::uint64_t Revision = 1;
  model::Session Session;
};

// "AT+SESSION=" with the 15 fields; nothing when the line could be longer than
// a command line may be (counted with the longest revision and task time, so
// that an entry that can be written once can always be written again).
std::optional<std::string> SessionCommand(std::string_view epoch, core::Time now, const Projected& p);

// The UTC offset in minutes of the host's zone at a Unix time.
using ZoneOffset = std::function<int(std::int64_t unix_seconds)>;

// The "AT+USAGE=" lines for a snapshot, at most `max`.
std::vector<std::string> UsageCommands(std::string_view epoch,
                                       const codexusage::Snapshot& snapshot,
                                       int max,
                                       const ZoneOffset& zone);

// Base-36 in lower case: the counters of session keys and usage entry ids.
std::string Base36(std::uint64_t n);

}  // namespace dv::device
