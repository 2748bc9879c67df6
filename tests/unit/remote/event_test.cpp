/*
 * Checks SnapshotEncoder, which turns a sorted list of shared sessions into runs of pre-written
 * text that Assemble joins into one snapshot event. Make builds varied sessions, and Share sorts
 * them by provider and session ID in the order the encoder receives them. Expected writes the same
 * envelope through FormatEvent, so the two byte streams can be compared. The first test drives one
 * encoder through additions, edits and removals. The second checks that unchanged sessions reuse
 * the very same run pieces, comparing the piece addresses that Pieces collects.
 */
#include "remote/event.h"

#include <gtest/gtest.h>

#include <set>

namespace dv::remote {
namespace {

using SharedSessions = std::vector<std::shared_ptr<const model::Session>>;

// The encoder stamps both 64-character IDs and the host label onto every session, and Expected
// copies the same three values onto each session so the bytes agree.
const SnapshotEncoder::Label kLabel{std::string(64, 'c'), std::string(64, 'e'), "LOCAL"};

// Spreads features by index so that runs mix them. For i = 7 the session is codex (7 % 3 = 1),
// with ID s1007 and short name S8, and its working directory carries a non-ASCII letter, quotes
// and a newline that need escaping. For i = 0 it is claude, with RecentToolIDs set. TaskRunningAt
// differs per index, while LastEventAt is shared.
model::Session Make(int i, std::string state = "working") {
  model::Session s;
  s.Provider = i % 3 == 0 ? "claude" : "codex";
  s.SessionID = "s" + std::to_string(1000 + i);
  s.SessionShortName = "S" + std::to_string(i + 1);
  s.State = std::move(state);
  s.CWD = i % 7 == 0 ? "/home/dév/\"quoted\"\n" : "/home/dev/project";
  s.TaskSeconds = static_cast<std::uint32_t>(i);
  s.TaskRunningAt = core::Time::FromUnix(1772355907 + i, i);
  s.LastEventAt = core::Time::FromUnix(1772355907);
  if (i % 5 == 0) s.RecentToolIDs = {"a", "b"};
  return s;
}

SharedSessions Share(const std::vector<model::Session>& sessions) {
  SharedSessions out;
  for (const auto& s : sessions) out.push_back(std::make_shared<const model::Session>(s));
  // Expected writes sessions in the order given, so the compared bytes agree only if both sides
  // see this same sorted list.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a->Provider, a->SessionID) < std::tie(b->Provider, b->SessionID);
  });
  return out;
}

// The envelope as the protocol's records describe it, written the plain way.
std::string Expected(const SharedSessions& sessions, std::uint64_t sequence, const codexusage::Snapshot& usage) {
  auto snapshot = std::make_shared<Snapshot>();
  std::vector<model::Session> labelled;
  for (const auto& s : sessions) {
    model::Session copy = *s;
    copy.SourceID = kLabel.SourceID;
    copy.SourceEpoch = kLabel.SourceEpoch;
    copy.HostLabel = kLabel.HostLabel;
    labelled.push_back(copy);
    snapshot->Sessions.push_back(WireSession{copy, copy.TaskSeconds, copy.TaskRunningAt});
  }
  // Status is built from the labelled copies, so its per-session entries carry the label as well.
  snapshot->Status = model::MakeStatus(std::move(labelled));
  snapshot->Usage = usage;
  // This time must equal the one each test passes to Assemble, or the envelopes differ in their at
  // field.
  snapshot->At = core::Time::FromUnix(1772355999, 123);
  return FormatEvent(Envelope{kLabel.SourceEpoch, sequence, "snapshot", snapshot, nullptr});
}

// Collects piece addresses rather than contents, so the overlap between two events counts only
// text objects that are actually reused.
std::set<const std::string*> Pieces(const Event& e) {
  std::set<const std::string*> out;
  for (const auto& p : e.pieces) out.insert(p.get());
  return out;
}

