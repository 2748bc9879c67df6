/*
 * Tests the Windows scanner in three layers. mergeWindows joins the JSON list from the WinRT
 * script with the list from the PnP script, matching records on the device address. The text of
 * both scripts is searched for the fragments that the merge and the time limits depend on. A
 * fixture writes a POSIX shell program named powershell that plays either script, so
 * WindowsScanner's launching, failure messages, stop and scan limit run here. Files in the
 * fixture's folder (<role>.json, .status, .hang) steer each run, and the .helper file records the
 * PID of a process the script started, so a test can check that killing reached it.
 */
#include "peripheral/windows_scanner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace dv::peripheral {
namespace {

using dv::testing::WaitUntil;
using testing::CollectWriter;

// Lowercase, twelve hex digits, as the WinRT records carry it; kWindowsID is the id the merge
// gives this address.
const std::string kWindowsAddress = "aabbccddeeff";
const std::string kWindowsID = DeviceID("windows", kWindowsAddress);

// Builds an expected Device through testing::Scanned, then sets Note, which Scanned's arguments
// don't cover.
Device Want(std::string id,
            std::string name,
            std::string kind,
            std::optional<int> battery,
            std::string source,
            std::string note) {
  Device d = testing::Scanned(std::move(id), std::move(name), std::move(kind), battery, std::move(source));
  d.Note = std::move(note);
  return d;
}

// Traced from the cases: the PnP address matches whatever its letter case. A live battery (55)
// beats the cached one (80). A null live battery falls back to the cached value with source
// "windows-system", and the WinRT note is kept. A live 101 gives no battery at all, even with a
// cached 80. The PnP kind beats the name; without one, a name containing keyboard or mouse in any
// case decides, and a name with neither ("Headset") is dropped. Of two records with one address,
// the first wins.
TEST(MergeWindows, JoinsBothOutputsOnTheAddress) {
  // Copied into std::string so they can be spliced into the raw JSON below.
  const std::string noted = std::string(kBatteryServiceNote);
  const std::string none = std::string(kNoBatteryNote);
  struct Case {
    const char* name;
    std::string winrt, pnp;
    std::vector<Device> want;
  };
  const Case cases[] = {
      {"live battery read",
       R"([{"address":"aabbccddeeff","name":"MX Anywhere","connected":true,"battery":55,"source":"ble-battery","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"mouse","battery":80}])",
       {Want(kWindowsID, "MX Anywhere", "mouse", 55, "ble-battery", "")}},
      {"failed live read falls back to the cached battery and keeps its note",
       R"([{"address":"aabbccddeeff","name":"MX Anywhere","connected":true,"battery":null,"source":"","note":")" +
           noted + R"("}])",
       R"([{"address":"AABBCCDDEEFF","kind":"mouse","battery":80}])",
       {Want(kWindowsID, "MX Anywhere", "mouse", 80, "windows-system", noted)}},
      {"no battery anywhere",
       R"([{"address":"aabbccddeeff","name":"Pad","connected":true,"battery":null,"source":"ble-battery","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"keyboard","battery":null}])",
       {Want(kWindowsID, "Pad", "keyboard", std::nullopt, "", none)}},
      {"battery out of range is none",
       R"([{"address":"aabbccddeeff","name":"Pad","connected":true,"battery":101,"source":"ble-battery","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"keyboard","battery":80}])",
       {Want(kWindowsID, "Pad", "keyboard", std::nullopt, "", none)}},
      {"the PnP kind wins over the name",
       R"([{"address":"aabbccddeeff","name":"Travel Mouse","connected":true,"battery":5,"source":"ble-battery","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"keyboard_mouse","battery":null}])",
       {Want(kWindowsID, "Travel Mouse", "keyboard_mouse", 5, "ble-battery", "")}},
      {"name decides without a PnP kind, in any case",
       R"([{"address":"aabbccddeeff","name":"Slim KEYBOARD","connected":true,"battery":9,"source":"ble-battery","note":""},)"
       R"({"address":"001122334455","name":"Headset","connected":true,"battery":9,"source":"ble-battery","note":""},)"
       R"({"address":"00112233445a","name":"Gaming mouse","connected":true,"battery":9,"source":"ble-battery","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"","battery":null}])",
       {Want(kWindowsID, "Slim KEYBOARD", "keyboard", 9, "ble-battery", ""),
        Want(DeviceID("windows", "00112233445a"), "Gaming mouse", "mouse", 9, "ble-battery", "")}},
      {"two interfaces of one device give one",
       R"([{"address":"AABBCCDDEEFF","name":"First Keyboard","connected":true,"battery":1,"source":"ble-battery","note":""},)"
       R"({"address":"aabbccddeeff","name":"Second Keyboard","connected":true,"battery":2,"source":"ble-battery","note":""}])",
       "",
       {Want(kWindowsID, "First Keyboard", "keyboard", 1, "ble-battery", "")}},
      {"not connected or without an address",
       R"([{"address":"aabbccddeeff","name":"Keyboard","connected":false,"battery":1,"source":"ble-battery","note":""},)"
       R"({"address":"","name":"Keyboard","connected":true,"battery":1,"source":"ble-battery","note":""}])",
       "",
       {}},
      {"unreadable PnP output leaves names to decide",
       R"([{"address":"aabbccddeeff","name":"Keyboard","connected":true,"battery":null,"source":"","note":""},)"
       R"({"address":"001122334455","name":"Trackball","connected":true,"battery":null,"source":"","note":""}])",
       "Get-PnpDevice : not recognized",
       {Want(kWindowsID, "Keyboard", "keyboard", std::nullopt, "", none)}},
      {"a PnP list holding a record of the wrong shape counts as none",
       R"([{"address":"aabbccddeeff","name":"Keyboard","connected":true,"battery":null,"source":"","note":""}])",
       R"([{"address":"aabbccddeeff","kind":"mouse","battery":"80"}])",
       {Want(kWindowsID, "Keyboard", "keyboard", std::nullopt, "", none)}},
      {"no devices", "[]", "[]", {}},
      {"no devices, blank PnP output", "[]\r\n", " \r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case here must succeed, including unreadable or wrongly shaped PnP output, which only
    // drops the PnP side.
    auto got = mergeWindows(c.winrt, c.pnp);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Only the WinRT side can fail the merge: empty text, a bare object, null, or a record whose
// address is a number.
TEST(MergeWindows, FailsOnWinRTOutputThatIsNotAList) {
  const char* cases[] = {
      "",
      R"({"address":"aabbccddeeff","name":"Keyboard","connected":true,"battery":null,"source":"","note":""})",
      "null",
      R"([{"address":1}])",
  };
  for (const auto* winrt : cases) {
    SCOPED_TRACE(winrt);
    // The PnP side is a valid empty list, so any failure comes from the WinRT text.
    auto got = mergeWindows(winrt, "[]");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("decode Windows Bluetooth devices: ")) << got.error().message();
  }
}

