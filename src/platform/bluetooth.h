// The host's Bluetooth devices, as its Bluetooth stack lists them, in plain
// records. Here that stack is BlueZ on the system bus; what the records mean
// for the battery collector is decided in the peripheral package.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// One device object with the properties the battery collector reads. A
// property the stack does not report stays empty.
struct BluetoothDevice {
  std::string Path;                        // the stack's name for the object
  std::string Address;                     // as the stack writes it: "AA:BB:CC:DD:EE:FF"
  std::string Alias;                       // display name; the stack falls back to the address
  std::optional<std::string> Name;         // the name the device itself gave
  std::optional<std::uint32_t> Class;      // Class of Device
  std::optional<std::uint16_t> Appearance;
  std::string Icon;                        // freedesktop icon name, "input-keyboard" say
  bool Connected = false;
  std::optional<int> BatteryPercent;       // as reported, not range-checked
};

// Lists every device object in one round trip, without starting the stack
// when it is not running. Fails when the bus or the stack cannot be reached or
// does not answer within 3 s; a stop request ends the wait at once with an
// error. The error texts do not change from one failed attempt to the next
// while the cause stays the same, so a caller can log a failure once.
Result<std::vector<BluetoothDevice>> ReadBluetoothDevices(std::stop_token stop);

}  // namespace dv::platform