// The pieces are the plain writing's bytes, whatever the sessions, through
// additions, changes and removals that reuse earlier runs.
TEST(SnapshotEncoder, WritesTheBytesOfThePlainEnvelope) {
  SnapshotEncoder encoder(kLabel);
  codexusage::Snapshot usage;
  usage.Available = true;
  const core::Time at = core::Time::FromUnix(1772355999, 123);

  std::vector<model::Session> sessions;
  for (int i = 0; i < 300; ++i) sessions.push_back(Make(i));
  struct Step {
    const char* what;
    std::function<void()> apply;
  };
  // The steps apply in order to the same vector and the same encoder, so each step encodes against
  // whatever the encoder kept from the step before. The unchanged step reruns the first list
  // exactly.
  const Step steps[] = {
      {"300 sessions", [] {}},
      {"unchanged", [] {}},
      {"one changed", [&] { sessions[150].State = "permission_required"; }},
      {"one added", [&] { sessions.push_back(Make(1000)); }},
      {"ten removed", [&] { sessions.erase(sessions.begin() + 20, sessions.begin() + 30); }},
      {"one left", [&] { sessions.resize(1); }},
      {"none", [&] { sessions.clear(); }},
  };
  std::uint64_t sequence = 0;
  for (const auto& step : steps) {
    step.apply();
    const SharedSessions shared = Share(sessions);
    // The sequence is incremented before use, so the first step sends 1, and Expected is given the
    // same number.
    const EventPtr event = SnapshotEncoder::Assemble(encoder.Encode(shared), kLabel.SourceEpoch, ++sequence, usage, at);
    const std::string text = event->Text();
    EXPECT_EQ(text, Expected(shared, sequence, usage)) << step.what;
    // The event's recorded size must equal the length of its assembled text.
    EXPECT_EQ(event->size, text.size()) << step.what;
  }
}

// An unchanged session is encoded once: the next snapshot holds the same run
// pieces, and a change makes only its own run anew.
TEST(SnapshotEncoder, UnchangedRunsAreTheSamePieces) {
  SnapshotEncoder encoder(kLabel);
  std::vector<model::Session> sessions;
  for (int i = 0; i < 1000; ++i) sessions.push_back(Make(i));
  SharedSessions shared = Share(sessions);
  const auto first = encoder.Encode(shared);
  // With 1000 sessions, a run count between 41 and 399 means each run groups a few sessions,
  // neither one session nor all of them.
  EXPECT_GT(first.StatusRuns.size(), 40u) << "runs of a few sessions";
  EXPECT_LT(first.StatusRuns.size(), 400u);

  const auto again = encoder.Encode(shared);
  EXPECT_EQ(again.StatusRuns, first.StatusRuns);
  EXPECT_EQ(again.WireRuns, first.WireRuns);
  // Fresh counts newly written output, and re-encoding the same pointers writes nothing new.
  EXPECT_EQ(again.Fresh, 0u);

  // A new object replaces the pointer at index 500, so the session seen by the first encoding is
  // left unchanged.
  auto changed = std::make_shared<model::Session>(*shared[500]);
  changed->State = "waiting_for_input";
  shared[500] = changed;
  const auto after = encoder.Encode(shared);
  ASSERT_EQ(after.StatusRuns.size(), first.StatusRuns.size());
  int differ = 0;
  for (std::size_t i = 0; i < after.StatusRuns.size(); ++i) differ += after.StatusRuns[i] != first.StatusRuns[i];
  // Exactly one status run differs: the run holding session 500.
  EXPECT_EQ(differ, 1);
  EXPECT_GT(after.Fresh, 0u);
  EXPECT_LT(after.Fresh * 10, first.Fresh) << "only the changed run is new";

  const codexusage::Snapshot usage;
  const auto a = SnapshotEncoder::Assemble(first, "e", 1, usage, {});
  const auto b = SnapshotEncoder::Assemble(after, "e", 2, usage, {});
  std::size_t shared_pieces = 0;
  const auto pieces = Pieces(*a);
  for (const auto* p : Pieces(*b)) shared_pieces += pieces.contains(p);
  // With N runs, all status runs and wire runs except the changed one of each appear as the same
  // piece objects in both events, which is at least 2N − 2 shared pieces.
  EXPECT_GE(shared_pieces, 2 * first.StatusRuns.size() - 2);
  EXPECT_LT(b->fresh * 10, a->fresh) << "keeping the second snapshot costs little beyond the first";
}

}  // namespace
}  // namespace dv::remote
