// ReadBluetoothDevices against python3-dbusmock's BlueZ on a private bus that
// the test starts and names in DBUS_SYSTEM_BUS_ADDRESS.
#include "platform/bluetooth.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/bluez_reply.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace dv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Devices = Result<std::vector<BluetoothDevice>>;

// python3-dbusmock is a Debian package: the python3 first on PATH may not see it.
constexpr const char* kSystemPython = "/usr/bin/python3";

// A session-type bus (no system policy to satisfy) on a socket of the test's,
// with an activation file for org.bluez that only leaves a mark when run (and
// fails, so that the bus answers the call that started it at once).
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={0}/bus</listen>
  <servicedir>{0}/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A process of the test's, killed and reaped when the test is done with it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = testing::detail::Spawn(argv, fd);
    ::close(fd);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The sockets this process has open: a call under way has one more.
int OpenSockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

std::vector<std::string> Shown(const Devices& devices) {
  std::vector<std::string> out;
  for (const auto& d : *devices) out.push_back(testing::Show(d));
  std::sort(out.begin(), out.end());
  return out;
}

// Public: the table cases below arrange the fixture from outside.
class BluezTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "services");
    testing::Put(dir_ / "bus.conf", fmt::format(kBusConfig, dir_.path().string()));
    testing::Put(
        dir_ / "services" / "org.bluez.service",
        fmt::format("[D-BUS Service]\nName=org.bluez\nExec=/bin/sh -c \"touch {}; exit 1\"\n", Mark().string()));
    bus_.emplace(
        std::vector<std::string>{
            "dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address"},
        dir_ / "bus.log");
    std::string address;
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string log = testing::Slurp(dir_ / "bus.log");
      const auto start = log.find("unix:");
      const auto end = log.find('\n', start);
      if (start == std::string::npos || end == std::string::npos) return false;
      address = log.substr(start, end - start);
      return true;
    })) << testing::Slurp(dir_ / "bus.log");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    mock_.reset();
    bus_.reset();
    if (silent_ >= 0) ::close(silent_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void StartMock() {
    mock_.emplace(std::vector<std::string>{kSystemPython, "-m", "dbusmock", "--template", "bluez5"}, dir_ / "mock.log");
    Drive(R"([["wait"]])");
  }
  // Runs steps of bluez_mock.py against the mock.
  void Drive(const std::string& steps) {
    const auto r = testing::Run({kSystemPython, DV_BLUEZ_MOCK, steps});
    ASSERT_EQ(r.status, 0) << steps << "\n" << r.output << "\nmock log:\n" << testing::Slurp(dir_ / "mock.log");
  }
  std::filesystem::path Mark() const { return dir_ / "activated"; }

  testing::TempDir dir_;
  std::optional<Child> bus_;
  std::optional<Child> mock_;
  int silent_ = -1;  // a listening socket that never answers
};

TEST_F(BluezTest, ReadsDeviceObjects) {
  struct Case {
    const char* name;
    std::string steps;
    std::vector<std::string> want;  // sorted
  };
  const Case cases[] = {
      {"an adapter without devices", R"([["adapter", "hci0", "desk"]])", {}},
      {"every property, with a battery",
       R"([["adapter", "hci0", "desk"],
           ["device", "hci0", "AA:BB:CC:DD:EE:01", "Desk keyboard"],
           ["set", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", "org.bluez.Device1",
            {"Name": ["s", "K380 \"pro\""], "Class": ["u", 9536], "Appearance": ["q", 961],
             "Icon": ["s", "input-keyboard"], "Connected": ["b", true]}],
           ["add", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01", "org.bluez.Battery1", {"Percentage": ["y", 87]}]])",
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 address=AA:BB:CC:DD:EE:01 alias=Desk keyboard name=K380 \"pro\" "
        "class=9536 appearance=961 icon=input-keyboard connected=true battery=87"}},
      {"without Name and without a battery",
       R"([["adapter", "hci0", "desk"],
           ["object", "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02", "org.bluez.Device1",
            {"Address": ["s", "AA:BB:CC:DD:EE:02"], "Alias": ["s", "AA-BB-CC-DD-EE-02"],
             "Adapter": ["o", "/org/bluez/hci0"], "Connected": ["b", true]}]])",
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02 address=AA:BB:CC:DD:EE:02 alias=AA-BB-CC-DD-EE-02 name=- class=- "
        "appearance=- icon= connected=true battery=-"}},
      {"several adapters, one address on both",
       R"([["adapter", "hci0", "desk"], ["adapter", "hci1", "dongle"],
           ["device", "hci0", "AA:BB:CC:DD:EE:01", "Mouse"],
           ["device", "hci1", "AA:BB:CC:DD:EE:01", "Mouse"],
           ["device", "hci1", "AA:BB:CC:DD:EE:03", "Trackpad"],
           ["add", "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_03", "org.bluez.Battery1", {"Percentage": ["y", 5]}]])",
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01 address=AA:BB:CC:DD:EE:01 alias=Mouse name=Mouse class=0 "
        "appearance=0 icon= connected=false battery=-",
        "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01 address=AA:BB:CC:DD:EE:01 alias=Mouse name=Mouse class=0 "
        "appearance=0 icon= connected=false battery=-",
        "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_03 address=AA:BB:CC:DD:EE:03 alias=Trackpad name=Trackpad class=0 "
        "appearance=0 icon= connected=false battery=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartMock();
    Drive(c.steps);
    const auto devices = ReadBluetoothDevices({});
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ(Shown(devices), c.want);
    mock_.reset();
  }
}

