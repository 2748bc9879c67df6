/*
 * Tests the two stages that read a node's event stream. EventParser takes text in any chunking and
 * splits it into lines (LF or CRLF). It dispatches an id and data for each blank-line-terminated
 * event, returns how many lines it completed, and enforces limits on line and message size.
 * EventChecker then decodes each event's data as a JSON envelope and checks it against the
 * expected epoch and the last id it resumes from. It either delivers the envelope, skips it (an
 * empty optional), or fails. The helpers build envelopes as a node sends them, with the id
 * "epoch:sequence".
 */
#include "sources/stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "remote/wire.h"
#include "support/deep_json.h"

namespace dv::sources {
namespace {

// Feeds `stream` in pieces of `piece` bytes (0: all at once) and collects the
// events and the number of completed lines.
using Events = std::vector<std::pair<std::string, std::string>>;  // id, data

// Events in dispatch order and the total count of completed lines over all pieces.
struct Fed {
  Events events;
  std::size_t lines = 0;
};

// Any Feed error fails the expectation and adds no lines for that piece; feeding continues with
// the next piece.
Fed FeedInPieces(std::string_view stream, std::size_t piece) {
  EventParser parser;
  Fed out;
  const EventParser::Dispatch collect = [&](const StreamEvent& e) -> Result<void> {
    out.events.emplace_back(e.id, e.data);
    return {};
  };
  // Piece 0 means one call with the whole stream; an empty stream then makes no calls at all.
  if (piece == 0) piece = stream.size();
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto lines = parser.Feed(stream.substr(at, piece), collect);
    EXPECT_TRUE(lines) << lines.error().message();
    out.lines += lines.value_or(0);
  }
  return out;
}

TEST(EventParser, SameEventsWhateverTheChunking) {
  // Mixes CRLF and LF, a comment line, an event field, and spaces and a tab around an id, so every
  // chunk size splits these at different points.
  const std::string stream =
      ": heartbeat\r\n"
      "event: snapshot\n"
      "id:   E:1 \t\r\n"
      "data: {\"a\":1}\r\n"
      "\r\n"
      "id:E:2\n"
      "data:first\n"
      "data:  second\n"
      "data:\n"
      "data: last\r\n"
      "\n"
      "data: no id\n"
      "\n";
  // The id "   E:1 \t" arrives trimmed on both sides, while data loses at most one leading space.
  const Events want = {
      {"E:1", "{\"a\":1}"},
      // One leading space is removed, no more.
      {"E:2", "first\n second\n\nlast"},
      // The id does not carry over to the next event.
      {"", "no id"},
  };
  for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    const Fed fed = FeedInPieces(stream, piece);
    EXPECT_EQ(fed.events, want) << "pieces of " << piece;
    // Thirteen lines including the three blank ones; a trailing partial line would not count.
    EXPECT_EQ(fed.lines, 13u) << "pieces of " << piece;
  }
}

TEST(EventParser, BlankLineWithoutDataForgetsThePendingId) {
  // The first blank line has no data, so nothing is dispatched and E:1 is dropped. The comment and
  // event lines later leave E:2 in place.
  const Fed fed = FeedInPieces("id: E:1\n\ndata: x\n\nid: E:2\n: comment\nevent: alert\ndata: y\n\n", 0);
  EXPECT_EQ(fed.events, (Events{{"", "x"}, {"E:2", "y"}}));
}

TEST(EventParser, CountsOnlyCompletedLines) {
  EventParser parser;
  const EventParser::Dispatch ignore = [](const StreamEvent&) -> Result<void> { return {}; };
  EXPECT_EQ(parser.Feed("", ignore).value(), 0u);
  // "data: a\n" completes one line; "da" is buffered until its LF arrives.
  EXPECT_EQ(parser.Feed("data: a\nda", ignore).value(), 1u);
  EXPECT_EQ(parser.Feed("ta: b", ignore).value(), 0u);
  // The first LF completes "data: b", the second dispatches the event, and the third is an empty
  // blank line; that makes 3.
  EXPECT_EQ(parser.Feed("\n\n\n", ignore).value(), 3u);
}

TEST(EventParser, DispatchErrorStopsTheFeed) {
  EventParser parser;
  std::vector<std::string> seen;
  const EventParser::Dispatch refuse_second = [&](const StreamEvent& e) -> Result<void> {
    seen.push_back(e.data);
    if (seen.size() == 2) return Fail("refused");
    return {};
  };
  // Feed returns the dispatch error at once, so "3" is never dispatched.
  auto r = parser.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", refuse_second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(EventParser, LineLimit) {
  const EventParser::Dispatch ignore = [](const StreamEvent&) -> Result<void> { return {}; };
  {
    // A line of exactly the limit is fine, also when it arrives in pieces.
    EventParser parser;
    // The line is a comment, so it dispatches nothing; the two pieces together reach the limit
    // only when the LF arrives.
    const std::string half(kMaxStreamLine / 2, 'x');
    ASSERT_TRUE(parser.Feed(": " + half.substr(2), ignore));
    auto r = parser.Feed(half + "\n", ignore);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1u);
  }
  {
    EventParser parser;
    // Limit+1 bytes with no LF fail at once as kStreamInterrupted, without waiting for the line to
    // end.
    auto r = parser.Feed(std::string(kMaxStreamLine + 1, 'x'), ignore);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kStreamInterrupted));
  }
  {
    // Over the limit across pieces, before the line ever ends.
    EventParser parser;
    // "data: " is 6 bytes, so this buffers exactly the limit; the single "y" then tips it over.
    ASSERT_TRUE(parser.Feed("data: " + std::string(kMaxStreamLine - 6, 'x'), ignore));
    auto r = parser.Feed("y", ignore);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kStreamInterrupted));
  }
}

