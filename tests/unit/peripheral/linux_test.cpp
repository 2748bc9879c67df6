/*
 * Checks linuxDevices, which turns BlueZ device records into Device entries, and LinuxScanner,
 * which wraps a read function and feeds its records through that mapping. Plain gives a connected
 * record with no kind hints, With copies it with changes, and Mapped builds the Device the mapping
 * should give for the same address. The kind is looked up in the order class, appearance, icon,
 * then name. Records that are left with no kind, are not connected or have a malformed address are
 * dropped.
 */
#include "peripheral/linux_scanner.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace dv::peripheral {
namespace {

using platform::BluetoothDevice;

constexpr std::string_view kBlueZAddress = "AA:BB:CC:DD:EE:FF";
// The id expected for kBlueZAddress: the address lower-cased without colons, passed to DeviceID
// with "linux".
const std::string kLinuxID = DeviceID("linux", "aabbccddeeff");

// A connected device that tells nothing of its kind.
BluetoothDevice Plain(std::string name = "Gadget") {
  BluetoothDevice d;
  // The path matches the address; the adapter cases change only its hci part.
  d.Path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
  d.Address = std::string(kBlueZAddress);
  d.Alias = name;
  d.Name = name;
  d.Connected = true;
  return d;
}

// change takes the record by reference, and d is a copy, so the default record is not touched.
// Callers set several fields at once with the comma operator.
template <typename Change>
BluetoothDevice With(Change change, BluetoothDevice d = Plain()) {
  change(d);
  return d;
}

Device Mapped(std::string name, std::string kind, std::optional<int> battery = {}) {
  Device d;
  d.ID = kLinuxID;
  d.Name = std::move(name);
  d.Kind = std::move(kind);
  d.Connected = true;
  d.BatteryPercent = battery;
  // A reading brings the "bluez" source; without one the device carries kNoBatteryNote instead.
  if (battery) {
    d.BatterySource = "bluez";
  } else {
    d.Note = kNoBatteryNote;
  }
  return d;
}

TEST(LinuxDevices, KindFromClassAppearanceIconThenName) {
  struct Case {
    const char* name;
    BluetoothDevice device;
    std::string want_kind;  // empty: not listed
  };
  // Class decides first unless it names neither keyboard nor mouse, then appearance, then icon,
  // then a name that contains keyboard or mouse in any letter case. An appearance that is neither,
  // such as the gamepad one, also passes the choice on.
  const Case cases[] = {
      {"class keyboard", With([](auto& d) { d.Class = 0x002540; }), "keyboard"},
      {"class pointing device", With([](auto& d) { d.Class = 0x002580; }), "mouse"},
      {"class combo", With([](auto& d) { d.Class = 0x0025C0; }), "keyboard_mouse"},
      // A peripheral that is neither (a joystick) and a headset say nothing of
      // the kind; what follows decides.
      {"class joystick, appearance keyboard",
       With([](auto& d) { d.Class = 0x002504, d.Appearance = 0x03C1; }),
       "keyboard"},
      {"class headset, icon mouse", With([](auto& d) { d.Class = 0x240404, d.Icon = "input-mouse"; }), "mouse"},
      {"class wins over appearance", With([](auto& d) { d.Class = 0x002580, d.Appearance = 0x03C1; }), "mouse"},
      {"appearance keyboard", With([](auto& d) { d.Appearance = 0x03C1; }), "keyboard"},
      {"appearance mouse", With([](auto& d) { d.Appearance = 0x03C2; }), "mouse"},
      {"appearance wins over icon", With([](auto& d) { d.Appearance = 0x03C2, d.Icon = "input-keyboard"; }), "mouse"},
      {"appearance gamepad, icon keyboard",
       With([](auto& d) { d.Appearance = 0x03C4, d.Icon = "input-keyboard"; }),
       "keyboard"},
      {"icon keyboard", With([](auto& d) { d.Icon = "input-keyboard"; }), "keyboard"},
      {"name", Plain("Slim KeyBoard"), "keyboard"},
      {"name mouse", Plain("Travel MOUSE"), "mouse"},
      {"nothing says", With([](auto& d) { d.Icon = "audio-headset"; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One record per case, so the result holds zero or one entry.
    const auto got = linuxDevices({c.device});
    if (c.want_kind.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, c.want_kind);
    EXPECT_EQ(got[0].ID, kLinuxID);
  }
}

TEST(LinuxDevices, NamesBatteriesAndAddresses) {
  // Starts from a record whose class says keyboard, so the name and battery cases do not depend on
  // the kind rules.
  const auto keyboard = [](auto change) { return With(change, With([](auto& d) { d.Class = 0x002540; })); };
  struct Case {
    const char* name;
    std::vector<BluetoothDevice> devices;
    std::vector<Device> want;
  };
  // A battery outside 0 to 100 becomes no reading, which brings the no-battery note. An alias that
  // is just the address in dashed form, with no name, counts as no name. For one address on
  // several adapters the first connected record wins, and addresses match whatever their letter
  // case.
  const Case cases[] = {
      {"alias over name",
       {keyboard([](auto& d) { d.Alias = "Desk keys", d.Name = "K380"; })},
       {Mapped("Desk keys", "keyboard")}},
      {"without a name BlueZ shows the address: nameless",
       {keyboard([](auto& d) { d.Alias = "AA-BB-CC-DD-EE-FF", d.Name.reset(); })},
       {Mapped("", "keyboard")}},
      {"without a name but with the user's alias",
       {keyboard([](auto& d) { d.Alias = "Desk", d.Name.reset(); })},
       {Mapped("Desk", "keyboard")}},
      {"a nameless device is not classed by its address",
       {With([](auto& d) { d.Alias = "AA-BB-CC-DD-EE-FF", d.Name.reset(); })},
       {}},
      {"battery 0", {keyboard([](auto& d) { d.BatteryPercent = 0; })}, {Mapped("Gadget", "keyboard", 0)}},
      {"battery 100", {keyboard([](auto& d) { d.BatteryPercent = 100; })}, {Mapped("Gadget", "keyboard", 100)}},
      {"battery 101", {keyboard([](auto& d) { d.BatteryPercent = 101; })}, {Mapped("Gadget", "keyboard")}},
      {"battery -1", {keyboard([](auto& d) { d.BatteryPercent = -1; })}, {Mapped("Gadget", "keyboard")}},
      {"not connected", {keyboard([](auto& d) { d.Connected = false; })}, {}},
      {"one address on two adapters: the first connected one",
       {keyboard([](auto& d) { d.Connected = false, d.Alias = "Off"; }),
        keyboard([](auto& d) { d.Path = "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF", d.Alias = "One"; }),
        keyboard([](auto& d) { d.Path = "/org/bluez/hci2/dev_AA_BB_CC_DD_EE_FF", d.Alias = "Two"; })},
       {Mapped("One", "keyboard")}},
      {"address in lower case is the same device",
       {keyboard([](auto& d) { d.Alias = "One"; }), keyboard([](auto& d) { d.Address = "aa:bb:cc:dd:ee:ff"; })},
       {Mapped("One", "keyboard")}},
      {"malformed address", {keyboard([](auto& d) { d.Address = "AA:BB:CC:DD:EE"; })}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole Device values are compared, so ID, Note and BatterySource all count.
    EXPECT_EQ(linuxDevices(c.devices), c.want);
  }
}

TEST(LinuxScanner, HandsItsTokenToTheReadAndWrapsItsFailure) {
  std::stop_source stop;
  // Stopped beforehand, so the read function can show it received this same token.
  stop.request_stop();
  bool saw_stop = false;
  LinuxScanner failing([&](std::stop_token token) -> Result<std::vector<BluetoothDevice>> {
    saw_stop = token.stop_requested();
    return Fail("org.freedesktop.DBus.Error.ServiceUnknown: no org.bluez");
  });
  auto got = failing.Scan(stop.get_token());
  EXPECT_TRUE(saw_stop);
  ASSERT_FALSE(got);
  // The scanner puts its own prefix before the read error's text.
  EXPECT_EQ(got.error().message(),
            "read Linux Bluetooth devices (BlueZ over D-Bus required): "
            "org.freedesktop.DBus.Error.ServiceUnknown: no org.bluez");

  LinuxScanner working([](std::stop_token) -> Result<std::vector<BluetoothDevice>> {
    return std::vector<BluetoothDevice>{With([](auto& d) { d.Icon = "input-mouse", d.BatteryPercent = 42; })};
  });
  // A default token; the record's icon gives the kind and its battery gets the "bluez" source.
  auto devices = working.Scan({});
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_EQ(*devices, std::vector<Device>{Mapped("Gadget", "mouse", 42)});
}

}  // namespace
}  // namespace dv::peripheral
