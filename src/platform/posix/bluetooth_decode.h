// The reading half of ReadBluetoothDevices, on its own so that benchmarks,
// fuzzing and tests can give it replies made without a bus.
#pragma once

#include <vector>

#include "core/error.h"
#include "platform/bluetooth.h"

typedef struct sd_bus_message sd_bus_message;

namespace dv::platform {

// The device objects in a GetManagedObjects reply ("a{oa{sa{sv}}}", read from
// where the message's read position is). Objects without the Device1
// interface, other interfaces and other properties are skipped whatever their
// types. Fails on a reply of another signature, or when sd-bus cannot be
// loaded.
Result<std::vector<BluetoothDevice>> DecodeManagedObjects(sd_bus_message* reply);

}  // namespace dv::platform
