/*
 * Drives the device manager end to end against in-process serial ports, a clock that moves only
 * when told, and hand-set session, usage and release sources. Each test then checks what the
 * manager reports (List, Ports, log lines) and which AT command lines each FakeDevice received.
 * Start wires ManagerOptions callbacks to fixture fields guarded by mu and runs Manager::Run on a
 * jthread. The manager acts on its own ticks, so tests change fields or device state under a lock
 * and then poll with WaitUntil. The upgrade and online-firmware fixtures build on this one, and
 * the last of them injects a FakeReleases repository.
 */
#include "device/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../../support/wait.h"
#include "fake_device.h"
#include "image.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;
using dv::testing::WaitUntil;
using testing::FakeDevice;
using testing::FakePort;
using Names = std::vector<std::string>;

// Log sink that keeps every formatted line so tests can count them. The mutex is needed because
// the manager writes from its worker thread while the test thread counts.
class CollectWriter final : public plainlog::LineWriter {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Counts lines that contain text anywhere, so a key=value fragment such as "reason=backoff"
  // matches whole log records that carry it among other fields.
  int Count(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Builds a 32-character device ID from one repeated character: Id('a') is 32 'a's. The same length
// is used below for foreign epochs and identities (32 'f's, 32 'e's).
std::string Id(char c) { return std::string(32, c); }

// Every session shares one CWD and the SourceID "node". Only the ID, the state and, optionally,
// the provider vary between tests.
model::Session MakeSession(std::string id, std::string state, std::string provider = "claude") {
  model::Session s;
  s.Provider = std::move(provider);
  s.SessionID = std::move(id);
  s.State = std::move(state);
  s.CWD = "/home/u/app";
  s.SourceID = "node";
  return s;
}

// A manager on fake ports, a fake clock and fake sources, with short real waits.
class DeviceManagerTest : public ::testing::Test {
 protected:
  // Joins the worker before the fields its callbacks reach through this are destroyed.
  ~DeviceManagerTest() override { Stop(); }

  // Builds options whose callbacks read fixture fields, creates the manager on the given port
  // selection, and starts Run. releases stays null unless a test needs online firmware checks.
  void Start(const Names& selection, std::shared_ptr<firmware::Releases> releases = nullptr) {
    ManagerOptions o;
    o.releases = std::move(releases);
    // Every attempt is counted in opens, even a failing one, so tests can prove a port was never
    // probed. An unlisted port, or a listed one with no device behind it, fails like a missing
    // file.
    o.open = [this](const std::string& name) -> Result<std::unique_ptr<platform::SerialPort>> {
      std::shared_ptr<FakeDevice> dev;
      {
        std::lock_guard lock(mu);
        ++opens[name];
        if (!listed.contains(name) || !devices.contains(name)) return Fail("open " + name + ": no such file or directory");
        dev = devices[name];
      }
      // on_open runs with mu released, so a test can block the worker here while its own thread
      // still calls Ports and SetPorts, which take mu through the list callback.
      if (on_open) on_open(name);
      // A device that is attached but has plugged false fails differently from a missing one. Only
      // a successful open raises the device's own opens counter.
      if (!dev->Locked([](FakeDevice::State& s) { return s.plugged; })) return Fail("open: no such device");
      dev->Locked([](FakeDevice::State& s) { return ++s.opens; });
      auto port = std::make_unique<FakePort>(dev);
      std::lock_guard lock(mu);
      // Lets a test make the port's close fail, as the failed-close eject test does.
      if (auto r = close_results.find(name); r != close_results.end()) port->close_result = r->second;
      return std::unique_ptr<platform::SerialPort>(std::move(port));
    };
    o.list = [this]() -> Result<Names> {
      std::lock_guard lock(mu);
      // list_fails makes enumeration fail, which Ports must report as an error.
      if (list_fails) return Fail("list serial ports: broken");
      // listed is a std::set, so names come back sorted, whatever order they were plugged in.
      return Names(listed.begin(), listed.end());
    };
    o.is_character_device = [](const std::string&) { return false; };
    // The clock is a fixed Unix second plus clock_ns, so manager time moves only through Advance.
    // The short timings below are still waited out in real time.
    o.clock = [this] { return core::Time::FromUnix(1'800'000'000).Add(std::chrono::nanoseconds(clock_ns.load())); };
    // Every instant maps to the same default-constructed zone, held by the captured shared
    // pointer.
    o.location = [zone = std::make_shared<const core::Zone>()](core::Time) { return zone; };
    // The timings are copied here, so a test that needs other values must change timings before
    // Start.
    o.timings = timings;
    // The status reader returns a copy of status taken under mu. The subscriber makes a fresh
    // channel of capacity 1024 and records it in changes for Notify; its cancel closes that same
    // channel.
    SessionSource sessions{[this] {
                             std::lock_guard lock(mu);
                             return status;
                           },
                           [this] {
                             std::lock_guard lock(mu);
                             // Each subscription replaces changes, so Notify always reaches the
                             // channel the manager subscribed to last.
                             changes = std::make_shared<core::Channel<service::Change>>(1024);
                             return service::Subscription{changes, [q = changes] { q->Close(); }};
                           },
                           {},
                           [this] { return version.load(); }};
    UsageSource usage = [this] {
      std::lock_guard lock(mu);
      return usage_snapshot;
    };
    // The logger runs at debug level, so tests can count debug records as well as warnings.
    manager = Manager::New(sessions,
                           usage,
                           plainlog::Logger(std::make_shared<plainlog::Handler>(log, plainlog::kDebug)),
                           selection,
                           std::move(o))
                  .value();
    // The lambda holds its own copy of the manager pointer, so the manager lives as long as Run.
    // Run returns once stop is requested.
    runner = std::jthread([m = manager](std::stop_token stop) { m->Run(stop); });
  }
  // After a join the thread is no longer joinable, so the destructor's call after an explicit Stop
  // does nothing.
  void Stop() {
    if (runner.joinable()) {
      runner.request_stop();
      runner.join();
    }
  }
  // Stops the manager and unplugs every device: the next case of a table
  // starts from nothing.
  void Reset() {
    // The worker stops before the maps it reads are cleared. close_results, status and
    // usage_snapshot survive a Reset.
    Stop();
    std::lock_guard lock(mu);
    devices.clear();
    listed.clear();
    opens.clear();
  }

  // Attaches a new device whose ID is 32 copies of id and lists its port, replacing any earlier
  // device on that port. The returned pointer lets the test change the device's state.
  std::shared_ptr<FakeDevice> Plug(const std::string& port, char id) {
    auto dev = std::make_shared<FakeDevice>(Id(id));
    std::lock_guard lock(mu);
    listed.insert(port);
    devices[port] = dev;
    return dev;
  }
  // Moves only the manager's clock. Real-time waits in timings are unaffected.
  void Advance(core::Duration d) { clock_ns += d.count(); }
  void SetSessions(std::vector<model::Session> sessions) {
    std::lock_guard lock(mu);
    status.Sessions = std::move(sessions);
    ++version;  // after the change, as the sources manager counts
  }
  // The channel pointer is copied under mu and sent to outside it. TrySend's result is not
  // checked; the channel holds 1024 changes.
  void Notify(service::Change c) {
    std::shared_ptr<core::Channel<service::Change>> q;
    {
      std::lock_guard lock(mu);
      q = changes;
    }
    q->TrySend(std::move(c));
  }
  // Linear search of the manager's current List by DeviceID. The result is nullopt while the
  // device is unknown.
  std::optional<Status> Device(const std::string& id) {
    for (auto& s : manager->List()) {
      if (s.DeviceID == id) return s;
    }
    return std::nullopt;
  }
  // An unknown device reads as "", so WaitState keeps polling until the device first appears.
  std::string StateOf(const std::string& id) {
    auto s = Device(id);
    return s ? s->State : "";
  }
  bool WaitState(const std::string& id, const std::string& state) {
    return WaitUntil([&] { return StateOf(id) == state; });
  }
  // Looks the port up in a fresh Ports snapshot and returns "" when it is not there.
  std::string PortState(const std::string& name) {
    for (auto& p : manager->Ports().Ports) {
      if (p.Name == name) return p.State;
    }
    return "";
  }

  // mu guards the maps, list_fails, status, usage_snapshot and changes. The clock and the version
  // are atomics, so their readers take no lock.
  std::mutex mu;
  std::set<std::string> listed;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;
  std::map<std::string, Result<void>> close_results;
  int Opens(const std::string& port) {
    std::lock_guard lock(mu);
    return opens[port];
  }
  std::map<std::string, int> opens;  // guarded by mu
  bool list_fails = false;
  std::function<void(const std::string&)> on_open;  // runs in the worker, before the port opens
  model::Status status;
  codexusage::Snapshot usage_snapshot;
  std::shared_ptr<core::Channel<service::Change>> changes;
  // Nanoseconds added to the clock's base second by Advance.
  std::atomic<std::int64_t> clock_ns = 0;
  // Raised by SetSessions after status changes, and read by the manager through the session
  // source.
  std::atomic<std::uint64_t> version = 0;
  // Short real waits keep each test fast. A test that needs another value sets it before Start,
  // because Start copies this struct.
  Timings timings{.scan = 10ms,
                  .settle = 0ms,
                  .tick = 5ms,
                  .factory_retry = 10ms,
                  .restart_wait = 10ms,
                  .verify_window = 2s,
                  .verify_retry = 10ms,
                  .ota_result = 500ms};
  // A fresh log per fixture. The transfer-failure table replaces it before each case's Start,
  // which binds the handler to whatever log holds at that moment.
  std::shared_ptr<CollectWriter> log = std::make_shared<CollectWriter>();
  std::shared_ptr<Manager> manager;
  std::jthread runner;
};

TEST_F(DeviceManagerTest, InitialisesInOrderAndShowsTheMostUrgentSessions) {
  // Seven sessions in mixed states and one with another provider. The device reports room for
  // three entries, and the test expects the three most urgent.
  SetSessions({MakeSession("a", "working"),
               MakeSession("b", "permission_required"),
               MakeSession("c", "task_success"),
               MakeSession("d", "ready"),
               MakeSession("e", "waiting_for_input"),
               MakeSession("f", "ended"),
               MakeSession("g", "working", "nobody")});
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));

  // For each received "AT+" line, takes the command name between "AT+" and the first '=' or '?'.
  // For example, "AT+LIST?" gives "LIST" and "AT+TIME=..." gives "TIME".
  const auto ops = [&] {
    Names out;
    for (const auto& l : dev->Received("AT+")) out.push_back(l.substr(3, l.find_first_of("=?") - 3));
    return out;
  }();
  // The exact handshake order: three SESSION lines bracketed by SYNCBEGIN and SYNCEND, LIST both
  // before and after the sync, then settings, OTA and two BATTERY lines.
  EXPECT_EQ(ops,
            (Names{"HELLO", "TIME", "LIST", "SYNCBEGIN", "SESSION", "SESSION", "SESSION", "SYNCEND", "LIST",
                   "USAGECLEAR", "TFTBRIGHT", "LEDBRIGHT", "TFTROTATE", "CLOCKTHEME", "CLOCKRGB", "OTA", "BATTERY",
                   "BATTERY"}));
  // Waiting sessions first, then the result; identity order within a priority.
  const auto entries = dev->Locked([](FakeDevice::State& s) { return s.entries; });
  // entries maps a key to a pair of revision and line.
  ASSERT_EQ(entries.size(), 3u);
  Names shown;
  // Field 4 of an entry line is the session state, as the SESSION checks in the next test also
  // show.
  for (const auto& [key, e] : entries) shown.push_back(testing::SplitFields(e.second)[4]);
  EXPECT_EQ(shown, (Names{"permission_required", "waiting_for_input", "task_success"}));
  // With no peripherals the battery line is just the manager's epoch and a count of 0.
  EXPECT_EQ(dev->Received("AT+BATTERY=").back(), "AT+BATTERY=" + manager->Epoch() + ",0");

  const Status s = *Device(Id('a'));
  EXPECT_EQ(s.Port, "/dev/ttyFAKE0");
  EXPECT_EQ(s.Model, "DV1");
  EXPECT_EQ(s.MaxSessions, 3);
  EXPECT_EQ(s.ClockTheme, "MINT");
  EXPECT_EQ(s.ClockRGB, (ClockRGB{241, 188, 116}));
  ASSERT_TRUE(s.OTA);
  EXPECT_EQ(s.OTA->MaxImageSize, 1048576u);
  EXPECT_EQ(s.Settings, (std::map<std::string, int>{{"led_brightness", 30}, {"rotation", 0}, {"tft_brightness", 50}}));
  // The readiness record appears once, so the handshake completed exactly once.
  EXPECT_EQ(log->Count("device ready"), 1);
}

TEST_F(DeviceManagerTest, ReconcileWritesChangesDeletionsAndAlerts) {
  SetSessions({MakeSession("a", "working"), MakeSession("b", "ready")});
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  const std::string epoch = manager->Epoch();
  // Baseline of SESSION lines from the initial sync, so later counts include only new writes.
  const auto sessions_sent = dev->Received("AT+SESSION=").size();

  // A state change: one entry, its revision raised by one.
  SetSessions({MakeSession("a", "permission_required"), MakeSession("b", "ready")});
  Notify({.Provider = "claude", .SessionID = "a", .Kind = "permission_required", .At = core::Time::FromUnix(1'900'000'000), .SourceID = "node"});
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return !s.events.empty(); }));
  auto sent = dev->Received("AT+SESSION=");
  ASSERT_EQ(sent.size(), sessions_sent + 1);
  // substr(11) drops the 11 characters of "AT+SESSION=". Field 1 is the entry key and field 2 the
  // revision, which moves from 1 to 2.
  const auto fields = testing::SplitFields(sent.back().substr(11));
  EXPECT_EQ(fields[2], "2");
  EXPECT_EQ(fields[4], "permission_required");
  // An event line carries the epoch, the entry key, the provider, the kind and the change's Unix
  // seconds, in positions 0, 2, 3, 4 and 5.
  const auto event = testing::SplitFields(dev->Locked([](FakeDevice::State& s) { return s.events.back(); }));
  EXPECT_EQ(event[0], epoch);
  EXPECT_EQ(event[2], fields[1]);
  EXPECT_EQ(event[3], "claude");
  EXPECT_EQ(event[4], "permission_required");
  EXPECT_EQ(event[5], "1900000000");

  // A session leaving the list is deleted.
  SetSessions({MakeSession("a", "permission_required")});
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.entries.size() == 1; }));
  EXPECT_EQ(dev->Received("AT+DELETE=").size(), 1u);

  // Not alertable, and alerts about sessions never shown: nothing sent, no key made.
  Notify({.Provider = "claude", .SessionID = "a", .Kind = "waiting_for_input", .At = core::Time::FromUnix(1'900'000'001), .SourceID = "node"});
  Notify({.Provider = "claude", .SessionID = "zzz", .Kind = "completed", .At = core::Time::FromUnix(1'900'000'002), .SourceID = "peer:e1"});
  ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=not_selected") == 1; }));
  EXPECT_EQ(log->Count("reason=not_alertable"), 1);
  EXPECT_EQ(dev->Locked([](FakeDevice::State& s) { return s.events.size(); }), 1u);
  // The next new session gets the third key: the alert above made none.
  SetSessions({MakeSession("a", "permission_required"), MakeSession("new", "working")});
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.entries.contains("s3"); }));
}

TEST_F(DeviceManagerTest, ReconnectRaisesRevisionsAboveTheDevicesAndAuditRepairs) {
  SetSessions({MakeSession("a", "working")});
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // The device holds revision 5 of the key and an entry nobody wants.
  dev->Locked([](FakeDevice::State& s) {
    s.entries["s1"].first = 5;
    s.entries["s99"] = {1, ""};
    return 0;
  });
  // The audit runs once 60 s have passed.
  Advance(61s);
  // The audit raises s1 to 6, one above the device's 5, and removes s99, leaving a single entry.
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.entries.size() == 1 && s.entries["s1"].first == 6; }));
  EXPECT_EQ(dev->Received("AT+DELETE=").back(), "AT+DELETE=" + manager->Epoch() + ",s99");

  // Another epoch on the device: the connection ends as degraded and the next
  // one rebuilds it from scratch.
  dev->Locked([](FakeDevice::State& s) {
    s.epoch = std::string(32, 'f');
    return 0;
  });
  // Baseline for proving that a new connection opened after the degraded close.
  const int opens_before = dev->Locked([](FakeDevice::State& s) { return s.opens; });
  Advance(61s);
  ASSERT_TRUE(WaitUntil([&] { return log->Count("device connection closed") == 1; }));
  EXPECT_EQ(log->Count("detail=\"device epoch mismatch\""), 1);
  Advance(1s);  // the port's back-off, set as the connection closed
  ASSERT_TRUE(WaitUntil([&] { return dev->Locked([](FakeDevice::State& s) { return s.opens; }) > opens_before; }));
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // The rebuilt connection carries the manager's epoch to the device again.
  EXPECT_EQ(dev->Locked([](FakeDevice::State& s) { return s.epoch; }), manager->Epoch());
}

