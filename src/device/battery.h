// The peripheral batteries a desk device shows (keyboards and mice paired with
// the host), as the "AT+BATTERY=" line carries them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dv::device {

// A peripheral as the battery collector reports it for display.
struct Peripheral {
  std::string Name;
  std::string Kind;  // "keyboard", "mouse" or "keyboard_mouse"
  bool Connected = false;
  std::optional<int> BatteryPercent;
};

// "AT+BATTERY=" epoch, the count (at most 4) and four fields per peripheral:
// kind word, percentage or "-", "1" or "0", and the name made safe for the line.
std::string BatteryCommand(std::string_view epoch, const std::vector<Peripheral>& devices);

// The name as the device shows it: readable, at most 24 bytes, percent-encoded.
std::string BatteryName(const Peripheral& p);

}  // namespace dv::device
