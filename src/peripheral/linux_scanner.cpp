/*
 * Turns the BlueZ device list into the list of connected keyboards and mice. Scan reads the list
 * through the injected reader and hands it to linuxDevices. linuxDevices normalizes each address,
 * skips repeated addresses and devices it cannot classify, and picks a display name and battery
 * reading. A device's kind comes from the first source that yields one, checked in the order
 * class, appearance, icon, name.
 */
#include "peripheral/linux_scanner.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dv::peripheral {
namespace {

// The address as 12 lower-case hexadecimal digits, whatever separates its
// bytes; nothing when it is not one.
std::optional<std::string> PlainAddress(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Separators are skipped wherever they appear, so "AA:BB:CC:DD:EE:FF" and "aabbccddeeff" give
    // the same result.
    if (c == ':' || c == '-') continue;
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c >= 'a' && c <= 'f') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      return std::nullopt;
    }
  }
  if (out.size() != 12) return std::nullopt;
  return out;
}

// BlueZ's alias is the device's own name, the user's alias for it or, without
// either, its address with dashes for colons; only the last names nothing.
std::string DisplayName(const platform::BluetoothDevice& d, const std::string& address) {
  if (d.Name) return d.Alias.empty() ? *d.Name : d.Alias;
  // An alias that is only the address, whatever its separators or case, counts as no name.
  if (d.Alias.empty() || PlainAddress(d.Alias) == address) return {};
  return d.Alias;
}

std::string_view KindOfClass(std::uint32_t cls) {
  constexpr std::uint32_t kPeripheralMajor = 5;
  // Bits 8 to 12 must equal the major class, and bits 6 to 7 pick the kind. For example, with
  // 0x540, (0x540>>8)&0x1f is 5 and (0x540>>6)&3 is 1, which gives a keyboard.
  if (((cls >> 8) & 0x1f) != kPeripheralMajor) return {};
  switch ((cls >> 6) & 0x3) {
    case 1: return kKeyboard;
    case 2: return kMouse;
    case 3: return kKeyboardMouse;
    default: return {};
  }
}

std::string_view KindOfAppearance(std::uint16_t appearance) {
  if (appearance == 0x03C1) return kKeyboard;
  if (appearance == 0x03C2) return kMouse;
  return {};
}

std::string_view KindOfIcon(std::string_view icon) {
  if (icon == "input-keyboard") return kKeyboard;
  if (icon == "input-mouse") return kMouse;
  return {};
}

// The match is a case-insensitive substring search, and "keyboard" wins when both words appear.
std::string_view KindOfName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("keyboard") != std::string::npos) return kKeyboard;
  if (lower.find("mouse") != std::string::npos) return kMouse;
  return {};
}

std::string_view KindOf(const platform::BluetoothDevice& d, std::string_view name) {
  std::string_view kind;
  if (d.Class) kind = KindOfClass(*d.Class);
  if (kind.empty() && d.Appearance) kind = KindOfAppearance(*d.Appearance);
  if (kind.empty()) kind = KindOfIcon(d.Icon);
  if (kind.empty()) kind = KindOfName(name);
  return kind;
}

}  // namespace

std::vector<Device> linuxDevices(const std::vector<platform::BluetoothDevice>& devices) {
  std::vector<Device> out;
  std::set<std::string> seen;
  for (const auto& d : devices) {
    if (!d.Connected) continue;
    const auto address = PlainAddress(d.Address);
    // When an address repeats after normalizing, the first entry is kept and later ones are
    // skipped.
    if (!address || !seen.insert(*address).second) continue;
    std::string name = DisplayName(d, *address);
    const std::string_view kind = KindOf(d, name);
    if (kind.empty()) continue;
    Device device;
    device.ID = DeviceID("linux", *address);
    device.Name = std::move(name);
    device.Kind = kind;
    device.Connected = true;
    // A reading outside 0 to 100 is treated as missing, and the device gets the note instead.
    if (d.BatteryPercent && *d.BatteryPercent >= 0 && *d.BatteryPercent <= 100) {
      device.BatteryPercent = *d.BatteryPercent;
      device.BatterySource = "bluez";
    } else {
      device.Note = kNoBatteryNote;
    }
    out.push_back(std::move(device));
  }
  return out;
}

Result<std::vector<Device>> LinuxScanner::Scan(std::stop_token stop) {
  auto listed = read_(stop);
  if (!listed) return Fail(std::move(listed).error().Wrap("read Linux Bluetooth devices (BlueZ over D-Bus required)"));
  return linuxDevices(*listed);
}

}  // namespace dv::peripheral