// The scripts run only on Windows; here their text is held to what the merge
// and the time limits rely on.
TEST(Scripts, WriteAListWhateverTheCount) {
  for (const auto script : {kWinRTScript, kPnpScript}) {
    // ConvertTo-Json fed through the pipeline writes nothing for no device
    // and a bare object for one.
    EXPECT_NE(script.find("ConvertTo-Json -Compress -InputObject @($records)"), std::string_view::npos);
    EXPECT_EQ(script.find("| ConvertTo-Json"), std::string_view::npos);
    // find equal to rfind means the cmdlet appears once, and the check above requires that once to
    // be the @($records) form.
    EXPECT_EQ(script.find("ConvertTo-Json"), script.rfind("ConvertTo-Json"));
    // With 'Stop', a failing cmdlet ends the script instead of letting it go on, so the failure
    // reaches the scanner as an exit status.
    EXPECT_TRUE(script.starts_with("$ErrorActionPreference = 'Stop'"));
  }
}

// Checked in turn: output as UTF-8 without a byte order mark, and each asynchronous wait capped at
// 3000 ms, then cancelled and thrown. The address is lowercased from the device id, and each
// address is kept only once. A 12000 ms stopwatch budget covers the whole pass. Devices that
// aren't connected are skipped, the battery is read uncached, readings over 100 are rejected, and
// the record fields match what mergeWindows decodes.
TEST(Scripts, WinRTScriptReadsConnectionAndLiveBattery) {
  const std::string_view s = kWinRTScript;
  for (const std::string_view fragment : {
           "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)",
           "$task.Wait(3000)",
           "$cancel.Cancel()",
           "throw 'Bluetooth operation timed out'",
           "[Windows.Devices.Enumeration.DeviceInformation]::FindAllAsync()",
           "-match 'BTH(LE)?#Dev_([0-9a-f]{12})'",
           "$Matches[2].ToLowerInvariant()",
           "if (-not $devices.Contains($address))",
           "$budget = [System.Diagnostics.Stopwatch]::StartNew()",
           "$budget.ElapsedMilliseconds -ge 12000",
           "[Windows.Devices.Bluetooth.BluetoothLEDevice]::FromIdAsync($entry.Id)",
           "-ne [Windows.Devices.Bluetooth.BluetoothConnectionStatus]::Connected) { continue }",
           "[Guid]'0000180f-0000-1000-8000-00805f9b34fb'",
           "[Guid]'00002a19-0000-1000-8000-00805f9b34fb'",
           "[Windows.Devices.Bluetooth.BluetoothCacheMode]::Uncached",
           "if ($level -gt 100)",
           "$source = 'ble-battery'",
           "$note = '电量服务不可用、读取超时或未获授权'",
           "address = $address; name = $entry.Name; connected = $true; battery = $battery; source = $source; note = "
           "$note",
       }) {
    // Streams the missing fragment so a failure names it.
    EXPECT_NE(s.find(fragment), std::string_view::npos) << fragment;
  }
  // PnP queries in the same process slow the enumeration several-fold.
  EXPECT_EQ(s.find("Pnp"), std::string_view::npos);
}