TEST_F(DeviceManagerTest, FullSyncKeepsTheDevicesRevisionsWithinOneRun) {
  SetSessions({MakeSession("a", "working"), MakeSession("b", "working")});
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  // A device that holds entries of another run: nothing is deleted before the
  // new list begins.
  dev->Locked([](FakeDevice::State& s) {
    // The device starts under a foreign epoch and holds s7 at revision 3.
    s.epoch = std::string(32, 'f');
    s.entries["s7"] = {3, ""};
    return 0;
  });
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // No DELETE was sent, yet the device ends with only the two new entries, so the full sync
  // replaced its list.
  EXPECT_TRUE(dev->Received("AT+DELETE=").empty());
  EXPECT_EQ(dev->Locked([](FakeDevice::State& s) { return s.entries.size(); }), 2u);

  // Reconnected in the same run, the device lists revision 5 of a key it
  // still holds: it receives revision 6, and a key it should not hold goes.
  ASSERT_TRUE(manager->Eject(Wait::For(5s), Id('a')));
  dev->Locked([](FakeDevice::State& s) {
    s.entries["s1"].first = 5;
    s.entries["s9"] = {1, ""};
    return 0;
  });
  const auto sent = dev->Received("AT+SESSION=").size();
  ASSERT_TRUE(manager->Reconnect(Id('a')));
  // A second SYNCEND marks the end of the second full sync.
  ASSERT_TRUE(WaitUntil([&] { return dev->Received("AT+SYNCEND=").size() == 2; }));
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  const auto lines = dev->Received("AT+SESSION=");
  // Exactly one SESSION line per session in the second sync.
  ASSERT_EQ(lines.size(), sent + 2);
  const auto entries = dev->Locked([](FakeDevice::State& s) { return s.entries; });
  // s1 moves to 6, one above the 5 the device listed. s2 moves to 2, above the 1 it would
  // otherwise get.
  EXPECT_EQ(entries.at("s1").first, 6u);
  EXPECT_EQ(entries.at("s2").first, 2u) << "at least as high as the wanted 1";
  EXPECT_EQ(dev->Received("AT+DELETE=").back(), "AT+DELETE=" + manager->Epoch() + ",s9");
  // The second argument of SYNCBEGIN counts full syncs for the whole run: this is the second.
  EXPECT_EQ(dev->Received("AT+SYNCBEGIN=").back(), "AT+SYNCBEGIN=" + manager->Epoch() + ",2")
      << "full-sync ids count on across connections";
}

