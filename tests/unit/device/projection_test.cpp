/*
 * Exercises how sessions become device lines: which sessions are chosen and in what order, their
 * identities, the comma-separated payload and the limits on its fields, project names taken from
 * working directories, number helpers, and the AT+SESSION and AT+USAGE commands. The helper S
 * builds a local session whose provider defaults to "codex".
 */
#include "device/projection.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dv::device {
namespace {

using namespace std::chrono_literals;

const core::Time kNow = core::Time::FromUnix(1772355907);

model::Session S(std::string id, std::string state, std::string provider = "codex") {
  model::Session s;
  s.Provider = std::move(provider);
  s.SessionID = std::move(id);
  s.State = std::move(state);
  return s;
}

TEST(Projection, SelectionByPriorityThenIdentityWithinCapacity) {
  const std::vector<model::Session> sessions{S("a", "working"),
                                             S("b", "permission_required"),
                                             S("c", "task_success"),
                                             S("d", "ready"),
                                             S("e", "waiting_for_input"),
                                             S("f", "ended"),
                                             S("g", "permission_required", "gemini")};
  std::vector<std::string> shown;
  // With room for three, the permission request, the wait for input and the task result win over
  // the working and ready sessions. "g" is left out despite its state because its provider is
  // "gemini".
  for (const auto& s : Selected(sessions, 3)) shown.push_back(s.SessionID);
  EXPECT_EQ(shown, (std::vector<std::string>{"b", "e", "c"}));
  EXPECT_EQ(Selected(sessions, 16).size(), 5u) << "ended sessions and unknown providers never show";

  // A session with a source gets "SourceID:SourceEpoch:" in front of "provider:id". A change
  // carrying that source as one "node:ep" string maps to the same identity.
  model::Session remote = S("x", "working");
  remote.SourceID = "node";
  remote.SourceEpoch = "ep";
  EXPECT_EQ(SessionIdentity(remote), "node:ep:codex:x");
  EXPECT_EQ(SessionIdentity(S("x", "working")), "codex:x");
  EXPECT_EQ(ChangeIdentity({"codex", "x", "completed", {}, "node:ep"}), "node:ep:codex:x");
}

TEST(Projection, Payload) {
  model::Session s = S("a", "task_success");
  s.CWD = "/home/dev/my app\\";
  s.TaskSeconds = 42;
  s.LastTask = std::make_shared<const model::TaskResult>(model::TaskResult{"completed", "t", kNow, ""});
  s.ContextUsage = std::make_shared<const model::ContextUsage>(model::ContextUsage{42.345, 10, 100, kNow});
  // Fields in order: provider, state, last task status, its time, task seconds, used tokens,
  // window, used percent in basis points (42.345 gives 4235), usage time, project, host label
  // defaulting to LOCAL, and short name defaulting to S1.
  EXPECT_EQ(SessionPayload(s), "codex,task_success,completed,1772355907,42,10,100,4235,1772355907,my%20app,LOCAL,S1");

  s.ContextUsage = std::make_shared<const model::ContextUsage>(model::ContextUsage{50, 200, 100, kNow});
  s.LastTask = std::make_shared<const model::TaskResult>(model::TaskResult{"exploded", "t", kNow, ""});
  s.HostLabel = "BOX_1";
  s.SessionShortName = "S12";
  // All four context fields turn to "?" together once used tokens exceed the window, and the
  // unknown status leaves "-" with a time of 0.
  EXPECT_EQ(SessionPayload(s), "codex,task_success,-,0,42,?,?,?,?,my%20app,BOX_1,S12")
      << "used tokens above the window, and a task status outside the vocabulary";

  for (const char* state : {"working,x", "ended", "", "sleeping"}) {
    // A state containing a comma, an ended or empty state, or a state the code does not know gives
    // no payload.
    EXPECT_FALSE(SessionPayload(S("a", state))) << state;
  }
  model::Session bad = S("a", "working");
  bad.HostLabel = "A,B";
  EXPECT_FALSE(SessionPayload(bad)) << "a comma would shift the fields";
  bad.HostLabel = "LAB";
  bad.SessionShortName = "S1\n";
  EXPECT_FALSE(SessionPayload(bad));
}

TEST(Projection, ProjectNames) {
  const struct {
    std::string cwd, project, name;
  } cases[] = {
      {"/home/dev/my app\\", "", "my%20app"},
      {".", "", ""},
      {"/a/..", "", ""},
      {"", "fallback", "fallback"},
      {"C:\\work\\tool", "", "tool"},
      {"/x/caf\xc3\xa9\x01\xff", "", "caf%C3%A9"},
      {"/x/" + std::string(70, 'a'), "", std::string(64, 'a')},
      {"/x/" + std::string(63, 'a') + "\xc3\xa9", "", std::string(63, 'a')},
  };
  // The last path part is taken after trailing slashes and backslashes, and "." or ".." gives
  // nothing. An empty CWD falls back to Project. A valid two-byte sequence is percent-encoded
  // while control and bad bytes are dropped, and the raw name is cut to 64 bytes without splitting
  // a character.
  for (const auto& c : cases) {
    model::Session s;
    s.CWD = c.cwd;
    s.Project = c.project;
    EXPECT_EQ(ProjectName(s), c.name) << c.cwd;
  }
}

TEST(Projection, NumbersAndCommands) {
  // Percent times one hundred, rounded, so 42.345 gives 4235. Results clamp to 0..10000, and NaN
  // and infinity both give 0 rather than the upper bound.
  EXPECT_EQ(BasisPoints(42.345), 4235);
  EXPECT_EQ(BasisPoints(-1), 0);
  EXPECT_EQ(BasisPoints(150), 10000);
  EXPECT_EQ(BasisPoints(NAN), 0);
  EXPECT_EQ(BasisPoints(INFINITY), 0);
  EXPECT_EQ(Base36(1), "1");
  EXPECT_EQ(Base36(36), "10");
  EXPECT_EQ(UnixOrZero({}), 0) << "an unset time is 0, not the year 1";

  model::Session s = S("a", "working");
  // Time elapsed since TaskRunningAt is added to the stored seconds. 4294967000 plus 10 gives
  // 4294967010, while plus 1000 would pass 4294967295 and stops there.
  s.TaskSeconds = 4294967000u;
  s.TaskRunningAt = kNow.Add(-10s);
  EXPECT_EQ(TaskSeconds(kNow, s), 4294967010u);
  s.TaskRunningAt = kNow.Add(-1000s);
  EXPECT_EQ(TaskSeconds(kNow, s), 4294967295u) << "saturates";
  s.TaskRunningAt = kNow.Add(10s);
  EXPECT_EQ(TaskSeconds(kNow, s), 4294967000u) << "a start in the future adds nothing";

  s.TaskSeconds = 5;
  s.TaskRunningAt = kNow.Add(-3s);
  // The command carries the first and fourth Projected fields after the device id, then the
  // payload with its task seconds taken live: 5 stored plus 3 elapsed gives 8.
  const Projected p{"s1", "codex:a", *SessionPayload(s), 7, s};
  EXPECT_EQ(SessionCommand(std::string(32, 'e'), kNow, p),
            "AT+SESSION=" + std::string(32, 'e') + ",s1,7,codex,working,-,0,8,?,?,?,?,,LOCAL,S1");
  Projected too_long = p;
  too_long.Payload = "codex,working,-,0,5,,,,," + std::string(500, 'x') + ",LOCAL,S1";
  EXPECT_FALSE(SessionCommand(std::string(32, 'e'), kNow, too_long)) << "a line that cannot be sent";
}

TEST(Projection, UsageLines) {
  codexusage::Snapshot snapshot;
  snapshot.Available = true;
  snapshot.UpdatedAt = kNow;
  auto limits = std::make_shared<std::vector<codexusage::Limit>>();
  for (const char* id : {"c", "a", "b"}) {
    // Each limit has a primary window at 42.345 percent lasting 300 minutes and a secondary window
    // with no percent.
    limits->push_back({id, id, codexusage::Window{42.345, 300, 1772356000}, codexusage::Window{std::nullopt, 0, 0}});
  }
  limits->front().Primary->WindowDurationMins = std::numeric_limits<std::int64_t>::max();
  snapshot.Limits = limits;
  const auto zone = [](std::int64_t) { return 60; };
  const std::string e(32, 'e');
  // Limits are numbered after sorting by id, so "a" is l1 and "b" is l2. Each limit gives a
  // primary and a secondary line, so a cap of 4 lines fits two limits. 300 minutes become 18000
  // seconds, the zone callback supplies 60, and a window without a percent sends "-" with zeros.
  EXPECT_EQ(UsageCommands(e, snapshot, 4, zone),
            (std::vector<std::string>{"AT+USAGE=" + e + ",codex,l1,primary,4235,1772356000,18000,1772355907,60",
                                      "AT+USAGE=" + e + ",codex,l1,secondary,-,0,0,1772355907,-",
                                      "AT+USAGE=" + e + ",codex,l2,primary,4235,1772356000,18000,1772355907,60",
                                      "AT+USAGE=" + e + ",codex,l2,secondary,-,0,0,1772355907,-"}));
  const auto all = UsageCommands(e, snapshot, 64, zone);
  // Three limits with two lines each give six lines when the cap is 64.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "AT+USAGE=" + e + ",codex,l3,primary,4235,1772356000,9223372036854775807,1772355907,60")
      << "limit c, whose window length saturates";
  // A cap of zero, or a snapshot that is not available, sends no usage lines.
  EXPECT_TRUE(UsageCommands(e, snapshot, 0, zone).empty());
  snapshot.Available = false;
  EXPECT_TRUE(UsageCommands(e, snapshot, 4, zone).empty());
}

}  // namespace
}  // namespace dv::device
