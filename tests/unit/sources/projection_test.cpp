/*
 * Tests for Projection, which turns remote snapshots into a local status and usage view. `apply`
 * takes a snapshot pointer (null means none) with a generation string, and
 * `status`/`usage`/`generation` read the result. `offline` freezes what was last applied. The
 * fixture uses a remote clock one hour behind ours, so the tests can check three things: which
 * times are rebased and which are kept as sent; how sessions get their source from the generation;
 * and that readers receive deep copies rather than shared state.
 */
#include "sources/projection.h"

#include <gtest/gtest.h>

#include <memory>

namespace dv::sources {
namespace {

using namespace std::chrono_literals;

// Largest std::uint32_t; the offline test shows TaskSeconds stops here instead of wrapping round.
constexpr std::uint32_t kMaxSeconds = 4294967295u;

// Builds a minimal codex session where only the id and state vary; the short name is always "S1".
model::Session Session(std::string id, std::string state) {
  model::Session s;
  s.SessionShortName = "S1";
  s.Provider = "codex";
  s.SessionID = std::move(id);
  s.State = std::move(state);
  return s;
}

// One available limit held in a shared const vector, so tests compare the limits by content, not
// by pointer.
codexusage::Snapshot SomeUsage(core::Time at) {
  auto limits = std::make_shared<const std::vector<codexusage::Limit>>(
      std::vector<codexusage::Limit>{{"codex", "Codex", codexusage::Window{40.0, 300, 1772355907}, std::nullopt}});
  return {true, at, limits};
}

class ProjectionTest : public ::testing::Test {
 protected:
  // Our clock, and a remote one that runs an hour behind.
  core::Time now = core::Time::FromUnix(1772355907);
  // An hour of skew is large enough that any remote time taken at face value would show up in the
  // running-since checks.
  core::Time remote_now = now.Add(-1h);
  Projection p;