TEST_F(DeviceManagerTest, UsageLinesAndClearing) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  // Three limits share the same windows. In the expected lines, UsedPercent 42.345 appears as 4235
  // and 150 as 10000, and a 300-minute window as 18000 seconds (300 × 60).
  auto limits = std::make_shared<std::vector<codexusage::Limit>>();
  for (const char* id : {"c", "a", "b"}) {
    codexusage::Limit l;
    l.ID = id;
    l.Primary = codexusage::Window{.UsedPercent = 42.345, .WindowDurationMins = 300, .ResetsAt = 1'900'000'000};
    l.Secondary = codexusage::Window{.UsedPercent = 150, .WindowDurationMins = std::nullopt, .ResetsAt = std::nullopt};
    limits->push_back(l);
  }
  {
    std::lock_guard lock(mu);
    usage_snapshot = {.Available = true, .UpdatedAt = core::Time::FromUnix(1'800'000'000), .Limits = limits};
  }
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // Each usage line starts with the manager's epoch.
  const std::string e = manager->Epoch();
  EXPECT_EQ(dev->Locked([](FakeDevice::State& s) { return s.usage; }),
            (Names{e + ",codex,l1,primary,4235,1900000000,18000,1800000000,0",
                   e + ",codex,l1,secondary,10000,0,0,1800000000,-",
                   e + ",codex,l2,primary,4235,1900000000,18000,1800000000,0",
                   e + ",codex,l2,secondary,10000,0,0,1800000000,-"}));
  // Unchanged usage is not sent again by the periodic reconcile.
  const auto begins = dev->Received("AT+USAGEBEGIN=").size();
  {
    std::lock_guard lock(mu);
    // An empty snapshot makes the manager clear usage on the device.
    usage_snapshot = {};
  }
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.usage.empty(); }));
  // A heartbeat proves that ticks (each with its reconcile) went by meanwhile.
  Advance(10s);
  // Ten seconds of manager time bring exactly one PING.
  ASSERT_TRUE(WaitUntil([&] { return dev->Received("AT+PING=").size() == 1; }));
  EXPECT_EQ(dev->Received("AT+USAGECLEAR=").size(), 1u);  // the change's alone
  // No new usage list was begun while the snapshot stayed empty.
  EXPECT_EQ(dev->Received("AT+USAGEBEGIN=").size(), begins);
}

