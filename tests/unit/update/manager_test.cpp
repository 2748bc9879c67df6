/*
 * Tests the update Manager by building it through Manager::New from options wired to a fake
 * release source, a fake service, a clock the test controls and short timings. A test drives
 * Check, Start, the begin handover and Snapshot, then reads the on-disk journal to see which phase
 * the background work left behind. Settled waits until the update lock can be taken, because the
 * worker holds that lock until it finishes. Leave writes journals the way an earlier daemon would,
 * so that constructing a Manager has something to reconcile.
 */
#include "update/manager.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "support/wait.h"
#include "update/files.h"

namespace dv::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeReleases;
using fake::FakeService;

class ManagerTest : public ::testing::Test {
 protected:
  // Publishes 1.2.4, which is newer than the 1.2.3 that Options reports, so a Check finds an
  // upgrade. Tests that need a missing acknowledgement or a failed launch replace this launch hook
  // after construction.
  ManagerTest() {
    releases_->Publish("1.2.4");
    // The updater acknowledges at once, as the real one does first.
    service_->launch = [](const fs::path& updater, std::string_view) {
      dv::testing::Put(updater.parent_path() / "ready", "ready\n");
      return Result<void>();
    };
  }

  ManagerOptions Options() {
    ManagerOptions o;
    o.home = home_.path();
    o.version = "1.2.3";
    o.listen = "0.0.0.0:8765";
    o.releases = releases_;
    o.service = service_;
    o.system = "linux";
    o.processor = "amd64";
    o.managed = [this](std::stop_token) -> Result<void> {
      if (!unsupported_.empty()) return Fail(unsupported_);
      return {};
    };
    o.clock = [this] { return now_; };
    o.timings.begin = 200ms;
    o.timings.acknowledge = 300ms;
    o.timings.acknowledge_poll = 5ms;
    return o;
  }

  // On failure this records the error as a test failure and returns null.
  std::unique_ptr<Manager> Make() {
    auto m = Manager::New(Options());
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  fs::path Folder() const { return UpdateFolder(home_.path()); }
  // Reads with the same clock as the Manager and discards log output.
  update::Journal Log() const {
    return update::Journal(Folder(), plainlog::Logger::Discard(), [this] { return now_; });
  }
  // Yields nullopt both when no journal exists and when reading fails; a read failure is also
  // recorded as a test failure.
  std::optional<Operation> Read() const {
    auto r = Log().Read();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Waits for the worker to let go of the lock, then reads the journal.
  Operation Settled() {
    // Only the success of the acquisition is tested; WaitUntil polls until the worker has released
    // the lock.
    EXPECT_TRUE(dv::testing::WaitUntil([&] { return static_cast<bool>(Acquire(Folder() / "update.lock")); }));
    auto op = Read();
    EXPECT_TRUE(op.has_value());
    return op.value_or(Operation{});
  }
  // A journal left by an earlier daemon.
  Operation Leave(std::string_view phase, std::string id = std::string(32, 'e')) {
    Operation op;
    op.ID = id;
    op.TargetVersion = "1.2.4";
    op.PreviousVersion = "1.2.3";
    op.Phase = phase;
    op.StartedAt = now_;
    op.Release = releases_->latest();
    op.HealthURL = "http://127.0.0.1:8765/healthz";
    fs::create_directories(Transaction(Folder(), id).folder);
    EXPECT_TRUE(Log().Write(op));
    return op;
  }

  dv::testing::TempDir home_;
  std::shared_ptr<FakeReleases> releases_ = std::make_shared<FakeReleases>();
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::string unsupported_;
  core::Time now_ = *core::Time::Parse("2026-12-17T10:00:00Z");
};

// Before any Check, the snapshot reports nothing available. A failed check returns no error but
// records CheckError and clears Available and CanUpgrade, while keeping the last Latest. A
// build-metadata variant of the current version counts as the same version, so it is not offered.
TEST_F(ManagerTest, CheckFindsANewerReleaseAndKeepsTheLastOneOnFailure) {
  auto m = Make();
  View v = m->Snapshot();
  EXPECT_EQ(core::ToJSONText(v),
            R"({"current_version":"1.2.3","platform":"linux/amd64","available":false,"can_upgrade":false})");

  auto [checked, ok] = m->Check({});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(checked.Available);
  EXPECT_TRUE(checked.CanUpgrade);
  EXPECT_EQ(checked.Latest->Version, "1.2.4");
  EXPECT_EQ(checked.CheckedAt, now_);

  releases_->FailWith("release server returned HTTP 503");
  auto [failed, error] = m->Check({});
  ASSERT_FALSE(error);
  EXPECT_EQ(failed.CheckError, "release server returned HTTP 503");
  EXPECT_FALSE(failed.Available);
  EXPECT_FALSE(failed.CanUpgrade);
  EXPECT_EQ(failed.Latest->Version, "1.2.4");

  releases_->Publish("1.2.3+build.7");
  auto [same, fine] = m->Check({});
  ASSERT_TRUE(fine);
  EXPECT_FALSE(same.Available);
  EXPECT_TRUE(same.CheckError.empty());
}

// Start needs a prior Check whose latest matches the requested version: 1.2.5 is refused before it
// has been checked. After 1.2.5 is published, starting the checked 1.2.4 reports that the release
// changed, so Start consults the source again. When the managed probe fails, Check still succeeds
// but shows the reason, and Start is refused as unsupported without writing a journal.
TEST_F(ManagerTest, StartRefusals) {
  auto m = Make();
  auto unchecked = m->Start({}, "1.2.4");
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message(), "update conflict: check the latest stable release first");
  EXPECT_TRUE(unchecked.error().Is(kConflict));

  ASSERT_TRUE(m->Check({}).second);
  auto other = m->Start({}, "1.2.5");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "update conflict: check the latest stable release first");

