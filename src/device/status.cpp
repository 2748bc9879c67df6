/*
 * Validates the setting, display time, clock theme and clock colour a user asks of a device, and
 * maps setting names to device commands.
 */
#include "device/status.h"

#include <algorithm>

namespace dv::device {

std::optional<std::string_view> SettingCommand(std::string_view setting) {
  if (setting == "tft_brightness") return "TFTBRIGHT";
  if (setting == "led_brightness") return "LEDBRIGHT";
  if (setting == "rotation") return "TFTROTATE";
  return std::nullopt;
}

Result<void> ValidateSetting(std::string_view setting, int value) {
  // Rotation accepts only 0, 90, 180 and 270. Any other setting must have a device command and a
  // value from 0 to 100, so an unknown setting fails.
  const bool valid = setting == "rotation" ? (value == 0 || value == 90 || value == 180 || value == 270)
                                           : SettingCommand(setting) && value >= 0 && value <= 100;
  if (!valid) return Fail("invalid device setting value");
  return {};
}

Result<void> ValidateInfoSeconds(int seconds) {
  // Both 0 and 60 are accepted.
  if (seconds < 0 || seconds > 60) return Fail("invalid information display duration");
  return {};
}

Result<void> ValidateClockTheme(std::string_view theme) {
  // The theme must match an entry of kClockThemes exactly, case included.
  if (std::find(kClockThemes.begin(), kClockThemes.end(), theme) == kClockThemes.end()) {
    return Fail("invalid clock theme");
  }
  return {};
}

Result<void> ValidateClockRGB(const ClockRGB& rgb) {
  for (int c : {rgb.R, rgb.G, rgb.B}) {
    if (c < 0 || c > 255) return Fail("invalid clock RGB");
  }
  return {};
}

}  // namespace dv::device
