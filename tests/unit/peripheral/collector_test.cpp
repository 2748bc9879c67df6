/*
 * Drives the peripheral Collector through a scripted FakeScanner, a manual clock and an in-memory
 * log, then checks the JSON snapshot, the log lines and the selection file it writes. Each test
 * builds a collector through the CollectorTest fixture, sets what the next scan answers, calls
 * poll once or several times, and then reads Snapshot, DisplaySnapshot or the file on disk. The
 * display tests call ConfigureDisplay before SetDisplay, because until a selection path is
 * configured the collector refuses to save. Make replaces only the collector, so the scanner, the
 * log and the clock carry over between the cases of one test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "fixture.h"
#include "peripheral/peripheral.h"
#include "securestore/securestore.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace dv::peripheral {
namespace {

using namespace std::chrono_literals;
using dv::testing::Slurp;
using dv::testing::WaitUntil;
using testing::CollectWriter;
using testing::FakeScanner;
using testing::Scanned;

using Devices = std::vector<Device>;

// A collector with a scripted scanner and a clock that moves only when told.
// The clock's zone is eight hours east of UTC: pass times must come out in UTC.
class CollectorTest : public ::testing::Test {
 protected:
  // Builds a collector with default timings so every test starts with one; tests that need their
  // own timings call Make again.
  CollectorTest() { Make(); }

  void Make(Timings timings = {}) {
    CollectorOptions options;
    // The clock reads clock_ns on each call, so Advance moves time for a collector that is already
    // built. The expected texts show its base instant in UTC as 2027-01-15T08:00:00Z, not as the
    // 16:00 local reading of the +8 zone.
    options.clock = [this] {
      return core::Time::FromUnix(1'800'000'000, 0, 8 * 3600).Add(std::chrono::nanoseconds(clock_ns.load()));
    };
    options.timings = timings;
    collector = std::make_unique<Collector>(
        scanner, plainlog::Logger(std::make_shared<plainlog::Handler>(log, plainlog::kDebug)), options);
  }
  // Only ever adds, and Make does not reset it, so later cases in one test see later times.
  void Advance(core::Duration d) { clock_ns += d.count(); }
  // Compares the whole serialized text, so field order, omitted fields and escaping all count.
  std::string SnapshotText() { return core::ToJSONText(collector->Snapshot()); }
  // Configures the selection file with `entries` already chosen.
  void Configure(const std::vector<DisplayEntry>& entries = {}) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& e : entries) list.push_back(ToJSON(e));
    // The list is written before configuring because ConfigureDisplay reads the file at once; with
    // no entries an empty list is still written, so a file exists.
    ASSERT_TRUE(securestore::Write(selection_path, list));
    auto configured = collector->ConfigureDisplay(selection_path);
    ASSERT_TRUE(configured) << configured.error().message();
  }

  // Shared across Make calls; the handler is set to debug level, so DEBUG lines are collected too.
  std::shared_ptr<CollectWriter> log = std::make_shared<CollectWriter>();
  std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
  std::atomic<std::int64_t> clock_ns{0};
  std::unique_ptr<Collector> collector;
  dv::testing::TempDir dir;
  // Lives in the per-test temp dir, so each test starts with no selection file.
  std::filesystem::path selection_path = dir / "peripheral-display.json";
};

TEST_F(CollectorTest, PassKeepsConnectedKeyboardsAndMiceInOrder) {
  Device off = Scanned("off", "Off Mouse", "mouse", 50, "ble-battery");
  off.Connected = false;
  // Expected: the disconnected, id-less and gamepad entries are dropped and only the first m1 is
  // kept. Order is by kind (keyboard, keyboard_mouse, mouse), then among mice Beta m0, Beta m2,
  // Bluetooth mouse m1, which fits name then id. Battery 101 becomes null and loses its source and
  // time while 0 is kept, and the nameless m1 is named "Bluetooth mouse".
  scanner->Returns({
      Scanned("m2", "Beta", "mouse", 101, "ble-battery"),
      Scanned("k1", "Zeta \"K\"", "keyboard", 0, "windows-system"),
      off,
      Scanned("", "No Id Mouse", "mouse"),
      Scanned("g1", "Pad", "gamepad", 90),
      Scanned("m1", "", "mouse", 77, "ble-battery"),
      Scanned("m1", "Again", "mouse", 10, "ble-battery"),
      Scanned("m0", "Beta", "mouse", std::nullopt, "ble-battery"),
      Scanned("c1", "Combo", "keyboard_mouse", 100, "bluez"),
  });
  // A default stop_token can never be stopped, so the pass runs to the end.
  collector->poll({});
  // battery_source and observed_at appear only with a battery reading; updated_at equals the
  // unmoved clock base.
  EXPECT_EQ(SnapshotText(),
            R"({"selected_ids":[],"display_configurable":false,"devices":[)"
            R"({"id":"k1","name":"Zeta \"K\"","kind":"keyboard","connected":true,"battery_percent":0,)"
            R"("battery_source":"windows-system","observed_at":"2027-01-15T08:00:00Z"},)"
            R"({"id":"c1","name":"Combo","kind":"keyboard_mouse","connected":true,"battery_percent":100,)"
            R"("battery_source":"bluez","observed_at":"2027-01-15T08:00:00Z"},)"
            R"({"id":"m0","name":"Beta","kind":"mouse","connected":true,"battery_percent":null},)"
            R"({"id":"m2","name":"Beta","kind":"mouse","connected":true,"battery_percent":null},)"
            R"({"id":"m1","name":"Bluetooth mouse","kind":"mouse","connected":true,"battery_percent":77,)"
            R"("battery_source":"ble-battery","observed_at":"2027-01-15T08:00:00Z"}],)"
            R"("updated_at":"2027-01-15T08:00:00Z","stale":false,"poll_interval_seconds":60})");
}

TEST_F(CollectorTest, LogsConnectionsAndDisconnections) {
  scanner->Returns({Scanned("a", "A", "mouse"), Scanned("b", "B", "keyboard")});
  collector->poll({});
  scanner->Returns({Scanned("b", "B", "keyboard"), Scanned("c", "C \"x\"", "keyboard_mouse")});
  collector->poll({});
  // Within a pass, connections follow snapshot order (b before a, keyboard before mouse), arrivals
  // come before departures, and a debug line with the count closes the pass. b is present in both
  // passes, so it logs nothing the second time.
  EXPECT_EQ(log->Bodies(),
            (std::vector<std::string>{
                "[INFO] Bluetooth peripheral connected peripheral_id=b kind=keyboard",
                "[INFO] Bluetooth peripheral connected peripheral_id=a kind=mouse",
                "[DEBUG] Bluetooth peripheral snapshot collected devices=2",
                "[INFO] Bluetooth peripheral connected peripheral_id=c kind=keyboard_mouse",
                "[INFO] Bluetooth peripheral disconnected peripheral_id=a kind=mouse",
                "[DEBUG] Bluetooth peripheral snapshot collected devices=2",
            }));
}

// A failed pass keeps the last good devices, and a failure is logged once for
// as long as its text stays the same.
TEST_F(CollectorTest, FailedPassKeepsTheLastGoodDevices) {
  // Only the prefix; the counts below match any error text after it.
  const std::string warn = "[WARN] Bluetooth peripheral collection failed error=";
  scanner->Returns({Scanned("a", "A", "mouse", 40)});
  collector->poll({});
  auto good = collector->Snapshot();

  struct Step {
    const char* name;
    std::optional<std::string> failure;  // none: a good pass
    int warnings;                        // logged so far
  };
  // The count rises only when the error text differs from the last one logged, and a good pass
  // clears that memory, so "exit status 1" is logged on steps one, four and six.
  const Step steps[] = {
      {"first failure", "exit status 1", 1},
      {"same failure again", "exit status 1", 1},
      {"another failure", "decode Windows Bluetooth devices: x", 2},
      {"back to the first", "exit status 1", 3},
      {"good pass", std::nullopt, 3},
      {"the first failure after a good pass", "exit status 1", 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Moving the clock makes each good pass's UpdatedAt strictly later, which the EXPECT_GT below
    // needs.
    Advance(1min);
    if (step.failure) {
      scanner->FailWith(*step.failure);
    } else {
      scanner->Returns({Scanned("a", "A", "mouse", 40)});
    }
    collector->poll({});
    const auto s = collector->Snapshot();
    EXPECT_EQ(log->Count(warn), step.warnings);
    if (step.failure) {
      EXPECT_TRUE(s.Stale);
      EXPECT_EQ(s.Error, *step.failure);
      // Devices and UpdatedAt still match the last good pass, while Error carries the scanner's
      // text as it was given.
      EXPECT_EQ(s.Devices, good.Devices);
      EXPECT_EQ(s.UpdatedAt, good.UpdatedAt);
    } else {
      EXPECT_FALSE(s.Stale);
      EXPECT_EQ(s.Error, "");
      EXPECT_GT(s.UpdatedAt, good.UpdatedAt);
      // Later failures are then compared against this newer pass.
      good = s;
    }
  }
  // The error is quoted in the log line, so exactly the three logged failures carry the quoted
  // text.
  EXPECT_EQ(log->Count(warn + "\"exit status 1\""), 3);
}

// When the daemon stops during a scan, whatever the scan brought is dropped.
TEST_F(CollectorTest, StopDuringTheScanDiscardsItsResult) {
  // Both a device list and an error are tried, to show that the outcome is dropped whatever it is.
  const Result<Devices> answers[] = {Devices{Scanned("a", "A", "mouse")}, Fail("killed")};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer ? "devices" : "error");
    // A fresh collector for each answer, so nothing from the first run remains; the log is shared,
    // so the count below covers both runs.
    Make();
    std::stop_source daemon;
    scanner->Set([&](std::stop_token scan) -> Result<Devices> {
      // Stopping the daemon from inside the scan puts the stop after the scan has started and
      // before its result is taken.
      daemon.request_stop();
      EXPECT_TRUE(scan.stop_requested());  // the scan's token follows the daemon's
      return answer;
    });
    collector->poll(daemon.get_token());
    // No updated_at and no error: the snapshot is as it was before any pass, and not stale.
    EXPECT_EQ(
        SnapshotText(),
        R"({"selected_ids":[],"display_configurable":false,"devices":[],"stale":false,"poll_interval_seconds":60})");
  }
  // A dropped pass writes neither a failure warning nor a snapshot debug line.
  EXPECT_EQ(log->Count("Bluetooth peripheral"), 0);

  // A token that is already stopped keeps poll from calling the scanner at all.
  std::stop_source stopped;
  stopped.request_stop();
  const int before = scanner->calls;
  collector->poll(stopped.get_token());
  EXPECT_EQ(scanner->calls, before);
}

TEST_F(CollectorTest, ScanPastItsLimitFailsWithTheExpiry) {
  Timings timings;
  timings.scan_limit = 50ms;
  // What the scanner makes of its token firing does not matter.
  const Result<Devices> answers[] = {Devices{Scanned("a", "A", "mouse")}, Fail("signal: Killed")};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer ? "devices" : "error");
    Make(timings);
    scanner->Set([&](std::stop_token scan) -> Result<Devices> {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // With a predicate that is never true, the wait returns false when the token fires and
      // otherwise runs out after 5s, so this passes only if the collector stopped the scan's token
      // near the 50ms limit.
      EXPECT_TRUE(cv.wait_for(lock, scan, 5s, [] { return false; }) || scan.stop_requested());
      return answer;
    });
    collector->poll({});
    const auto s = collector->Snapshot();
    EXPECT_TRUE(s.Stale);
    // The expiry's text replaces whatever the scanner answered, and no devices remain because no
    // pass ever succeeded.
    EXPECT_EQ(s.Error, "context deadline exceeded");
    EXPECT_TRUE(s.Devices.empty());
  }
}

// A scan that ends in time is not cut off: its token stays quiet.
TEST_F(CollectorTest, ScanWithinItsLimitIsNotCutOff) {
  Timings timings;
  timings.scan_limit = 20ms;
  Make(timings);
  // Kept after the scan returns, so the check after poll sees whether the collector stopped it
  // once the scan had ended.
  std::stop_token seen;
  scanner->Set([&](std::stop_token scan) -> Result<Devices> {
    seen = scan;
    return Devices{Scanned("a", "A", "mouse")};
  });
  collector->poll({});
  EXPECT_FALSE(seen.stop_requested());
  EXPECT_FALSE(collector->Snapshot().Stale);
}

TEST_F(CollectorTest, RunPollsAtOnceThenOnEveryTick) {
  struct Case {
    const char* name;
    core::Duration tick;
    int polls;  // to wait for before stopping
  };
  // With a one-hour tick only the immediate poll can happen before the wait ends; a 5ms tick must
  // reach four calls, the first immediate and the rest from ticks.
  const Case cases[] = {{"long tick: only the first poll", 1h, 1}, {"short tick", 5ms, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timings timings;
    timings.tick = c.tick;
    Make(timings);
    // calls is shared across cases, so it is zeroed before each run.
    scanner->calls = 0;
    std::atomic<bool> returned{false};
    // The jthread hands its own stop_token to Run; request_stop below is what makes Run return.
    std::jthread worker([&](std::stop_token stop) {
      collector->Run(stop);
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return scanner->calls >= c.polls; }));
    worker.request_stop();
    // returned is set only after Run comes back, so this checks that Run ends on the stop request
    // itself, before join.
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    worker.join();
    if (c.tick == 1h) {
      // Checked after join, so a tick that slipped in before the stop would show up here.
      EXPECT_EQ(scanner->calls, 1);
    }
  }
}

// The panel and the desk devices read while a scan hangs.
TEST_F(CollectorTest, ReadersDoNotWaitForAScan) {
  // Configured with no entries, so SetDisplay is allowed and nothing is shown yet.
  Configure();
  scanner->Returns({Scanned("a", "A", "mouse", 50)});
  // A good first pass gives the readers a device a to see and to select.
  collector->poll({});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // The second scan signals that it has started and then blocks until released.
  scanner->Set([&](std::stop_token) -> Result<Devices> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return Devices{};
  });
  std::jthread pass([&] { collector->poll({}); });
  {
    std::unique_lock lock(mu);
    // The readers start only once the scan is known to be running.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // Runs on another thread, so a reader that blocks shows up as a timeout rather than a hung test.
  auto reads = std::async(std::launch::async, [&] {
    const auto s = collector->Snapshot();
    const auto shown = collector->DisplaySnapshot();
    const auto set = collector->SetDisplay({"a"});
    // DisplaySnapshot is taken before SetDisplay, while nothing is chosen; a is accepted because
    // the first pass found it.
    return s.Devices.size() == 1 && shown.empty() && set.has_value();
  });
  const bool answered = reads.wait_for(5s) == std::future_status::ready;
  {
    // The scan is released before the assertion, so even when the readers did wait the pass still
    // ends and can be joined.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(answered) << "a reader waited for the scan";
  EXPECT_TRUE(reads.get());
  pass.join();
}

TEST_F(CollectorTest, SnapshotIsACopy) {
  // One chosen id that no scan reports, so the snapshot holds a second, absent entry at
  // Devices[1].
  Configure({{"gone", "Gone", "keyboard"}});
  scanner->Returns({Scanned("a", "A", "mouse", 50)});
  collector->poll({});
  auto first = collector->Snapshot();
  // The text is taken before the copy is changed; the final compare then shows that none of these
  // changes reached the collector.
  const auto text = core::ToJSONText(first);
  first.Devices[0].BatteryPercent = 1;
  first.Devices[0].ObservedAt = core::Time();
  first.Devices[1].Note = "changed";
  first.UpdatedAt.reset();
  first.SelectedIDs.clear();
  first.Devices.push_back(first.Devices[0]);
  EXPECT_EQ(core::ToJSONText(collector->Snapshot()), text);
}

// ---- the selection for the desk display ----

TEST_F(CollectorTest, ConfigureDisplayReadsAndChecksTheFile) {
  // Builds one selection entry as JSON text whose name is "N " followed by the id.
  const auto entry = [](std::string id, std::string kind = "mouse") {
    return R"({"id":")" + id + R"(","name":"N )" + id + R"(","kind":")" + kind + R"("})";
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> want_error;
    std::vector<std::string> want_ids;
  };
  // Up to four entries load. Five entries, a repeated or empty id, or a kind other than keyboard,
  // mouse or keyboard_mouse fail with kInvalidSelection, and text that does not parse into a list
  // of entries fails with the "read configuration: " prefix. A missing file or a null counts as no
  // selection.
  const Case cases[] = {
      {"no file: nothing chosen", std::nullopt, std::nullopt, {}},
      {"empty list", "[]\n", std::nullopt, {}},
      {"null", "null", std::nullopt, {}},
      {"four",
       "[" + entry("a") + "," + entry("b", "keyboard") + "," + entry("c", "keyboard_mouse") + "," + entry("d") + "]",
       std::nullopt,
       {"a", "b", "c", "d"}},
      {"five",
       "[" + entry("a") + "," + entry("b") + "," + entry("c") + "," + entry("d") + "," + entry("e") + "]",
       "invalid peripheral display selection",
       {}},
      {"repeated id", "[" + entry("a") + "," + entry("a") + "]", "invalid peripheral display selection", {}},
      {"empty id", "[" + entry("") + "]", "invalid peripheral display selection", {}},
      {"unknown kind", "[" + entry("a", "gamepad") + "]", "invalid peripheral display selection", {}},
      {"not JSON", "[{", "read configuration: ", {}},
      {"not a list", entry("a"), "read configuration: ", {}},
      {"entry of the wrong shape", R"([{"id":7}])", "read configuration: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector per case, so one case's selection cannot carry into the next.
    Make();
    // Removing a path that does not exist returns false without throwing, so this also sets up the
    // no-file case.
    std::filesystem::remove(selection_path);
    if (c.content) dv::testing::Put(selection_path, *c.content);
    auto got = collector->ConfigureDisplay(selection_path);
    const auto s = collector->Snapshot();
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(*c.want_error)) << got.error().message();
      // Only the invalid-selection cases carry kInvalidSelection; parse failures carry a different
      // error.
      EXPECT_EQ(got.error().Is(kInvalidSelection), *c.want_error == kInvalidSelection.text);
      // A failed load leaves the display not configurable and nothing selected.
      EXPECT_FALSE(s.DisplayConfigurable);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(s.DisplayConfigurable);
    }
    EXPECT_EQ(s.SelectedIDs, c.want_ids);
  }

  // A folder where the file should be is not a missing file.
  Make();
  std::filesystem::remove(selection_path);
  std::filesystem::create_directory(selection_path);
  auto got = collector->ConfigureDisplay(selection_path);
  ASSERT_FALSE(got);
  // The message has no "read configuration: " prefix, unlike the parse failures.
  EXPECT_EQ(got.error().message(), "configuration must be a regular file");
}

TEST_F(CollectorTest, SetDisplayChoosesAmongKnownDevices) {
  // Starts with one chosen device that the scans below never report; its name holds quotes to
  // check escaping in the file.
  const std::vector<DisplayEntry> before = {{"gone", "Old \"K\"", "keyboard"}};
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> want_error;
  };
  // Ids must number at most four, be distinct, and each be either in the last pass or already
  // chosen, as "gone" is; only the five-id case adds a reason to the message.
  const Case cases[] = {
      {"five ids", {"a", "b", "gone", "c", "d"}, "invalid peripheral display selection: select at most four devices"},
      {"an id twice", {"a", "a"}, "invalid peripheral display selection"},
      {"unknown id", {"a", "zzz"}, "invalid peripheral display selection"},
      {"a device that went away but is still chosen", {"gone", "a"}, std::nullopt},
      {"in the order asked", {"b", "a"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    Configure(before);
    scanner->Returns({Scanned("a", "A", "mouse", 30), Scanned("b", "B", "keyboard", 60)});
    collector->poll({});
    // Captured so a rejected call can be shown to leave the file unchanged byte for byte.
    const std::string file_before = Slurp(selection_path);
    auto got = collector->SetDisplay(c.ids);
    const auto s = collector->Snapshot();
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *c.want_error);
      EXPECT_TRUE(got.error().Is(kInvalidSelection));
      // A failed call keeps the earlier selection.
      EXPECT_EQ(s.SelectedIDs, std::vector<std::string>{"gone"});
      EXPECT_EQ(Slurp(selection_path), file_before);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(s.SelectedIDs, c.ids);
    // The file holds the chosen entries, and a new collector reads them back.
    std::string want = "[]\n";
    if (!c.ids.empty()) {
      want = "[\n";
      // Builds the file the store should write: two-space indented objects, names from the scan or
      // from the old entry, a trailing newline, and "[]\n" for an empty choice.
      for (std::size_t i = 0; i < c.ids.size(); ++i) {
        const auto& id = c.ids[i];
        // The expected text holds backslash-quote, the JSON escape for each quote in Old "K".
        const std::string name = id == "gone" ? "Old \\\"K\\\"" : id == "a" ? "A" : "B";
        const std::string kind = id == "a" ? "mouse" : "keyboard";
        want +=
            "  {\n    \"id\": \"" + id + "\",\n    \"name\": \"" + name + "\",\n    \"kind\": \"" + kind + "\"\n  }";
        want += i + 1 < c.ids.size() ? ",\n" : "\n";
      }
      want += "]\n";
    }
    EXPECT_EQ(Slurp(selection_path), want);
    // Default options and a discarding logger are enough, since it only reads the file back.
    Collector again(scanner, plainlog::Logger::Discard());
    ASSERT_TRUE(again.ConfigureDisplay(selection_path));
    EXPECT_EQ(again.Snapshot().SelectedIDs, c.ids);
  }
}

// The file is private and replaced whole: the previous one is kept as a backup.
TEST_F(CollectorTest, SetDisplayWritesThroughThePrivateStore) {
  // Before ConfigureDisplay there is no path, so SetDisplay fails with kDisplayUnavailable even
  // for a known device.
  scanner->Returns({Scanned("a", "A", "mouse")});
  collector->poll({});
  EXPECT_TRUE(collector->SetDisplay({"a"}).error().Is(kDisplayUnavailable));
  EXPECT_EQ(collector->SetDisplay({"a"}).error().message(), "peripheral display configuration unavailable");

  // A missing file is accepted and still sets the path used by later saves.
  ASSERT_TRUE(collector->ConfigureDisplay(selection_path));  // no file yet
  ASSERT_TRUE(collector->SetDisplay({"a"}));
  struct stat st {};
  ASSERT_EQ(::stat(selection_path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This second save replaces the first, whose content should survive as the single .bak file.
  ASSERT_TRUE(collector->SetDisplay({}));
  int backups = 0;
  // Looks for any name ending in .bak, so the test does not fix the backup's exact name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().ends_with(".bak")) {
      ++backups;
      EXPECT_EQ(Slurp(e.path()), "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"kind\": \"mouse\"\n  }\n]\n");
    }
  }
  EXPECT_EQ(backups, 1);

  // A file that cannot be written keeps the selection as it was.
  ASSERT_TRUE(collector->SetDisplay({"a"}));
  std::filesystem::remove(selection_path);
  std::filesystem::create_directory(selection_path);
  auto failed = collector->SetDisplay({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "save peripheral selection: destination must be a regular file");
  // The selection in memory stays as it was before the failed save.
  EXPECT_EQ(collector->Snapshot().SelectedIDs, std::vector<std::string>{"a"});
}

TEST_F(CollectorTest, SnapshotListsChosenDevicesThatAreAbsent) {
  // Chosen in the order gone then a; b is scanned but not chosen.
  Configure({{"gone", "Old", "keyboard"}, {"a", "A", "mouse"}});
  scanner->Returns({Scanned("a", "A", "mouse", 30), Scanned("b", "B", "keyboard", 60)});
  collector->poll({});
  // Scanned devices come first in the usual order, b then a, and chosen devices the scan lacks
  // follow, disconnected with a null battery and a note. There is no battery_source because
  // Scanned defaults the source to empty.
  EXPECT_EQ(SnapshotText(),
            R"({"selected_ids":["gone","a"],"display_configurable":true,"devices":[)"
            R"({"id":"b","name":"B","kind":"keyboard","connected":true,"battery_percent":60,)"
            R"("observed_at":"2027-01-15T08:00:00Z"},)"
            R"({"id":"a","name":"A","kind":"mouse","connected":true,"battery_percent":30,)"
            R"("observed_at":"2027-01-15T08:00:00Z"},)"
            R"({"id":"gone","name":"Old","kind":"keyboard","connected":false,"battery_percent":null,)"
            R"("note":"设备未连接"}],)"
            R"("updated_at":"2027-01-15T08:00:00Z","stale":false,"poll_interval_seconds":60})");
}

// The desk device shows the chosen devices in order, with batteries only
// while they are fresh.
TEST_F(CollectorTest, DisplaySnapshotDropsOutdatedBatteries) {
  // Configured with nothing chosen, so the first DisplaySnapshot is empty.
  Configure();
  // Renders each shown device as id=battery, with "-" for no battery and " absent" for a
  // disconnected entry.
  const auto batteries = [](const Devices& shown) {
    std::vector<std::string> out;
    for (const auto& d : shown) {
      out.push_back(d.ID + "=" + (d.BatteryPercent ? std::to_string(*d.BatteryPercent) : "-") +
                    (d.Connected ? "" : " absent"));
    }
    return out;
  };
  using Want = std::vector<std::string>;
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), Want{});

  scanner->Returns({Scanned("a", "A", "mouse", 30), Scanned("b", "B", "keyboard", 60)});
  collector->poll({});
  // b is chosen first, so it leads the display even after it disappears.
  ASSERT_TRUE(collector->SetDisplay({"b", "a"}));
  scanner->Returns({Scanned("a", "A", "mouse", 30)});
  collector->poll({});  // b has gone
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), (Want{"b=- absent", "a=30"}));

  // Three minutes after the pass the battery is still shown; a minute later it is not, so the cut
  // falls after 180s and no later than 240s.
  Advance(180s);
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), (Want{"b=- absent", "a=30"}));
  Advance(60s);  // four minutes after the pass
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), (Want{"b=- absent", "a=-"}));
  // Snapshot still carries the reading; only DisplaySnapshot hides it.
  EXPECT_EQ(collector->Snapshot().Devices[0].BatteryPercent, 30);

  // A new pass at the moved clock renews the observation time, so a is shown again.
  collector->poll({});
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), (Want{"b=- absent", "a=30"}));
  scanner->FailWith("exit status 1");
  // A failed pass marks the snapshot stale, which hides a's battery at once even though it was
  // read zero seconds ago.
  collector->poll({});  // stale at once
  EXPECT_EQ(batteries(collector->DisplaySnapshot()), (Want{"b=- absent", "a=-"}));
}

}  // namespace
}  // namespace dv::peripheral
