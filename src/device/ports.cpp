/*
 * Normalizes and compares serial port names and works out which ports are present. Names that
 * begin with "COM" in any case are upper-cased and compared without regard to case, while any
 * other name is matched byte for byte. SelectedPorts uses ContainsPort to drop repeats.
 * PresentPorts starts from the system list and adds each selected absolute path that the probe
 * reports as a character device.
 */
#include "device/ports.h"

#include <algorithm>

namespace dv::device {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsCOM(std::string_view name) { return Upper(name.substr(0, 3)) == "COM"; }

}  // namespace

bool ContainsPort(const std::vector<std::string>& names, std::string_view name) {
  const bool com = IsCOM(name);
  const std::string upper = com ? Upper(name) : std::string();
  return std::any_of(
      names.begin(), names.end(), [&](const std::string& n) { return n == name || (com && Upper(n) == upper); });
}

std::vector<std::string> SelectedPorts(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string normal = IsCOM(name) ? Upper(name) : name;
    if (!ContainsPort(out, normal)) out.push_back(std::move(normal));
  }
  return out;
}

Result<std::vector<std::string>> PresentPorts(const std::vector<std::string>& selection, const PortProbes& probes) {
  auto listed = probes.list();
  // A failed listing is returned as it is, and no path is probed then.
  if (!listed) return Fail(listed.error());
  std::vector<std::string> present = std::move(*listed);
  for (const auto& name : selection) {
    if (name.starts_with('/') && !ContainsPort(present, name) && probes.is_character_device(name)) {
      present.push_back(name);
    }
  }
  return present;
}

}  // namespace dv::device