  // A remote snapshot with a running session, an idle one and an ended one.
  remote::Snapshot Remote() {
    remote::Snapshot snap;
    snap.At = remote_now;
    model::Session running = Session("run", "working");
    // Both source fields are set to junk so the test can show that apply overwrites them from the
    // generation string.
    running.SourceID = "spoofed";
    running.SourceEpoch = "spoofed";
    running.TaskSeconds = 999;  // in-memory field: the wire value counts
    running.ContextUsage = std::make_shared<const model::ContextUsage>(model::ContextUsage{12.5, 10, 80, remote_now});
    running.LastTask = std::make_shared<const model::TaskResult>(model::TaskResult{"completed", "t1", remote_now, ""});
    snap.Sessions = {
        {running, 7, remote_now.Add(-10s)}, {Session("idle", "ready"), 3, {}}, {Session("gone", "ended"), 0, {}}};
    snap.Status.OverallState = "working";
    snap.Status.Total = 3;
    snap.Status.Counts = {{"working", 1}, {"ready", 1}, {"ended", 1}};
    snap.Usage = SomeUsage(remote_now);
    return snap;
  }
};

TEST_F(ProjectionTest, StartsIdle) {
  const model::Status s = p.status();
  EXPECT_EQ(s.OverallState, "idle");
  EXPECT_TRUE(s.Sessions.empty());
  EXPECT_FALSE(p.usage().Available);
  EXPECT_EQ(p.generation(), "");
}

TEST_F(ProjectionTest, SnapshotIsTakenOverAndStampedWithItsRun) {
  const remote::Snapshot snap = Remote();
  // The generation "server:epoch" is split at the colon into SourceID and SourceEpoch for every
  // session.
  p.apply(&snap, "server:epoch", now);

  const model::Status s = p.status();
  EXPECT_EQ(p.generation(), "server:epoch");
  EXPECT_EQ(s.OverallState, "working");
  EXPECT_EQ(s.Total, 3);
  EXPECT_EQ(s.Counts, snap.Status.Counts);
  ASSERT_EQ(s.Sessions.size(), 3u);
  for (const auto& session : s.Sessions) {
    EXPECT_EQ(session.SourceID, "server") << session.SessionID;
    EXPECT_EQ(session.SourceEpoch, "epoch") << session.SessionID;
  }
  EXPECT_EQ(s.Sessions[0].SessionID, "run");
  // The wire value 7 wins over the 999 stored in the session itself.
  EXPECT_EQ(s.Sessions[0].TaskSeconds, 7u);
  // Ten seconds of running on the remote clock are ten seconds on ours.
  EXPECT_EQ(s.Sessions[0].TaskRunningAt, now.Add(-10s));
  EXPECT_EQ(*s.Sessions[0].ContextUsage, *snap.Sessions[0].Session.ContextUsage);
  EXPECT_EQ(s.Sessions[1].TaskSeconds, 3u);
  EXPECT_TRUE(s.Sessions[1].TaskRunningAt.IsZero());

  const codexusage::Snapshot usage = p.usage();
  EXPECT_TRUE(usage.Available);
  // Unlike TaskRunningAt, the usage time is kept as the remote sent it, not rebased.
  EXPECT_EQ(usage.UpdatedAt, remote_now);
  ASSERT_TRUE(usage.Limits);
  EXPECT_EQ(*usage.Limits, *snap.Usage.Limits);
}

TEST_F(ProjectionTest, RunningSinceIsRebasedOnOurClock) {
  struct Case {
    core::Duration remote_running;  // before the snapshot's time on the remote clock
    core::Duration want_running;    // before `now` on ours
  };
  // Rebasing keeps the distance before the snapshot: remote_now-10s becomes now-10s. A start 5 s
  // after the snapshot clamps to now.
  const Case cases[] = {
      {0s, 0s}, {10s, 10s}, {90min, 90min}, {-5s, 0s},  // a start after the snapshot never lies in our future
  };
  for (const auto& c : cases) {
    remote::Snapshot snap;
    snap.At = remote_now;
    snap.Sessions = {{Session("s", "working"), 0, remote_now.Add(-c.remote_running)}};
    // The same Projection is reused, so each apply must fully replace the previous one.
    p.apply(&snap, "server:epoch", now);
    EXPECT_EQ(p.status().Sessions.at(0).TaskRunningAt, now.Add(-c.want_running))
        << std::chrono::duration_cast<std::chrono::seconds>(c.remote_running).count();
  }
}

TEST_F(ProjectionTest, GenerationWithoutEpoch) {
  const remote::Snapshot snap = Remote();
  p.apply(&snap, "server", now);
  EXPECT_EQ(p.status().Sessions.at(0).SourceID, "server");
  EXPECT_EQ(p.status().Sessions.at(0).SourceEpoch, "");
}

TEST_F(ProjectionTest, NoSnapshotEmptiesButKeepsTheGeneration) {
  const remote::Snapshot snap = Remote();
  p.apply(&snap, "server:epoch", now);
  // A null snapshot drops sessions, counts and usage, but the new generation is still recorded.
  p.apply(nullptr, "server:next", now);
  const model::Status s = p.status();
  EXPECT_EQ(s.OverallState, "idle");
  EXPECT_EQ(s.Total, 0);
  EXPECT_TRUE(s.Counts.empty());
  EXPECT_TRUE(s.Sessions.empty());
  EXPECT_FALSE(p.usage().Available);
  EXPECT_FALSE(p.usage().Limits);
  EXPECT_EQ(p.generation(), "server:next");
}

TEST_F(ProjectionTest, OfflineStopsSessionsAndTheirTasks) {
  remote::Snapshot snap = Remote();
  // Close to the cap, running for a minute.
  snap.Sessions.push_back({Session("long", "thinking"), kMaxSeconds - 5, remote_now.Add(-60s)});
  // An ended session whose task still ran.
  snap.Sessions.push_back({Session("late", "ended"), 2, remote_now.Add(-1s)});
  p.apply(&snap, "server:epoch", now);

  const core::Time later = now.Add(20s);
  p.offline(later);
  const model::Status s = p.status();
  EXPECT_EQ(s.OverallState, "offline");
  // run, idle and long become offline; gone and late keep "ended", so ended sessions are not
  // relabelled.
  EXPECT_EQ(s.Counts, (std::map<std::string, std::int64_t>{{"offline", 3}, {"ended", 2}}));
  ASSERT_EQ(s.Sessions.size(), 5u);
  struct Want {
    std::string id, state;
    std::uint32_t seconds;
  };
  // Seconds are the wire value plus running time up to `later`. For example run is 7 + 10 before
  // the snapshot + 20 after it = 37, and late, though ended, is 2 + 1 + 20 = 23.
  const Want want[] = {
      {"run", "offline", 7 + 10 + 20},
      {"idle", "offline", 3},
      {"gone", "ended", 0},
      {"long", "offline", kMaxSeconds},
      {"late", "ended", 2 + 1 + 20},
  };
  for (std::size_t i = 0; i < s.Sessions.size(); ++i) {
    EXPECT_EQ(s.Sessions[i].SessionID, want[i].id);
    EXPECT_EQ(s.Sessions[i].State, want[i].state) << want[i].id;
    EXPECT_EQ(s.Sessions[i].TaskSeconds, want[i].seconds) << want[i].id;
    EXPECT_TRUE(s.Sessions[i].TaskRunningAt.IsZero()) << want[i].id;
    EXPECT_EQ(s.Sessions[i].SourceID, "server") << want[i].id;
  }
  EXPECT_FALSE(p.usage().Available);
  EXPECT_EQ(p.generation(), "server:epoch");

  // Going offline again adds nothing: no task is running any more.
  p.offline(later.Add(1h));
  // 37 again, because the first offline call cleared TaskRunningAt and nothing accrues after that.
  EXPECT_EQ(p.status().Sessions[0].TaskSeconds, 37u);
  EXPECT_EQ(p.status().Counts, s.Counts);
}

TEST_F(ProjectionTest, OfflineWithoutSessions) {
  p.offline(now);
  const model::Status s = p.status();
  EXPECT_EQ(s.OverallState, "offline");
  EXPECT_TRUE(s.Counts.empty());
  EXPECT_TRUE(s.Sessions.empty());
}

TEST_F(ProjectionTest, ReadersGetCopies) {
  const remote::Snapshot snap = Remote();
  p.apply(&snap, "server:epoch", now);

  model::Status first = p.status();
  const model::Status second = p.status();
  ASSERT_TRUE(first.Sessions[0].ContextUsage && second.Sessions[0].ContextUsage);
  // Different pointers with equal contents show that each status call deep-copies the shared
  // results.
  EXPECT_NE(first.Sessions[0].ContextUsage.get(), second.Sessions[0].ContextUsage.get());
  EXPECT_NE(first.Sessions[0].ContextUsage.get(), snap.Sessions[0].Session.ContextUsage.get());
  EXPECT_EQ(*first.Sessions[0].ContextUsage, *second.Sessions[0].ContextUsage);
  ASSERT_TRUE(first.Sessions[0].LastTask && second.Sessions[0].LastTask);
  EXPECT_NE(first.Sessions[0].LastTask.get(), second.Sessions[0].LastTask.get());
  EXPECT_EQ(*first.Sessions[0].LastTask, *second.Sessions[0].LastTask);

  // Mutating or clearing the returned copy must leave the projection's own sessions untouched.
  first.Sessions[0].State = "changed";
  first.Sessions.clear();
  EXPECT_EQ(p.status().Sessions.size(), 3u);
  EXPECT_EQ(p.status().Sessions[0].State, "working");
}

TEST(CopyStatus, SharesNothingMutable) {
  model::Status s;
  s.Sessions.push_back(Session("a", "working"));
  s.Sessions[0].ContextUsage = std::make_shared<const model::ContextUsage>(model::ContextUsage{50, 1, 2, {}});
  s.Sessions.push_back(Session("b", "ready"));  // without results: stays without
  // CopyStatus allocates new result objects for non-null pointers and leaves null ones null.
  const model::Status copy = CopyStatus(s);
  EXPECT_NE(copy.Sessions[0].ContextUsage.get(), s.Sessions[0].ContextUsage.get());
  EXPECT_EQ(*copy.Sessions[0].ContextUsage, *s.Sessions[0].ContextUsage);
  EXPECT_FALSE(copy.Sessions[1].ContextUsage);
  EXPECT_FALSE(copy.Sessions[1].LastTask);
}

}  // namespace
}  // namespace dv::sources