TEST_F(DeviceManagerTest, EjectReleasesThePortUntilReconnectOrReplug) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // Eject waits up to five seconds for the port to be released.
  ASSERT_TRUE(manager->Eject(Wait::For(5s), Id('a')));
  auto s = *Device(Id('a'));
  EXPECT_EQ(s.State, "released");
  EXPECT_EQ(s.Port, "/dev/ttyFAKE0");
  EXPECT_EQ(PortState("/dev/ttyFAKE0"), "released");
  EXPECT_TRUE(manager->Eject(Wait::For(5s), Id('a'))) << "a second eject answers at once";
  // Baseline of open attempts before the scans that must skip the released port.
  const int opened = Opens("/dev/ttyFAKE0");
  Advance(60s);
  // Sixty seconds of manager time give the scans time to log at least two skips.
  ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=released") >= 2; })) << "scans skip it";
  EXPECT_EQ(Opens("/dev/ttyFAKE0"), opened) << "a released port is not probed";

  // An ID with no device is refused outright.
  EXPECT_EQ(manager->Eject(Wait::For(5s), Id('b')).error().message(), "unknown device");
  // Settings are refused while the device is released.
  EXPECT_EQ(manager->Set(Id('a'), "rotation", 90).error().message(), "device offline");

  // Reconnect lifts the release, and the port is probed again.
  ASSERT_TRUE(manager->Reconnect(Id('a')));
  ASSERT_TRUE(WaitState(Id('a'), "online"));

  // Unplugged and plugged again: probed again without Reconnect.
  ASSERT_TRUE(manager->Eject(Wait::For(5s), Id('a')));
  {
    std::lock_guard lock(mu);
    listed.erase("/dev/ttyFAKE0");
  }
  ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=port_removed") == 1; }));
  EXPECT_EQ(StateOf(Id('a')), "offline");
  {
    std::lock_guard lock(mu);
    listed.insert("/dev/ttyFAKE0");
  }
  ASSERT_TRUE(WaitState(Id('a'), "online"));
}

TEST_F(DeviceManagerTest, EjectWhileNotConnectedAndFailedClose) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  // Every close of this port fails with the given error.
  close_results["/dev/ttyFAKE0"] = Fail("close /dev/ttyFAKE0: input/output error");
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // The close error comes back from Eject. The device stays "ejecting" with the error recorded,
  // and Reconnect is refused while it does.
  auto r = manager->Eject(Wait::For(5s), Id('a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "close device serial port: close /dev/ttyFAKE0: input/output error");
  auto s = *Device(Id('a'));
  EXPECT_EQ(s.State, "ejecting");
  EXPECT_EQ(s.Error, "could not close serial port: close /dev/ttyFAKE0: input/output error");
  EXPECT_EQ(manager->Reconnect(Id('a')).error().message(), "device not ready");
  EXPECT_TRUE(WaitUntil([&] { return log->Count("device serial close failed") == 1; }));
}

TEST_F(DeviceManagerTest, DeselectionReleasesAndReselectionProbesAgain) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // An empty selection takes the device offline, clears its port, and leaves the port released.
  ASSERT_TRUE(manager->SetPorts(Wait::For(5s), {}));
  auto s = *Device(Id('a'));
  EXPECT_EQ(s.State, "offline");
  EXPECT_EQ(s.Port, "");
  EXPECT_EQ(PortState("/dev/ttyFAKE0"), "released");
  // Selecting the port again probes it, and the device returns.
  ASSERT_TRUE(manager->SetPorts(Wait::For(5s), {"/dev/ttyFAKE0"}));
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  EXPECT_EQ(manager->SelectedPorts(), Names{"/dev/ttyFAKE0"});
}

TEST_F(DeviceManagerTest, ReleasedWhileOpeningTheWorkerEndsWithoutAByte) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> opening = false;
  // Blocks the worker inside open until the test releases it, for up to five seconds.
  on_open = [&](const std::string&) {
    opening = true;
    released.wait_for(5s);
  };
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitUntil([&] { return opening.load(); }));
  Result<void> result;
  // Deselecting runs on its own thread because SetPorts waits for the blocked open.
  std::jthread deselect([&] { result = manager->SetPorts(Wait::For(5s), {}); });
  // The port must read "ejecting" while open is still held. The result is kept rather than
  // asserted, so release is set first and the blocked open resumes.
  const bool ejecting = WaitUntil([&] { return PortState("/dev/ttyFAKE0") == "ejecting"; });
  release.set_value();
  deselect.join();
  ASSERT_TRUE(ejecting);
  EXPECT_TRUE(result);
  EXPECT_EQ(PortState("/dev/ttyFAKE0"), "released");
  // Received("") matches every line, so the device got nothing at all.
  EXPECT_TRUE(dev->Received("").empty());
}

TEST_F(DeviceManagerTest, PortsSnapshot) {
  // COM3 has a device, /dev/ttyS9 is listed with none, and /dev/ttyGONE is selected but never
  // listed.
  Plug("COM3", 'a');
  {
    std::lock_guard lock(mu);
    listed.insert("/dev/ttyS9");
  }
  Start({"com3", "COM3", "/dev/ttyGONE"});
  // "com3" does not survive alongside "COM3", and the selection keeps COM3 and /dev/ttyGONE in
  // that order.
  EXPECT_EQ(manager->SelectedPorts(), (Names{"COM3", "/dev/ttyGONE"}));
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  const auto snap = manager->Ports();
  ASSERT_EQ(snap.Ports.size(), 3u);
  // Ports come back sorted by name. The absent selected port is waiting, the present unselected
  // one idle, and the connected one online.
  EXPECT_EQ(core::ToJSONText(snap),
            R"({"ports":[{"name":"/dev/ttyGONE","present":false,"selected":true,"state":"waiting"},)"
            R"({"name":"/dev/ttyS9","present":true,"selected":false,"state":"idle"},)"
            R"({"name":"COM3","present":true,"selected":true,"state":"online"}],)"
            R"("selected_ports":["COM3","/dev/ttyGONE"]})");
  EXPECT_EQ(Opens("/dev/ttyGONE"), 0) << "an absent port is not probed";
  EXPECT_EQ(Opens("/dev/ttyS9"), 0) << "an unselected port is not probed";
  {
    std::lock_guard lock(mu);
    list_fails = true;
  }
  // When enumeration fails, the snapshot carries the error and marks every port absent.
  const auto failed = manager->Ports();
  EXPECT_EQ(failed.Error, "could not enumerate serial ports: list serial ports: broken");
  for (const auto& p : failed.Ports) EXPECT_FALSE(p.Present) << p.Name;
}