  releases_->Publish("1.2.5");
  auto changed = m->Start({}, "1.2.4");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "update conflict: release changed; check again");
  EXPECT_TRUE(changed.error().Is(kConflict));

  unsupported_ = std::string(kNotOfficial);
  auto [view, ok] = m->Check({});
  ASSERT_TRUE(ok);
  EXPECT_EQ(view.UnsupportedReason, kNotOfficial);
  EXPECT_FALSE(view.CanUpgrade);
  auto refused = m->Start({}, "1.2.5");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kUnsupported));
  EXPECT_EQ(refused.error().message(), "automatic update unsupported: " + std::string(kNotOfficial));
  EXPECT_FALSE(Read().has_value()) << "nothing was started";
}

// Start returns at once in the downloading phase. Until begin is called and the worker finishes,
// both a second Start and a Check conflict. Calling begin twice must still produce exactly one
// launch.
TEST_F(ManagerTest, PreparesAndHandsOverOnceBegun) {
  auto m = Make();
  ASSERT_TRUE(m->Check({}).second);
  auto started = m->Start({}, "1.2.4");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->Op.Phase, "downloading");
  EXPECT_EQ(started->Op.PreviousVersion, "1.2.3");
  EXPECT_EQ(started->Op.HealthURL, "http://127.0.0.1:8765/healthz");

  // While the worker holds the lock, a second upgrade and a check conflict.
  auto second = m->Start({}, "1.2.4");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update conflict");
  auto [view, checked] = m->Check({});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(kConflict));
  EXPECT_FALSE(m->Snapshot().CanUpgrade);

  started->begin();
  started->begin();  // only the first call counts
  const Operation op = Settled();
  EXPECT_EQ(op.Phase, "verifying") << op.Error;
  // The candidate's recorded hash and contents show that the downloaded package was unpacked to
  // the 1.2.4 program before the hand-over.
  const TransactionPaths tx = Transaction(Folder(), op.ID);
  EXPECT_EQ(op.BinaryHash, *FileHash(tx.candidate));
  EXPECT_EQ(dv::testing::Slurp(tx.candidate), fake::VersionScript("1.2.4"));
  EXPECT_TRUE(fs::exists(tx.updater));
  EXPECT_EQ(service_->Calls(), std::vector<std::string>{"launch " + op.ID});
}

