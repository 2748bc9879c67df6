// The scanner of Linux hosts: the devices BlueZ knows, read over D-Bus, taken
// as keyboards and mice by their Class of Device, their Appearance, their icon
// or, failing all three, their name.
#pragma once

#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/error.h"
#include "peripheral/peripheral.h"
#include "platform/bluetooth.h"

namespace dv::peripheral {

// The connected keyboards and mice among `devices`, the first of each address
// (a device paired with two adapters is listed twice). A device that never
// told its name is left nameless (BlueZ shows its address as its alias). The
// battery is BlueZ's percentage, source "bluez", when it lies from 0 to 100.
std::vector<Device> linuxDevices(const std::vector<platform::BluetoothDevice>& devices);

class LinuxScanner final : public Scanner {
 public:
  using Read = std::function<Result<std::vector<platform::BluetoothDevice>>(std::stop_token)>;

  // `read`: how the devices are listed; the daemon passes
  // platform::ReadBluetoothDevices.
  explicit LinuxScanner(Read read) : read_(std::move(read)) {}

  // Fails with "read Linux Bluetooth devices (BlueZ over D-Bus required): ..."
  // when the devices cannot be listed.
  Result<std::vector<Device>> Scan(std::stop_token stop) override;

 private:
  Read read_;
};

}  // namespace dv::peripheral
