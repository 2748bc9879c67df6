// Serial port names as the device manager keeps them, and which are present.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::device {

// A selection without repeats, in the order names first appear: names that
// begin with "COM" (in any case) are written in upper case and compared
// ignoring case; every other name (an absolute device path) stays as it is.
std::vector<std::string> SelectedPorts(const std::vector<std::string>& names);
bool ContainsPort(const std::vector<std::string>& names, std::string_view name);

// The ports the system lists, then every selected absolute path that is a
// character device (links followed): pseudo-terminals and /dev/serial/by-id
// links that the list does not show.
struct PortProbes {
  std::function<Result<std::vector<std::string>>()> list;
  std::function<bool(const std::string&)> is_character_device;
};
Result<std::vector<std::string>> PresentPorts(const std::vector<std::string>& selection, const PortProbes& probes);

}  // namespace dv::device