// Without BlueZ the call fails the same way every time, and does not start it:
// the bus would, as the activation file's mark shows for a call that allows it.
TEST_F(BluezTest, StackNotRunningIsAnErrorAndIsNotStarted) {
  const auto first = ReadBluetoothDevices({});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "BlueZ is not running (org.bluez is not on the system bus)");
  const auto second = ReadBluetoothDevices({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_FALSE(std::filesystem::exists(Mark()));

  Drive(R"([["activate"]])");
  EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(Mark()); }));
}

// A stack that takes the call and never answers, and a bus that never finishes
// the handshake: the call gives up at its bound, and a stop ends it at once.
TEST_F(BluezTest, UnansweredCallEndsAtTheBoundOrAtAStop) {
  struct Case {
    const char* name;
    void (*arrange)(BluezTest&);
  };
  const Case cases[] = {
      {"stack stopped",
       [](BluezTest& t) {
         t.StartMock();
         t.Drive(R"([["adapter", "hci0", "desk"]])");
         ASSERT_TRUE(ReadBluetoothDevices({}));
         ::kill(t.mock_->pid(), SIGSTOP);
       }},
      {"handshake never answered",
       [](BluezTest& t) {
         // Connections wait in the backlog, accepted by the kernel, and nobody
         // ever reads them.
         const auto path = t.dir_ / "silent";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(fd, 8), 0);
         t.silent_ = fd;
         ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path.string()).c_str(), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());

    const auto start = Clock::now();
    const auto timed_out = ReadBluetoothDevices({});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().Is(kBluetoothTimedOut)) << timed_out.error().message();
    EXPECT_EQ(timed_out.error().message(), "Bluetooth operation timed out");
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 5s);

    // Stopped once the call's connection is open, so that the stop finds it
    // waiting rather than about to begin.
    const int sockets = OpenSockets();
    std::stop_source stop;
    std::optional<Devices> stopped;
    std::atomic<bool> done = false;
    Clock::time_point ended;
    std::jthread worker([&] {
      stopped = ReadBluetoothDevices(stop.get_token());
      ended = Clock::now();
      done = true;
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return OpenSockets() > sockets || done; }));
    const auto asked = Clock::now();
    stop.request_stop();
    ASSERT_TRUE(testing::WaitUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_FALSE(*stopped);
    EXPECT_TRUE(stopped->error().Is(kBluetoothCanceled)) << stopped->error().message();
    EXPECT_LT(ended - asked, 1s);

    mock_.reset();
    if (silent_ >= 0) ::close(silent_);
    silent_ = -1;
  }
}

TEST_F(BluezTest, NoBusIsAnErrorThatReadsTheSameEachTime) {
  struct Case {
    const char* name;
    const char* socket;
    const char* want;
  };
  const Case cases[] = {
      {"no socket", "missing", "connect to the system bus: no such file or directory"},
      {"nobody listening", "bound", "connect to the system bus: connection refused"},
  };
  // Bound and never listened on: connecting is refused.
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir_ / "bound").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / c.socket).string()).c_str(), 1);
    const auto first = ReadBluetoothDevices({});
    const auto second = ReadBluetoothDevices({});
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().message(), c.want);
    EXPECT_EQ(second.error().message(), c.want);
  }
  ::close(bound);
}

TEST(ReadBluetoothDevices, AStopAlreadyRequestedEndsTheCallBeforeItBegins) {
  std::stop_source stop;
  stop.request_stop();
  const auto devices = ReadBluetoothDevices(stop.get_token());
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().Is(kBluetoothCanceled));
}

}  // namespace
}  // namespace dv::platform