// Each case ends in the failed phase with its own error. Cases run in order against one fixture:
// re-publishing 1.2.4 undoes the previous arrange for the release, while the launch hook stays
// replaced. That is harmless only because the two launch cases come last.
TEST_F(ManagerTest, FailuresBeforeTheHandOverEndTheOperation) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool begin;
    std::string_view error;
  };
  const Case cases[] = {
      {"never begun", [] {}, false, "upgrade response was not acknowledged"},
      {"other bytes", [this] { releases_->Serve("other bytes"); }, true, "package SHA256 mismatch"},
      {"wrong program", [this] { releases_->Publish("1.2.4", "1.2.5"); }, true, "candidate version mismatch"},
      {"no acknowledgement",
       [this] { service_->launch = [](const fs::path&, std::string_view) { return Result<void>(); }; },
       true,
       "updater did not acknowledge handoff"},
      {"launch fails",
       [this] { service_->launch = [](const fs::path&, std::string_view) -> Result<void> { return Fail("no"); }; },
       true,
       "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    releases_->Publish("1.2.4");
    c.arrange();
    auto m = Make();
    ASSERT_TRUE(m->Check({}).second);
    auto started = m->Start({}, "1.2.4");
    ASSERT_TRUE(started) << started.error().message();
    if (c.begin) started->begin();
    const Operation op = Settled();
    EXPECT_EQ(op.Phase, "failed");
    EXPECT_EQ(op.Error, c.error);
    // A finished operation can be followed by another.
    EXPECT_TRUE(m->Snapshot().CanUpgrade);
  }
}

// Constructing a Manager reconciles the journal it finds. "restarting" becomes "recovering", with
// a cleanup and then a relaunch of the updater. "verifying" becomes "failed". "succeeded" keeps
// its phase but loses its transaction folder, and a later Snapshot makes no further service calls.
TEST_F(ManagerTest, StartUpReconcilesWhatAnEarlierDaemonLeft) {
  // An installation cut short: the updater is launched again to roll back.
  Operation restarting = Leave("restarting");
  Make();
  EXPECT_EQ(Read()->Phase, "recovering");
  EXPECT_EQ(service_->Calls(), (std::vector<std::string>{"cleanup " + restarting.ID, "launch " + restarting.ID}));

  // A preparation cut short fails.
  Leave("verifying");
  Make();
  EXPECT_EQ(Read()->Phase, "failed");
  EXPECT_EQ(Read()->Error, "update interrupted before completion");

  // A finished one is cleaned up once; the journal stays.
  Operation done = Leave("succeeded", std::string(32, 'f'));
  auto m = Make();
  EXPECT_FALSE(fs::exists(Transaction(Folder(), done.ID).folder));
  EXPECT_EQ(Read()->Phase, "succeeded");
  const auto calls = service_->Calls().size();
  m->Snapshot();
  EXPECT_EQ(service_->Calls().size(), calls);
}

// An active journal written at now_ is left alone by Snapshot. Once the clock is 21 seconds later,
// Snapshot moves it to recovering, and upgrades stay blocked.
TEST_F(ManagerTest, SnapshotsLeaveYoungActiveJournalsAlone) {
  auto m = Make();
  Leave("installing");
  EXPECT_EQ(m->Snapshot().Op->Phase, "installing");
  EXPECT_TRUE(service_->Calls().empty());
  now_ = now_.Add(21s);
  View v = m->Snapshot();
  EXPECT_EQ(Read()->Phase, "recovering");
  EXPECT_FALSE(v.CanUpgrade);
}

// A journal one byte over kMaxJournalBytes cannot be read. The snapshot then shows no operation
// and reports upgrades as unsupported.
TEST_F(ManagerTest, AJournalThatCannotBeReadMakesUpgradesUnsupported) {
  auto m = Make();
  ASSERT_TRUE(m->Check({}).second);
  dv::testing::Put(Folder() / "state.json", std::string(kMaxJournalBytes + 1, ' '));
  View v = m->Snapshot();
  EXPECT_EQ(v.UnsupportedReason, "invalid update journal");
  EXPECT_FALSE(v.CanUpgrade);
  EXPECT_FALSE(v.Op.has_value());
}

// New validates its options up front. A relative home, a listen address without a host, and a
// symlink placed where the update directory lives each yield their own error.
TEST_F(ManagerTest, NewRefusesWhatItCannotWorkWith) {
  struct Case {
    const char* what;
    std::function<void(ManagerOptions&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"relative home", [](ManagerOptions& o) { o.home = "home"; }, "update home must be absolute"},
      {"no host", [](ManagerOptions& o) { o.listen = ":8765"; }, "invalid update health address"},
      {"linked folder",
       [this](ManagerOptions&) {
         fs::create_directories(home_ / ".deskvigil");
         fs::create_directory_symlink(home_.path(), home_ / ".deskvigil/updates");
       },
       "update directory must not be a symlink"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerOptions o = Options();
    c.change(o);
    auto m = Manager::New(std::move(o));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
  }
}

}  // namespace
}  // namespace dv::update
