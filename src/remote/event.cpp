/*
 * Builds the node protocol's events as lists of shared text pieces. FormatEvent writes one
 * envelope as a single text, and MakeEvent wraps such a text as a one-piece event.
 * SnapshotEncoder::Encode splits the sorted sessions into runs, reuses the cached texts of a run
 * whose members match the previous call, and encodes the others through encodeRun. Assemble then
 * formats the envelope with one marker session in each list and splices the run pieces in where
 * the markers fall. Each Encode replaces the whole cache, so only runs of the immediately
 * preceding snapshot can be reused.
 */
#include "remote/event.h"

#include <functional>
#include <string_view>
#include <utility>

#include "core/json_writer.h"

namespace dv::remote {
namespace {

// Runs average this many sessions. Where a run ends depends on the sessions'
// own keys, not on their positions, so a session that comes or goes changes
// only its own run and the runs after it stay the same.
constexpr std::size_t kRunLength = 8;
// Caps a run at 16 sessions, so a stretch of keys whose hashes never close a run still ends.
constexpr std::size_t kMaxRunLength = 2 * kRunLength;

// What a piece costs to keep besides its text.
constexpr std::size_t kPieceOverhead = sizeof(std::shared_ptr<const std::string>) + sizeof(std::string) + 32;

// Shared by every assembled event; add, unlike add_text, counts no fresh bytes for it.
const auto kComma = std::make_shared<const std::string>(",");

// A run is cached under the key of its first session.
std::string RunKey(const model::Session& s) { return s.Provider + '\n' + s.SessionID; }

bool EndsRun(const model::Session& s, std::size_t length) {
  if (length >= kMaxRunLength) return true;
  // A session whose key hashes to 15 ends its run (15 % 8 == 7); one hashing to 12 does not,
  // unless the run already holds 16 members.
  return std::hash<std::string>{}(RunKey(s)) % kRunLength == kRunLength - 1;
}

}  // namespace

// Concatenates the pieces in order, reserving the wire size kept in `size`.
std::string Event::Text() const {
  std::string text;
  text.reserve(size);
  for (const auto& piece : pieces) text += *piece;
  return text;
}

std::string FormatEvent(const Envelope& e, std::size_t reserve) {
  std::string text;
  text.reserve(reserve);
  // Epoch "abc" and sequence 7 give the line "id: abc:7".
  text.append("id: ").append(e.Epoch).append(":").append(std::to_string(e.Sequence));
  text.append("\nevent: ").append(e.Kind).append("\ndata: ");
  // The envelope's JSON is written into the same string, after "data: ".
  core::JsonWriter data(text);
  core::WriteJSON(data, e);
  text.append("\n\n");
  return text;
}

EventPtr MakeEvent(std::string text) {
  auto event = std::make_shared<Event>();
  event->size = text.size();
  event->fresh = text.size() + kPieceOverhead;
  event->pieces.push_back(std::make_shared<const std::string>(std::move(text)));
  return event;
}

SnapshotEncoder::Run SnapshotEncoder::encodeRun(std::vector<std::shared_ptr<const model::Session>> members) const {
  std::string status_text, wire_text;
  for (const auto& member : members) {
    // A copy, so the shared session stays as the manager holds it while the node's labels are set.
    model::Session s = *member;
    s.SourceID = label_.SourceID;
    s.SourceEpoch = label_.SourceEpoch;
    s.HostLabel = label_.HostLabel;
    // Commas between sessions inside a run; the comma between runs comes from kComma in Assemble.
    if (!status_text.empty()) {
      status_text += ',';
      wire_text += ',';
    }
    core::JsonWriter status(status_text);
    core::WriteJSON(status, s);
    // The wire form takes its task clock fields from the shared member.
    const WireSession wire{std::move(s), member->TaskSeconds, member->TaskRunningAt};
    core::JsonWriter wire_writer(wire_text);
    core::WriteJSON(wire_writer, wire);
  }
  // Kept for as long as the sessions stay the same: no room to spare.
  status_text.shrink_to_fit();
  wire_text.shrink_to_fit();
  return Run{std::move(members),
             std::make_shared<const std::string>(std::move(status_text)),
             std::make_shared<const std::string>(std::move(wire_text))};
}

SnapshotEncoder::Sessions SnapshotEncoder::Encode(const std::vector<std::shared_ptr<const model::Session>>& sessions,
                                                  Use use) {
  Sessions out;
  // Counts cover every session, whether its run is reused or not.
  for (const auto& s : sessions) ++out.Head.Counts[s->State];
  out.Head.Total = static_cast<std::int64_t>(sessions.size());
  out.Head.OverallState = model::OverallState(out.Head.Counts);

  std::lock_guard lock(mu_);
  std::unordered_map<std::string, Run> runs;
  std::vector<std::shared_ptr<const model::Session>> members;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    members.push_back(sessions[i]);
    // The last session always closes a run; otherwise sessions gather until EndsRun says the run
    // ends.
    if (i + 1 < sessions.size() && !EndsRun(*sessions[i], members.size())) continue;
    std::string key = RunKey(*members.front());
    Run run;
    // The members are compared as pointers in order, so an equal session shared as a new object is
    // encoded again.
    if (auto cached = runs_.find(key); cached != runs_.end() && cached->second.members == members) {
      run = cached->second;  // every session the same as last time: the same text
    } else {
      run = encodeRun(std::move(members));
      out.Fresh += run.status_text->size() + run.wire_text->size() + 2 * kPieceOverhead;
    }
    members.clear();
    out.StatusRuns.push_back(run.status_text);
    out.WireRuns.push_back(run.wire_text);
    runs.insert_or_assign(std::move(key), std::move(run));
  }
  // Runs absent from this snapshot are dropped from the cache.
  runs_ = std::move(runs);
  // Bytes made for a single stream are carried until the next published snapshot, which then
  // counts them.
  if (use == Use::kStream) {
    unpublished_ += out.Fresh;
  } else {
    out.Fresh += std::exchange(unpublished_, 0);
  }
  return out;
}