// The PnP script takes the uppercase twelve-digit address from Bluetooth and keyboard/mouse
// instance ids, and sets one of three kinds. It accepts a cached battery only as a whole number
// from 0 to 100.
TEST(Scripts, PnpScriptReadsKindAndCachedBattery) {
  const std::string_view s = kPnpScript;
  for (const std::string_view fragment : {
           "Get-PnpDevice -Class Bluetooth -PresentOnly -ErrorAction SilentlyContinue",
           R"(-match '^BTH(LE)?\\DEV_([0-9A-F]{12})')",
           "Get-PnpDevice -Class Keyboard, Mouse -PresentOnly -ErrorAction SilentlyContinue",
           R"(-match '_DEV_VID&[^_\\]*_PID&[^_\\]*_REV&[^_\\]*_([0-9A-F]{12})')",
           "$kind = 'keyboard_mouse'",
           "$kind = 'keyboard'",
           "$kind = 'mouse'",
           "Get-PnpDeviceProperty -InstanceId $radio.InstanceId -KeyName $batteryKey",
           "'{104EA319-6EE2-4701-BD47-8DDBF425BBE5} 2'",
           "(IsWhole $value) -and $value -ge 0 -and $value -le 100",
           "address = $address; kind = $kind; battery = $battery",
       }) {
    EXPECT_NE(s.find(fragment), std::string_view::npos) << fragment;
  }
  // Its output is ASCII; the Windows Runtime stays in the other process.
  EXPECT_EQ(s.find("OutputEncoding"), std::string_view::npos);
  EXPECT_EQ(s.find("Windows.Devices"), std::string_view::npos);
}

// A stand-in for powershell.exe: it checks its arguments, tells which script
// it was given, waits until the other script has started too (both run at
// once), then does what the files of its folder say: hang with a helper,
// exit with a status, or print its output.
class WindowsScanTest : public ::testing::Test {
 protected:
  // The shell script exits 9 unless its arguments are exactly the four flags plus one script, five
  // in all. It picks its role by searching the script text for Get-PnpDevice or FindAllAsync, and
  // exits 10 for neither. It then polls for the other role's .started file up to 500 times at 0.01
  // s, about 5 s, and exits 8 if that never appears, so a scanner that ran the scripts one after
  // the other would fail every test.
  void SetUp() override {
    program_ = dir_ / "powershell";
    std::ofstream script(program_);
    script << "#!/bin/sh\n"
           << "d='" << dir_.path().string() << "'\n"
           << R"sh([ "$1 $2 $3 $4 $#" = "-NoLogo -NoProfile -NonInteractive -Command 5" ] || exit 9
case "$5" in *Get-PnpDevice*) me=pnp; other=winrt;; *FindAllAsync*) me=winrt; other=pnp;; *) exit 10;; esac
: > "$d/$me.started"
n=0
while [ ! -e "$d/$other.started" ]; do n=$((n+1)); [ $n -gt 500 ] && exit 8; sleep 0.01; done
if [ -e "$d/$me.hang" ]; then sleep 30 & echo $! > "$d/$me.helper"; wait; fi
[ -e "$d/$me.status" ] && exit "$(cat "$d/$me.status")"
cat "$d/$me.json"
)sh";
    // Closed so the text is flushed to disk before the file is made executable and run.
    script.close();
    ::chmod(program_.c_str(), 0700);
  }
  void Put(const std::string& name, std::string_view text) { dv::testing::Put(dir_ / name, text); }
  // Returns the first line of <me>.helper, or an empty string while that file doesn't exist yet,
  // which the wait loops below poll on.
  std::string Helper(const std::string& me) {
    std::ifstream in(dir_ / (me + ".helper"));
    std::string pid;
    std::getline(in, pid);
    return pid;
  }
  // A process counts as gone when its stat file can't be read (reaped) or its state is Z (dead,
  // not yet reaped). The state letter sits two characters past the last ')', because the command
  // name in parentheses can itself hold spaces or ')'.
  static bool Gone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    return text.substr(text.rfind(')') + 2, 1) == "Z";
  }

  // Holds the script, its control files and the .started marks; each test gets a fresh folder.
  dv::testing::TempDir dir_;
  std::filesystem::path program_;
};

