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

// The stack took longer than 3 s to answer (or the bus to let the call through).
inline constexpr ErrorCode kBluetoothTimedOut{"Bluetooth operation timed out"};
// The stop token ended the call.
inline constexpr ErrorCode kBluetoothCanceled{"operation canceled"};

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
// does not answer within 3 s (kBluetoothTimedOut); a stop request ends the
// wait at once with kBluetoothCanceled. The error texts do not change from one
// failed attempt to the next while the cause stays the same (they carry no
// addresses, process ids or serial numbers), so a caller can log a failure
// once. Devices come in the stack's order; a property of another type than
// the stack documents is left empty.
// Blocks the calling thread; meant for a collector's worker.
Result<std::vector<BluetoothDevice>> ReadBluetoothDevices(std::stop_token stop);

}  // namespace dv::platform