TEST_F(DeviceManagerTest, BackoffDoublesUpToSixteenSeconds) {
  {
    std::lock_guard lock(mu);
    listed.insert("/dev/ttyDEAD");  // present, but every open fails
  }
  Start({"/dev/ttyDEAD"});
  // Expected back-off after each failed open: it doubles from one second and stays at sixteen.
  const std::vector<int> delays{1, 2, 4, 8, 16, 16};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Each round waits for the next open, then checks its logged back-off. The clock moves to 1 ms
    // short of the back-off, and the round waits for a skip without a new open. A final 1 ms makes
    // the probe due. For example, in round three it waits 3.999 s, one skip, then 1 ms.
    ASSERT_TRUE(WaitUntil([&] { return Opens("/dev/ttyDEAD") == static_cast<int>(i + 1); })) << i;
    ASSERT_TRUE(WaitUntil([&] { return log->Count(fmt::format("backoff_sec={}", delays[i])) > 0; })) << i;
    Advance(std::chrono::seconds(delays[i]) - 1ms);
    const int skipped = log->Count("reason=backoff");
    ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=backoff") > skipped; }));
    EXPECT_EQ(Opens("/dev/ttyDEAD"), static_cast<int>(i + 1)) << "probed again before its back-off, attempt " << i;
    Advance(1ms);
  }
}

TEST_F(DeviceManagerTest, ConnectionAndDeviceLimits) {
  Names ports;
  // Nine ports, of which only the first five answer the handshake.
  for (int i = 0; i < 9; ++i) ports.push_back(fmt::format("/dev/ttyFAKE{}", i));
  // Five devices answer; the other ports hang in their handshake.
  for (int i = 0; i < 5; ++i) Plug(ports[i], static_cast<char>('a' + i));
  for (int i = 5; i < 9; ++i) {
    auto dev = Plug(ports[i], static_cast<char>('a' + i));
    dev->Locked([](FakeDevice::State& s) {
      // A silent HELLO leaves the handshake waiting on this port.
      s.silent.insert("HELLO");
      return 0;
    });
  }
  Start(ports);
  // The capacity skip must be logged, and the states must settle at four online and one refused
  // with capacity_reached.
  ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=connection_capacity") > 0; }));
  ASSERT_TRUE(WaitUntil([&] {
    int online = 0, full = 0;
    for (const auto& s : manager->List()) {
      online += s.State == "online";
      full += s.State == "capacity_reached";
    }
    return online == 4 && full == 1;
  }));
  for (const auto& s : manager->List()) {
    if (s.State == "capacity_reached") {
      EXPECT_EQ(s.Error, "online device limit reached");
    }
  }
}

TEST_F(DeviceManagerTest, DuplicateIdConflictKeepsTheFirstDevice) {
  Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // A second device with the same ID appears on a second port.
  Plug("/dev/ttyFAKE1", 'a');
  // Once both ports are selected, the conflict is logged and the first device keeps its port.
  ASSERT_TRUE(manager->SetPorts(Wait::For(5s), {"/dev/ttyFAKE0", "/dev/ttyFAKE1"}));
  ASSERT_TRUE(WaitUntil([&] { return log->Count("duplicate device ID") > 0; }));
  const auto s = *Device(Id('a'));
  EXPECT_EQ(s.State, "online");
  EXPECT_EQ(s.Port, "/dev/ttyFAKE0");
}

TEST_F(DeviceManagerTest, FactoryModeWaitsForNormal) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  dev->Locked([](FakeDevice::State& s) {
    // In FACTORY mode the device must not come online.
    s.mode = "FACTORY";
    return 0;
  });
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "factory"));
  EXPECT_EQ(Device(Id('a'))->Error, "switch device to NORMAL mode after factory testing");
  // The handshake is retried, so at least three HELLO lines arrive.
  ASSERT_TRUE(WaitUntil([&] { return dev->Received("AT+HELLO=").size() >= 3; })) << "handshaken again and again";
  dev->Locked([](FakeDevice::State& s) {
    // Switching to NORMAL lets the next handshake bring the device online.
    s.mode = "NORMAL";
    return 0;
  });
  ASSERT_TRUE(WaitState(Id('a'), "online"));
}

TEST_F(DeviceManagerTest, ClockOutOfToleranceDegrades) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  dev->Locked([](FakeDevice::State& s) {
    // A 250 ms skew exceeds the 100 ms tolerance named in the log.
    s.skew_ms = 250;
    return 0;
  });
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitUntil([&] { return log->Count("device clock synchronization exceeded 100ms tolerance") > 0; }));
  // TIME lines come in groups of three, and no LIST is ever sent, so the handshake stops before
  // the session list.
  EXPECT_EQ(dev->Received("AT+TIME=").size() % 3, 0u);
  EXPECT_TRUE(dev->Received("AT+LIST?").empty());
}

TEST_F(DeviceManagerTest, HeartbeatsFailThreeTimesBeforeOffline) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  dev->Locked([](FakeDevice::State& s) {
    // Every PING now answers with a BUSY error.
    s.errors["PING"] = "BUSY";
    return 0;
  });
  // Two failed heartbeats, each ten seconds apart, are logged as failures=1 and failures=2.
  for (int i = 1; i <= 2; ++i) {
    Advance(10s);
    ASSERT_TRUE(WaitUntil([&] { return log->Count(fmt::format("failures={}", i)) == 1; }));
  }
  dev->Locked([](FakeDevice::State& s) {
    s.errors.clear();
    return 0;
  });
  Advance(10s);
  // A successful heartbeat is recorded and resets the failure count.
  ASSERT_TRUE(WaitUntil([&] { return Device(Id('a'))->LastHeartbeatAt.has_value(); }));
  dev->Locked([](FakeDevice::State& s) {
    s.errors["PING"] = "BUSY";
    return 0;
  });
  // The count starts again from one, so failures=1 and 2 now appear twice. The third failure takes
  // the device offline with the device error as detail.
  for (int i = 1; i <= 3; ++i) {
    Advance(10s);
    ASSERT_TRUE(WaitUntil([&] { return log->Count(fmt::format("failures={}", i)) == (i == 3 ? 1 : 2); })) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return log->Count("to=offline detail=\"device error: BUSY\"") == 1; }));
}