TEST(EventParser, DataLimitCountsTheJoinedMessage) {
  // Two data lines joined by one LF: exactly the limit passes, one byte more fails.
  const std::size_t first = kMaxStreamData / 2;
  // first + 1 LF + second equals kMaxStreamData; for a limit of 1000 that is 500 + 1 + 499.
  const std::size_t second = kMaxStreamData - first - 1;
  for (std::size_t extra : {0, 1}) {
    EventParser parser;
    std::size_t delivered = 0;
    const EventParser::Dispatch count = [&](const StreamEvent& e) -> Result<void> {
      delivered = e.data.size();
      return {};
    };
    const std::string stream =
        "data:" + std::string(first, 'a') + "\ndata:" + std::string(second + extra, 'b') + "\n\n";
    auto r = parser.Feed(stream, count);
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(delivered, kMaxStreamData);
    } else {
      ASSERT_FALSE(r);
      // Unlike an over-long line, an oversized message is not kStreamInterrupted, and dispatch is
      // never called.
      EXPECT_EQ(r.error().message(), "stream message too large");
      EXPECT_FALSE(r.error().Is(kStreamInterrupted));
      EXPECT_EQ(delivered, 0u);
    }
  }
}

// Envelopes as a node sends them.
StreamEvent Event(remote::Envelope e, std::string id = "-") {
  // "-" means derive the id a node would use; any other value lets a test send an id that
  // disagrees with the envelope.
  if (id == "-") id = e.Epoch + ":" + std::to_string(e.Sequence);
  return {std::move(id), core::DumpCompact(remote::ToJSON(e))};
}

// An alert envelope whose snapshot pointer is null.
StreamEvent Alert(std::string epoch, std::uint64_t sequence) {
  remote::Envelope e{std::move(epoch),
                     sequence,
                     "alert",
                     nullptr,
                     std::make_shared<const remote::Alert>(remote::Alert{"a", "codex", "s", "completed", {}})};
  return Event(std::move(e));
}

// A snapshot holding one working session with the given short name, and a status built from it by
// MakeStatus.
StreamEvent Snapshot(std::string epoch, std::uint64_t sequence, std::string short_name = "S1") {
  remote::Snapshot snapshot;
  model::Session s;
  s.SessionShortName = std::move(short_name);
  s.Provider = "codex";
  s.SessionID = "s";
  s.State = "working";
  snapshot.Sessions.push_back({s, 0, {}});
  snapshot.Status = model::MakeStatus({s});
  remote::Envelope e{
      std::move(epoch), sequence, "snapshot", std::make_shared<const remote::Snapshot>(snapshot), nullptr};
  return Event(std::move(e));
}

// Keeps the data and replaces only the id, to make the id disagree with the envelope.
StreamEvent WithId(StreamEvent e, std::string id) {
  e.id = std::move(id);
  return e;
}

// Re-encodes the E:6 alert with only its kind replaced, so the id and sequence still match.
StreamEvent WithKind(std::string kind) {
  core::Json doc = core::Json::parse(Alert("E", 6).data);
  doc["kind"] = kind;
  return {"E:6", doc.dump()};
}

