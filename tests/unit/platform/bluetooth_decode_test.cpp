/*
 * Tests DecodeManagedObjects on GetManagedObjects replies built with sd-bus through the support
 * helpers. Only objects carrying org.bluez.Device1 become devices, and a Battery1 Percentage on
 * the same object is attached whatever the interface order. Properties of an unexpected type are
 * left empty, unknown interfaces and properties are skipped, and devices come out in the reply's
 * order. Show prints each device on one line, with "-" for an absent value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/bluetooth_decode.h"
#include "support/bluez_reply.h"

namespace dv::platform {
namespace {

using testing::Bool;
using testing::Byte;
using testing::I16;
using testing::Manufacturer;
using testing::Nested;
using testing::Object;
using testing::Show;
using testing::Text;
using testing::Texts;
using testing::U16;
using testing::U32;

const char* kDevice = "org.bluez.Device1";
const char* kBattery = "org.bluez.Battery1";
const char* kKeyboard = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";

// Encodes the objects into a sealed message and decodes it. A decode failure is recorded, and an
// empty list is returned so the case's comparison still runs.
std::vector<std::string> Decode(const std::vector<Object>& objects) {
  testing::BuiltMessage m;
  testing::AppendObjects(m.get(), objects);
  auto devices = DecodeManagedObjects(m.Seal());
  EXPECT_TRUE(devices) << devices.error().message();
  std::vector<std::string> shown;
  if (devices) {
    for (const auto& d : *devices) shown.push_back(Show(d));
  }
  return shown;
}

// Class 0x002540 prints as 9536 and Appearance 0x03C1 as 961, the same values in decimal.
TEST(DecodeManagedObjects, KeepsDeviceObjectsAndTheirBattery) {
  struct Case {
    const char* name;
    std::vector<Object> objects;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no objects", {}, {}},
      {"every property, with a battery",
       {{kKeyboard,
         {{kDevice,
           {{"Address", Text("AA:BB:CC:DD:EE:FF")},
            {"Alias", Text("Desk keyboard")},
            {"Name", Text("K380")},
            {"Class", U32(0x002540)},
            {"Appearance", U16(0x03C1)},
            {"Icon", Text("input-keyboard")},
            {"Connected", Bool(true)}}},
          {kBattery, {{"Percentage", Byte(87)}}}}}},
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias=Desk keyboard name=K380 class=9536 "
        "appearance=961 icon=input-keyboard connected=true battery=87"}},
      {"without Name or a battery: the rest stays empty",
       {{kKeyboard, {{kDevice, {{"Address", Text("AA:BB:CC:DD:EE:FF")}, {"Alias", Text("AA-BB-CC-DD-EE-FF")}}}}}},
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias=AA-BB-CC-DD-EE-FF name=- class=- "
        "appearance=- icon= connected=false battery=-"}},
      {"the battery listed before the device",
       {{kKeyboard, {{kBattery, {{"Percentage", Byte(0)}}}, {kDevice, {{"Connected", Bool(true)}}}}}},
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address= alias= name=- class=- appearance=- icon= connected=true "
        "battery=0"}},
      {"adapters, the manager and a battery without a device are no devices",
       {{"/org/bluez", {{"org.bluez.AgentManager1", {}}, {"org.bluez.ProfileManager1", {}}}},
        {"/org/bluez/hci0",
         {{"org.bluez.Adapter1", {{"Address", Text("00:01:02:03:04:05")}, {"Powered", Bool(true)}}},
          {"org.bluez.Media1", {}}}},
        {"/org/bluez/hci0/stray", {{kBattery, {{"Percentage", Byte(50)}}}}}},
       {}},
      {"other interfaces and properties of any shape are passed over",
       {{kKeyboard,
         {{"org.freedesktop.DBus.Introspectable", {}},
          {kDevice,
           {{"UUIDs", Texts({"00001124-0000-1000-8000-00805f9b34fb"})},
            {"ManufacturerData", Manufacturer(0x004C, {1, 2, 3})},
            {"RSSI", I16(-70)},
            {"Extra", Nested(Nested(Texts({"a", "b"})))},
            {"Address", Text("AA:BB:CC:DD:EE:FF")},
            {"Connected", Bool(true)}}},
          {"org.bluez.MediaControl1", {{"Connected", Bool(false)}, {"Percentage", Byte(3)}}},
          {kBattery, {{"Source", Text("HID")}, {"Percentage", Byte(101)}}}}}},
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias= name=- class=- appearance=- icon= "
        "connected=true battery=101"}},
      {"a property of another type is left empty",
       {{kKeyboard,
         {{kDevice,
           {{"Address", Text("AA:BB:CC:DD:EE:FF")},
            {"Name", Nested(Text("wrapped twice"))},
            {"Class", Text("keyboard")},
            {"Appearance", U32(0x03C1)},
            {"Icon", Texts({"input-keyboard"})},
            {"Connected", U32(1)}}},
          {kBattery, {{"Percentage", U32(50)}}}}}},
       {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias= name=- class=- appearance=- icon= "
        "connected=false battery=-"}},
      {"one address on two adapters gives two devices, in the reply's order",
       {{"/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF", {{kDevice, {{"Address", Text("AA:BB:CC:DD:EE:FF")}}}}},
        {kKeyboard, {{kDevice, {{"Address", Text("AA:BB:CC:DD:EE:FF")}}}}}},
       {"/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias= name=- class=- appearance=- icon= "
        "connected=false battery=-",
        "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF address=AA:BB:CC:DD:EE:FF alias= name=- class=- appearance=- icon= "
        "connected=false battery=-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.objects), c.want);
  }
}

// A body of signature "as" instead of the expected object map is refused, and the message names
// the signature it got.
TEST(DecodeManagedObjects, RefusesAReplyOfAnotherType) {
  testing::BuiltMessage m;
  testing::BuiltMessage::check(sd_bus_message_append(m.get(), "as", 1, "/org/bluez"), "append");
  auto devices = DecodeManagedObjects(m.Seal());
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "unexpected GetManagedObjects reply of type \"as\"");
}

// Fifty devices as BlueZ lists them, the benchmark's reply: all come through.
TEST(DecodeManagedObjects, ReadsAFullReply) {
  // Twenty-five devices on each of two adapters.
  std::vector<Object> objects;
  for (int i = 0; i < 50; ++i) objects.push_back(testing::TypicalDevice(i < 25 ? "hci0" : "hci1", i));
  testing::BuiltMessage m;
  testing::AppendObjects(m.get(), objects);
  auto devices = DecodeManagedObjects(m.Seal());
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 50u);
  // Index 7 comes back as the eighth device, on hci0, with its address ending 07 and battery 7, so
  // the reply's order is kept.
  EXPECT_EQ(Show((*devices)[7]),
            "/org/bluez/hci0/dev_C0_FF_EE_00_00_07 address=C0:FF:EE:00:00:07 alias=Keyboard 7 name=Keyboard 7 "
            "class=9536 appearance=961 icon=input-keyboard connected=false battery=7");
}

}  // namespace
}  // namespace dv::platform