TEST_F(DeviceManagerTest, RequestsAreCheckedQueuedOneAtATimeAndApplied) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  // This device lacks the clock colour feature.
  dev->clock_rgb = false;
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* error;
  };
  // Each case is refused before anything reaches the device: a value out of range, a lower-case
  // theme, a missing feature, or an unknown ID.
  const Case refused[] = {
      {"brightness 101", [&] { return manager->Set(Id('a'), "tft_brightness", 101); }, "invalid device setting value"},
      {"rotation 45", [&] { return manager->Set(Id('a'), "rotation", 45); }, "invalid device setting value"},
      {"info 61", [&] { return manager->ShowInfo(Id('a'), 61); }, "invalid information display duration"},
      {"lower-case theme", [&] { return manager->SetClockTheme(Id('a'), "mint"); }, "invalid clock theme"},
      {"custom theme without colour", [&] { return manager->SetClockTheme(Id('a'), "CUSTOM"); },
       "device feature unsupported"},
      {"colour without the feature", [&] { return manager->SetClockRGB(Id('a'), {1, 2, 3}); },
       "device feature unsupported"},
      {"unknown device", [&] { return manager->ShowInfo(Id('z'), 5); }, "device offline"},
  };
  for (const auto& c : refused) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(dev->Received("AT+TFTBRIGHT=").empty());

  dev->Locked([](FakeDevice::State& s) {
    s.silent.insert("TFTBRIGHT");  // the first request hangs for its 2 s
    return 0;
  });
  // Set returns as soon as the request is queued. A second request is refused while it runs.
  ASSERT_TRUE(manager->Set(Id('a'), "tft_brightness", 40));
  EXPECT_EQ(manager->ShowInfo(Id('a'), 10).error().message(), "device not ready");
  // The AT timeout is recorded as the device's error, but the device stays online.
  ASSERT_TRUE(WaitUntil([&] { return !Device(Id('a'))->Error.empty(); }, 5s));
  EXPECT_EQ(Device(Id('a'))->Error, "AT response timeout") << "a failed request leaves the device online";
  EXPECT_EQ(StateOf(Id('a')), "online");
  dev->Locked([](FakeDevice::State& s) {
    s.silent.clear();
    return 0;
  });
  // Retried until the queue accepts again, then applied to the reported settings. The earlier
  // error is cleared.
  ASSERT_TRUE(WaitUntil([&] { return manager->Set(Id('a'), "rotation", 270).has_value(); }));
  ASSERT_TRUE(WaitUntil([&] { return Device(Id('a'))->Settings->at("rotation") == 270; }));
  EXPECT_EQ(Device(Id('a'))->Error, "");
  ASSERT_TRUE(WaitUntil([&] { return manager->SetClockTheme(Id('a'), "AMBER").has_value(); }));
  ASSERT_TRUE(WaitUntil([&] { return Device(Id('a'))->ClockTheme == "AMBER"; }));
}

TEST_F(DeviceManagerTest, BatteriesOfThePeripheralSource) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  std::atomic<int> percent = 80;
  Start({"/dev/ttyFAKE0"});
  // The peripheral source is read on the manager's schedule, so a later change to percent reaches
  // the device.
  manager->SetPeripherals([&] {
    return std::vector<Peripheral>{{"Key, board", "keyboard", true, percent.load()}};
  });
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  // The line ends with the count, the kind, the percent, a flag, and the name percent-encoded.
  // "Key, board" becomes "Key%2C%20board", so its comma cannot split a field.
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.battery_line.ends_with(",1,keyboard,80,1,Key%2C%20board"); }));
  percent = 60;
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return s.battery_line.ends_with(",60,1,Key%2C%20board"); }));
}

TEST_F(DeviceManagerTest, StopEndsAHungDeviceAtOnce) {
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  Start({"/dev/ttyFAKE0"});
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  dev->Locked([](FakeDevice::State& s) {
    // The PING is left unanswered so the worker sits waiting for a reply.
    s.silent.insert("PING");
    return 0;
  });
  Advance(10s);
  ASSERT_TRUE(dev->WaitFor([](FakeDevice::State& s) { return !s.received.empty() && s.received.back().starts_with("AT+PING="); }));
  const auto start = std::chrono::steady_clock::now();
  // Stop must return well before the ping's own wait would end, and leave the device offline.
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the 5 s ping was cut short";
  EXPECT_EQ(StateOf(Id('a')), "offline");
}

// ---- firmware upgrades ----

class DeviceUpgradeTest : public DeviceManagerTest {
 protected:
  // Uses EXPECT rather than ASSERT because the helper returns a value.
  std::shared_ptr<FakeDevice> Online() {
    auto dev = Plug("/dev/ttyFAKE0", 'a');
    Start({"/dev/ttyFAKE0"});
    EXPECT_TRUE(WaitState(Id('a'), "online"));
    return dev;
  }
  // Reads device a's current upgrade, which needs the device to be known.
  std::optional<UpgradeOperation> Operation() { return Device(Id('a'))->Upgrade; }
  bool WaitPhase(const std::string& phase) {
    return WaitUntil([&] {
      auto op = Operation();
      return op && op->Phase == phase;
    });
  }
};

TEST_F(DeviceUpgradeTest, AnImageGoesThroughEveryPhaseAndTheDeviceComesBackOnIt) {
  auto dev = Online();
  // One byte over 300 KiB, built for version "2.7", which the manager reports as "v2.7".
  const std::string image = testing::MakeImage(300 * 1024 + 1, "2.7");
  auto op = manager->Upgrade(Id('a'), image);
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Phase, "queued");
  EXPECT_EQ(op->TargetVersion, "v2.7");
  EXPECT_EQ(op->Size, image.size());
  EXPECT_EQ(StateOf(Id('a')), "upgrading");
  ASSERT_TRUE(WaitPhase("succeeded")) << Operation()->Phase << " " << Operation()->Error;
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  const auto s = *Device(Id('a'));
  EXPECT_EQ(s.Firmware, "v2.7");
  EXPECT_EQ(s.Upgrade->Received, image.size());
  const auto state = dev->Locked([](FakeDevice::State& st) { return st; });
  // 301 blocks means block numbers pass 255, so the device's in-order image checks their wrap.
  EXPECT_EQ(state.packets, 301) << "300 KiB and one byte: 300 full blocks and one of a single byte";
  EXPECT_EQ(state.ota_image.substr(0, image.size()), image) << "block numbers wrapped past 255 in order";
  // The last block holds one image byte and 1023 pad bytes.
  EXPECT_EQ(state.ota_image.substr(image.size()), std::string(1023, '\x1a'));
  const auto begin = dev->Received("AT+OTABEGIN=");
  ASSERT_EQ(begin.size(), 1u);
  // OTABEGIN carries the target version, the exact size and the image's SHA.
  EXPECT_EQ(begin[0], "AT+OTABEGIN=v2.7," + std::to_string(image.size()) + "," + FakeDevice::Sha(image));
  EXPECT_EQ(dev->Received("AT+OTACOMMIT").size(), 1u);
  // Each phase is logged exactly once.
  for (const char* phase : {"preparing", "transferring", "verifying", "committing", "restarting", "succeeded"}) {
    EXPECT_EQ(log->Count(std::string("phase=") + phase), 1) << phase;
  }
}