TEST(EventChecker, Sequences) {
  constexpr std::string_view kDeliver = "deliver";
  constexpr std::string_view kSkip = "skip";
  struct Step {
    StreamEvent event;
    std::string_view want;  // kDeliver, kSkip or the error message
  };
  struct Case {
    std::string name;
    std::string last_id;
    std::vector<Step> steps;
  };
  // last_id is where the checker resumes, and "" means fresh. From E:5, sequences up to 5 are
  // skipped (including a snapshot), 6 is delivered, and a repeated 6 is skipped. An alert that
  // jumps ahead, or that comes first when fresh, is a gap, whereas a snapshot at any later
  // sequence restarts the count. Short names "X1" and "S01" are refused.
  const Case cases[] = {
      {"not JSON", "E:5", {{{"E:6", "{\"epoch\":"}, "invalid stream message"}}},
      {"not an envelope", "E:5", {{{"E:6", "[1,2]"}, "invalid stream message"}}},
      {"bad sequence type",
       "E:5",
       {{{"E:6", R"({"epoch":"E","sequence":-1,"kind":"alert"})"}, "invalid stream message"}}},
      {"other epoch", "E:5", {{Alert("F", 6), "stream epoch changed"}}},
      {"unknown kind", "E:5", {{WithKind("hello"), "unsupported stream message"}}},
      {"empty kind", "E:5", {{WithKind(""), "unsupported stream message"}}},
      {"id of another sequence", "E:5", {{WithId(Alert("E", 6), "E:7"), "invalid stream sequence"}}},
      {"id with leading zero", "E:5", {{WithId(Alert("E", 6), "E:06"), "invalid stream sequence"}}},
      {"no id", "E:5", {{WithId(Alert("E", 6), ""), "invalid stream sequence"}}},
      {"id of another epoch", "E:5", {{WithId(Alert("E", 6), "F:6"), "invalid stream sequence"}}},
      {"resumed: old events are skipped, the next ones delivered",
       "E:5",
       {{Alert("E", 5), kSkip},
        {Snapshot("E", 3), kSkip},
        {Alert("E", 6), kDeliver},
        {Alert("E", 6), kSkip},
        {Alert("E", 7), kDeliver}}},
      {"resumed: an alert after a hole is a gap", "E:5", {{Alert("E", 7), "stream sequence gap"}}},
      {"fresh: the first alert is a gap", "", {{Alert("E", 1), "stream sequence gap"}}},
      {"fresh: a snapshot starts the sequence",
       "",
       {{Snapshot("E", 9), kDeliver}, {Alert("E", 10), kDeliver}, {Alert("E", 12), "stream sequence gap"}}},
      {"resumed: a snapshot is accepted after a hole",
       "E:5",
       {{Snapshot("E", 8), kDeliver}, {Alert("E", 9), kDeliver}}},
      {"bad short name", "", {{Snapshot("E", 1, "X1"), "invalid remote session short name"}}},
      {"short name with leading zero", "", {{Snapshot("E", 1, "S01"), "invalid remote session short name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checker is bound to epoch "E"; an envelope of any other epoch fails.
    EventChecker checker("E", c.last_id);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " id " + step.event.id);
      auto r = checker.Check(step.event);
      if (step.want == kDeliver || step.want == kSkip) {
        ASSERT_TRUE(r) << r.error().message();
        // A successful Check yields an optional: empty for skip, and an envelope for deliver.
        EXPECT_EQ(r->has_value(), step.want == kDeliver);
        if (r->has_value()) {
          EXPECT_EQ(step.event.id, (*r)->Epoch + ":" + std::to_string((*r)->Sequence));
        }
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), step.want);
        // Only the gap error may carry kStreamGap.
        EXPECT_EQ(r.error().Is(kStreamGap), step.want == kStreamGap.text);
      }
    }
  }
}

TEST(EventChecker, DeliversTheDecodedEnvelope) {
  EventChecker checker("E", "");
  // From a fresh start the snapshot at 4 sets the base, so the alert at 5 follows on and is
  // delivered.
  auto r = checker.Check(Snapshot("E", 4, "S12"));
  ASSERT_TRUE(r && r->has_value());
  const remote::Envelope& e = **r;
  EXPECT_EQ(e.Kind, "snapshot");
  ASSERT_TRUE(e.Snapshot);
  ASSERT_EQ(e.Snapshot->Sessions.size(), 1u);
  EXPECT_EQ(e.Snapshot->Sessions[0].Session.SessionShortName, "S12");
  EXPECT_EQ(e.Snapshot->Status.Total, 1);

  r = checker.Check(Alert("E", 5));
  ASSERT_TRUE(r && r->has_value());
  ASSERT_TRUE((*r)->Alert);
  EXPECT_EQ((*r)->Alert->Kind, "completed");
}

TEST(ParseSequence, DigitsOnly) {
  EXPECT_EQ(ParseSequence("0"), 0u);
  // The largest std::uint64_t parses; one more overflows and is refused like any other bad input.
  EXPECT_EQ(ParseSequence("18446744073709551615"), 18446744073709551615u);
  for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "1a", "18446744073709551616"}) {
    EXPECT_FALSE(ParseSequence(bad)) << bad;
  }
}

TEST(EventChecker, RefusesNestingPastTheBound) {
  for (const auto& c : dv::testing::kDepthCases) {
    EventChecker checker("E", "");
    // The nested value sits inside the envelope and snapshot objects, hence levels - 2. Too-deep
    // JSON fails with the same message as malformed JSON.
    const std::string data = R"({"epoch":"E","sequence":1,"kind":"snapshot","snapshot":{"x":)" +
                             dv::testing::Nested(c.levels - 2, false) + "}}";
    auto r = checker.Check({"E:1", data});
    if (c.accepted) {
      EXPECT_TRUE(r) << c.levels << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.levels;
      EXPECT_EQ(r.error().message(), "invalid stream message");
    }
  }
}

}  // namespace
}  // namespace dv::sources