// The uppercase WinRT address still joins the lowercase PnP one. With no live battery, the cached
// 80 is used under "windows-system", and the WinRT note "n" is kept.
TEST_F(WindowsScanTest, RunsBothScriptsAtOnceAndMergesThem) {
  Put("winrt.json",
      R"([{"address":"AABBCCDDEEFF","name":"Ergo","connected":true,"battery":null,"source":"","note":"n"}])");
  Put("pnp.json", R"([{"address":"aabbccddeeff","kind":"mouse","battery":80}])");
  WindowsScanner scanner(program_.string());
  auto got = scanner.Scan({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<Device>{Want(kWindowsID, "Ergo", "mouse", 80, "windows-system", "n")});
}

// The PnP script exits 3 after nothing is printed, so its kind and battery 80 never reach the
// merge. The name makes the device a mouse, and the scan still succeeds.
TEST_F(WindowsScanTest, FailedPnpScriptLeavesNamesToDecide) {
  Put("winrt.json",
      R"([{"address":"aabbccddeeff","name":"Ergo Mouse","connected":true,"battery":null,"source":"","note":""}])");
  Put("pnp.json", R"([{"address":"aabbccddeeff","kind":"keyboard","battery":80}])");
  Put("pnp.status", "3");
  WindowsScanner scanner(program_.string());
  auto got = scanner.Scan({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(
      *got,
      std::vector<Device>{Want(kWindowsID, "Ergo Mouse", "mouse", std::nullopt, "", std::string(kNoBatteryNote))});
}

// Both failures carry the same prefix, followed by either the exit status or the start error with
// the program's path.
TEST_F(WindowsScanTest, FailedWinRTScriptFailsTheScan) {
  Put("winrt.status", "2");
  // Gives the PnP role valid output, so only the WinRT side fails.
  Put("pnp.json", "[]");
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"script failed", program_.string(), "read Windows Bluetooth devices (PowerShell/WinRT required): exit status 2"},
      {"no PowerShell",
       (dir_ / "missing").string(),
       "read Windows Bluetooth devices (PowerShell/WinRT required): start " + (dir_ / "missing").string() +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsScanner scanner(c.program);
    auto got = scanner.Scan({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Both roles hang on a 30 s background sleep. The helpers' PIDs show both have started and the
// scan is still blocked; after the stop, those helpers, which the scripts started, must die too.
TEST_F(WindowsScanTest, StopKillsBothScripts) {
  Put("winrt.hang", "");
  Put("pnp.hang", "");
  WindowsScanner scanner(program_.string());
  std::stop_source stop;
  std::atomic<bool> done{false};
  // Starts as a failure so the variable has a value before the worker assigns the real result.
  Result<std::vector<Device>> got = Fail("not run");
  std::jthread scan([&] {
    got = scanner.Scan(stop.get_token());
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return !Helper("winrt").empty() && !Helper("pnp").empty(); }));
  EXPECT_FALSE(done.load());
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  scan.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "read Windows Bluetooth devices (PowerShell/WinRT required): program stopped before it finished");
  // The helper PIDs were written before the stop, so they still name the killed processes.
  for (const std::string me : {"winrt", "pnp"}) {
    const std::string helper = Helper(me);
    EXPECT_TRUE(WaitUntil([&] { return Gone(helper); })) << me << "'s helper outlived the stop";
  }
}

// A pass past its time limit kills both scripts and whatever they started,
// and fails with the expiry.
TEST_F(WindowsScanTest, ScanLimitKillsBothScripts) {
  Put("winrt.hang", "");
  Put("pnp.hang", "");
  auto log = std::make_shared<CollectWriter>();
  CollectorOptions options;
  // One second is far below the helpers' 30 s sleep, so only the limit can end the pass.
  options.timings.scan_limit = std::chrono::seconds(1);
  Collector collector(std::make_shared<WindowsScanner>(program_.string()),
                      plainlog::Logger(std::make_shared<plainlog::Handler>(log, plainlog::kDebug)),
                      options);
  const auto started = std::chrono::steady_clock::now();
  collector.poll({});
  // Five seconds leaves room for the kill and the reaping, but not for the helpers to run out on
  // their own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto s = collector.Snapshot();
  EXPECT_TRUE(s.Stale);
  // The expiry surfaces through the collector's snapshot, not through Scan's own stop message.
  EXPECT_EQ(s.Error, "context deadline exceeded");
  for (const std::string me : {"winrt", "pnp"}) {
    const std::string helper = Helper(me);
    // An empty helper means that role never reached its hang before the limit killed it.
    ASSERT_FALSE(helper.empty()) << me << " did not start in time";
    EXPECT_TRUE(WaitUntil([&] { return Gone(helper); })) << me << "'s helper outlived the limit";
  }
}

}  // namespace
}  // namespace dv::peripheral