TEST_F(DeviceUpgradeTest, RequestsAreRefusedBeforeAnythingIsSent) {
  auto dev = Online();
  struct Case {
    const char* name;
    std::string id;
    std::string image;
    const char* error;
  };
  // A non-image and an unknown device are refused before any OTA line is sent.
  const Case cases[] = {
      {"not an image", Id('a'), "hello", "expected an ESP32-C3 application .bin"},
      {"unknown device", Id('z'), testing::MakeImage(1024), "device offline"},
  };
  for (const auto& c : cases) {
    auto r = manager->Upgrade(c.id, c.image);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Over the capacity the device reported (1 MiB here).
  auto big = manager->Upgrade(Id('a'), testing::MakeImage(1048576 + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "firmware exceeds device capacity");
  EXPECT_TRUE(dev->Received("AT+OTABEGIN").empty());
  // One at a time: a second request while the first runs.
  dev->Locked([](FakeDevice::State& s) { return s.ignore_packet = 1; });  // the first packet waits 5 s
  ASSERT_TRUE(manager->Upgrade(Id('a'), testing::MakeImage(4000)));
  // While it runs, another upgrade, a setting and an eject are all refused.
  auto second = manager->Upgrade(Id('a'), testing::MakeImage(4000));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "device not ready");
  EXPECT_EQ(manager->Set(Id('a'), "rotation", 90).error().message(), "device not ready");
  EXPECT_EQ(manager->Eject(Wait::For(1s), Id('a')).error().message(), "device not ready");
  ASSERT_TRUE(WaitPhase("transferring"));
  // Cancelling during the transfer ends the operation as cancelled, and the device's binary log
  // ends with the cancel.
  ASSERT_TRUE(manager->CancelUpgrade(Id('a')));
  ASSERT_TRUE(WaitPhase("cancelled"));
  EXPECT_EQ(Operation()->Error, "context canceled");
  const auto binary = dev->Locked([](FakeDevice::State& s) { return s.binary_log; });
  ASSERT_FALSE(binary.empty());
  EXPECT_EQ(binary.back(), "CANCELLED") << "CAN CAN sent";
}

TEST_F(DeviceUpgradeTest, TransferFailuresEndTheConnectionAndHoldTheProbeBack) {
  struct Case {
    const char* name;
    std::function<void(FakeDevice::State&)> fault;
    const char* error;
    // Field comment kept from the table: a transport failure holds the next probe back 40 s.
    bool retry_after;  // a transport failure holds the next probe back 40 s
  };
  const Case cases[] = {
      {"ten NAKs", [](FakeDevice::State& s) { s.nak_first = 10; }, "OTA retransmission limit reached", false},
      {"nine NAKs heal", [](FakeDevice::State& s) { s.nak_first = 9; }, "", false},
      {"CAN", [](FakeDevice::State& s) { s.can_at = 2; }, "device cancelled OTA transfer", true},
      {"refused begin", [](FakeDevice::State& s) { s.errors["OTABEGIN"] = "BUSY"; }, "device error: BUSY", false},
      {"rollback", [](FakeDevice::State& s) { s.comeback_version = "1.2.0"; },
       "device running 1.2.0 instead of v3.1 after restart (possible rollback)", false},
      {"another device", [](FakeDevice::State& s) { s.comeback_id = std::string(32, 'e'); },
       "device identity changed after firmware upgrade", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty manager with a fresh log, so the counts below cover only that
    // case.
    Reset();
    log = std::make_shared<CollectWriter>();
    auto dev = Online();
    dev->Locked([&](FakeDevice::State& s) {
      c.fault(s);
      return 0;
    });
    // A 5000-byte image for version "3.1", which appears as v3.1 in the rollback message.
    ASSERT_TRUE(manager->Upgrade(Id('a'), testing::MakeImage(5000, "3.1")));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(WaitPhase("succeeded"));
      continue;
    }
    ASSERT_TRUE(WaitPhase("failed")) << Operation()->Phase;
    EXPECT_EQ(Operation()->Error, c.error);
    // A failed transfer closes the connection.
    ASSERT_TRUE(WaitUntil([&] { return log->Count("device connection closed") > 0; }));
    const int opened = dev->Locked([](FakeDevice::State& s) { return s.opens; });
    // After 16 s an ordinary back-off has passed. A case with retry_after must still show a skip
    // with no new open, and only after 25 s more (41 s in all) does the port reopen.
    Advance(16s);  // past any back-off of an ordinary failure
    const int skipped = log->Count("reason=backoff");
    if (c.retry_after) {
      ASSERT_TRUE(WaitUntil([&] { return log->Count("reason=backoff") > skipped; }));
      EXPECT_EQ(dev->Locked([](FakeDevice::State& s) { return s.opens; }), opened) << "held back 40 s";
      Advance(25s);
    }
    ASSERT_TRUE(WaitUntil([&] { return dev->Locked([](FakeDevice::State& s) { return s.opens; }) > opened; }));
  }
}

TEST_F(DeviceUpgradeTest, AValidatedImageWaitingOnTheDeviceIsAbortedFirst) {
  auto dev = Online();
  // The device reports an image already waiting.
  dev->Locked([](FakeDevice::State& s) { return s.ota_state = "READY"; });
  ASSERT_TRUE(manager->Upgrade(Id('a'), testing::MakeImage(2048)));
  ASSERT_TRUE(WaitPhase("succeeded"));
  // Among the OTA lines, the status query and the abort come right before OTABEGIN.
  const auto lines = dev->Received("AT+OTA");
  const auto begin = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("AT+OTABEGIN="); });
  ASSERT_GE(begin - lines.begin(), 2);
  EXPECT_EQ(*(begin - 2), "AT+OTA?");
  EXPECT_EQ(*(begin - 1), "AT+OTAABORT");
}

TEST_F(DeviceUpgradeTest, CommittingCannotBeCancelled) {
  // Set before Online because Start copies timings. The longer restart wait keeps the restarting
  // phase open for the cancel attempt.
  timings.restart_wait = 300ms;
  auto dev = Online();
  ASSERT_TRUE(manager->Upgrade(Id('a'), testing::MakeImage(2048)));
  ASSERT_TRUE(WaitPhase("restarting"));
  EXPECT_EQ(manager->CancelUpgrade(Id('a')).error().message(), "device not ready");
  ASSERT_TRUE(WaitPhase("succeeded"));
  // Cancelling is refused after success as well.
  EXPECT_EQ(manager->CancelUpgrade(Id('a')).error().message(), "device not ready");
}

// ---- online firmware ----

class FakeReleases final : public firmware::Releases {
 public:
  // Counts every check. A stored error is returned as is, and a release for another model reads as
  // no release.
  Result<firmware::Release> Latest(std::stop_token, std::string_view model) override {
    std::lock_guard lock(mu);
    ++checks;
    if (!latest) return Fail(latest.error());
    if (latest->Model != model) return Fail(firmware::kNoRelease);
    return *latest;
  }
  // Returns a copy of the image, reports its whole size to progress once, and can swap in
  // after_check to change the repository during the download.
  Result<std::string> Download(std::stop_token, const firmware::Release&, const firmware::Progress& progress) override {
    std::string copy;
    {
      std::lock_guard lock(mu);
      copy = image;
      if (after_check) latest = *after_check;  // the repository changes meanwhile
    }
    if (progress) progress(static_cast<std::int64_t>(copy.size()));
    return copy;
  }
  std::mutex mu;
  // With nothing published, every check finds no release.
  Result<firmware::Release> latest = Fail(firmware::kNoRelease);
  std::optional<firmware::Release> after_check;
  std::string image;
  int checks = 0;
};

