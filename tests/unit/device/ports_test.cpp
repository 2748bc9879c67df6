/*
 * Checks how serial port names are selected and found, and how battery lines are built from
 * peripheral records. COM names match without regard to case while device paths must match
 * exactly. Present ports come from an injected listing plus the selected paths that an injected
 * probe accepts.
 */
#include <gtest/gtest.h>

#include "device/battery.h"
#include "device/ports.h"

namespace dv::device {
namespace {

using Names = std::vector<std::string>;

TEST(Ports, SelectionNormalisesCOMNamesOnly) {
  // Six names give four. "com3" and "COM3" collapse to one upper-cased "COM3", "Com10" becomes
  // "COM10", the repeated "/dev/ttyUSB0" is dropped, and "/dev/ttyusb0" stays as a separate path.
  EXPECT_EQ(SelectedPorts({"com3", "COM3", "/dev/ttyUSB0", "/dev/ttyusb0", "Com10", "/dev/ttyUSB0"}),
            (Names{"COM3", "/dev/ttyUSB0", "/dev/ttyusb0", "COM10"}));
  EXPECT_TRUE(ContainsPort({"COM3"}, "com3"));
  EXPECT_FALSE(ContainsPort({"/dev/ttyUSB0"}, "/dev/ttyusb0"));
}

TEST(Ports, PresentAddsSelectedCharacterDevices) {
  // The listed "/dev/ttyACM0" comes first and is not repeated. Of the selected names only
  // "/dev/pts/7" is added, because the probe rejects both the vanished by-id path and "COM4".
  const PortProbes probes{[]() -> Result<Names> { return Names{"/dev/ttyACM0"}; },
                          [](const std::string& path) { return path == "/dev/pts/7" || path == "/dev/ttyACM0"; }};
  EXPECT_EQ(PresentPorts({"/dev/pts/7", "/dev/ttyACM0", "/dev/serial/by-id/gone", "COM4"}, probes).value(),
            (Names{"/dev/ttyACM0", "/dev/pts/7"}));
  // A listing failure is returned with its message unchanged, even when the probe would accept
  // every path.
  const PortProbes failing{[]() -> Result<Names> { return Fail("list serial ports: no sysfs"); },
                           [](const std::string&) { return true; }};
  EXPECT_EQ(PresentPorts({"/dev/pts/7"}, failing).error().message(), "list serial ports: no sysfs");
}

TEST(Battery, LineAndNames) {
  const std::string e(32, 'e');
  std::vector<Peripheral> five{{"Key, board", "keyboard", true, 80},
                               {"   ", "mouse", true, 101},
                               {"MX\x01Master\xff", "mouse", false, 50},
                               {"A very long name that does not fit at all", "keyboard_mouse", true, std::nullopt},
                               {"fifth", "keyboard", true, 10}};
  // Only four of the five entries are sent, each as type, level, connected flag and encoded name.
  // A blank name falls back to the type, and level 101 or a disconnected entry shows "-". A
  // control byte becomes a space and a bad byte a question mark, "keyboard_mouse" goes out as
  // "keyboard", and the name is cut to 24 bytes before encoding.
  EXPECT_EQ(BatteryCommand(e, five),
            "AT+BATTERY=" + e +
                ",4,keyboard,80,1,Key%2C%20board,mouse,-,1,mouse,mouse,-,0,MX%20Master%3F,"
                "keyboard,-,1,A%20very%20long%20name%20that%20do");
  EXPECT_EQ(BatteryCommand(e, {}), "AT+BATTERY=" + e + ",0");
  // Shortened by whole characters: a two-byte character that would pass 24 bytes is left out.
  EXPECT_EQ(BatteryName({std::string(23, 'a') + "\xc3\xa9", "mouse", true, 1}), std::string(23, 'a'));
}

}  // namespace
}  // namespace dv::device