EventPtr SnapshotEncoder::Assemble(const Sessions& sessions,
                                   const std::string& epoch,
                                   std::uint64_t sequence,
                                   const codexusage::Snapshot& usage,
                                   core::Time at) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->Status = sessions.Head;
  snapshot->Usage = usage;
  snapshot->At = at;
  Envelope e{epoch, sequence, "snapshot", snapshot, nullptr};
  // With no runs there is nothing to splice.
  if (sessions.StatusRuns.empty()) return MakeEvent(FormatEvent(e));

  // The envelope with one marker session in each list, written as usual, and
  // cut where the markers are: everything around the two lists comes from the
  // records' own descriptions.
  model::Session marker;
  marker.SessionID = "\x01";
  snapshot->Status.Sessions = {marker};
  snapshot->Sessions = {WireSession{marker, 0, {}}};
  const std::string skeleton = FormatEvent(e);
  const std::string status_marker = core::ToJSONText(marker);
  const std::string wire_marker = core::ToJSONText(snapshot->Sessions.front());
  // The wire list follows the status list in the skeleton, so its marker is searched for after the
  // first marker.
  const std::size_t first = skeleton.find(status_marker);
  const std::size_t second = skeleton.find(wire_marker, first + status_marker.size());

  auto event = std::make_shared<Event>();
  auto add = [&](std::shared_ptr<const std::string> piece) {
    event->size += piece->size();
    event->pieces.push_back(std::move(piece));
  };
  auto add_text = [&](std::string text) {
    event->fresh += text.size() + kPieceOverhead;
    add(std::make_shared<const std::string>(std::move(text)));
  };
  auto add_runs = [&](const std::vector<std::shared_ptr<const std::string>>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) add(kComma);
      add(runs[i]);
    }
  };
  // For 3 runs per list: 3 runs and 2 commas in each list plus 3 texts make 13 pieces, within the
  // 15 reserved.
  event->pieces.reserve(4 * sessions.StatusRuns.size() + 3);
  add_text(skeleton.substr(0, first));
  add_runs(sessions.StatusRuns);
  add_text(skeleton.substr(first + status_marker.size(), second - first - status_marker.size()));
  add_runs(sessions.WireRuns);
  add_text(skeleton.substr(second + wire_marker.size()));
  // Adds the runs this snapshot encoded and the piece list's own storage to its cost.
  event->fresh += sessions.Fresh + event->pieces.capacity() * sizeof(event->pieces.front());
  return event;
}

}  // namespace dv::remote