class OnlineFirmwareTest : public DeviceUpgradeTest {
 protected:
  // Sets the firmware version the device reports before the manager starts with the release
  // source.
  std::shared_ptr<FakeDevice> OnlineWith(const std::string& version) {
    auto dev = Plug("/dev/ttyFAKE0", 'a');
    dev->firmware = version;
    Start({"/dev/ttyFAKE0"}, releases);
    EXPECT_TRUE(WaitState(Id('a'), "online"));
    return dev;
  }
  // Publishes release metadata whose SHA and size match the given image.
  firmware::Release Publish(const std::string& image, const std::string& version) {
    firmware::Release r{.Model = "DV1",
                        .Version = version,
                        .Commit = std::string(40, 'c'),
                        .Filename = "deskvigil-DV1-" + version + ".bin",
                        .SHA256 = FakeDevice::Sha(image),
                        .Size = static_cast<std::int64_t>(image.size()),
                        .NotesURL = "https://example.test/notes"};
    std::lock_guard lock(releases->mu);
    releases->latest = r;
    releases->image = image;
    return r;
  }
  std::shared_ptr<FakeReleases> releases = std::make_shared<FakeReleases>();
};

TEST_F(OnlineFirmwareTest, ChecksShowWhatWasFoundAndWhetherAnUpgradeMayStart) {
  OnlineWith("v1.2");
  auto view = manager->FirmwareUpdate(Id('a'));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->CanCheck);
  EXPECT_FALSE(view->CheckedAt);
  EXPECT_EQ(manager->FirmwareUpdate(Id('z')).error().message(), "unknown device");

  // With no release, the check succeeds and records NoRelease and a check time.
  auto [none, no_error] = manager->CheckFirmware({}, Id('a'));
  EXPECT_TRUE(no_error) << "no release is not a failure";
  EXPECT_TRUE(none.NoRelease);
  EXPECT_TRUE(none.CheckedAt);

  {
    std::lock_guard lock(releases->mu);
    releases->latest = Fail("fetch firmware release: connection refused");
  }
  // A fetch failure fails the call, but the view still carries the error and forbids an upgrade.
  auto [failed, error] = manager->CheckFirmware({}, Id('a'));
  ASSERT_FALSE(error);
  EXPECT_EQ(failed.CheckError, "fetch firmware release: connection refused");
  EXPECT_FALSE(failed.CanUpgrade);

  Publish(testing::MakeImage(4096, "1.3"), "v1.3");
  auto [found, ok] = manager->CheckFirmware({}, Id('a'));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(found.Latest);
  EXPECT_TRUE(found.Available);
  EXPECT_TRUE(found.CanUpgrade);
  EXPECT_EQ(found.UnsupportedReason, "");
  // The view stored on the device matches the one returned.
  EXPECT_EQ(core::ToJSONText(*Device(Id('a'))->FirmwareUpdate), core::ToJSONText(found));

  // Not newer than what runs: nothing to install.
  Publish(testing::MakeImage(4096, "1.2"), "v1.2");
  // A release equal to the running version is not offered, and installing it is refused.
  EXPECT_FALSE(manager->CheckFirmware({}, Id('a')).first.Available);
  EXPECT_EQ(manager->UpgradeLatest(Id('a'), "v1.2").error().message(),
            "device not ready: check the latest firmware release first");
}

TEST_F(OnlineFirmwareTest, AnUnsupportedVersionOrCapacityIsExplained) {
  // A version string without the leading v is reported as unsupported.
  OnlineWith("1.2.0");
  EXPECT_EQ(manager->FirmwareUpdate(Id('a'))->UnsupportedReason, "current device firmware version is not supported");
  Reset();
  auto dev = Plug("/dev/ttyFAKE0", 'a');
  dev->firmware = "v1.2";
  // A 1024-byte limit against a 4096-byte release gives the capacity reason.
  dev->Locked([](FakeDevice::State& s) { return s.ota_max = 1024; });
  Start({"/dev/ttyFAKE0"}, releases);
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  Publish(testing::MakeImage(4096, "1.3"), "v1.3");
  auto [v, ok] = manager->CheckFirmware({}, Id('a'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.UnsupportedReason, "published firmware exceeds device capacity");
  EXPECT_FALSE(v.CanUpgrade);
}

TEST_F(OnlineFirmwareTest, AnOnlineUpgradeDownloadsVerifiesAndInstalls) {
  auto dev = OnlineWith("v1.2");
  Publish(testing::MakeImage(5000, "1.3"), "v1.3");
  ASSERT_TRUE(manager->CheckFirmware({}, Id('a')).second);
  // The operation starts by checking the release again, and its size comes from the release
  // metadata.
  auto op = manager->UpgradeLatest(Id('a'), "v1.3");
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Phase, "checking_release");
  EXPECT_EQ(op->Size, 5000u);
  ASSERT_TRUE(WaitPhase("succeeded")) << Operation()->Phase << " " << Operation()->Error;
  ASSERT_TRUE(WaitState(Id('a'), "online"));
  EXPECT_EQ(Device(Id('a'))->Firmware, "v1.3");
  // The download and its verification come before the usual transfer phases.
  for (const char* phase : {"downloading", "verifying_download", "queued", "transferring", "succeeded"}) {
    EXPECT_GE(log->Count(std::string("phase=") + phase), 1) << phase;
  }
}

TEST_F(OnlineFirmwareTest, NothingReachesTheDeviceWhenTheReleaseIsNotWhatWasChecked) {
  struct Case {
    const char* name;
    std::function<void(FakeReleases&, const firmware::Release&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"release changed", [](FakeReleases& f, const firmware::Release& r) {
         auto other = r;
         other.Commit = std::string(40, 'd');
         f.latest = other;
       },
       "device not ready: firmware release changed; check again"},
      {"other bytes", [](FakeReleases& f, const firmware::Release&) { f.image = testing::MakeImage(5000, "1.4"); },
       "downloaded firmware identity or checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto dev = OnlineWith("v1.2");
    const auto release = Publish(testing::MakeImage(5000, "1.3"), "v1.3");
    ASSERT_TRUE(manager->CheckFirmware({}, Id('a')).second);
    {
      std::lock_guard lock(releases->mu);
      c.change(*releases, release);
    }
    // UpgradeLatest accepts the request, and the failure comes later without OTABEGIN reaching the
    // device, which stays online.
    ASSERT_TRUE(manager->UpgradeLatest(Id('a'), "v1.3"));
    ASSERT_TRUE(WaitPhase("failed"));
    EXPECT_EQ(Operation()->Error, c.error);
    EXPECT_TRUE(dev->Received("AT+OTABEGIN").empty());
    EXPECT_EQ(StateOf(Id('a')), "online") << "the device is left as it was";
  }
}

}  // namespace
}  // namespace dv::device
