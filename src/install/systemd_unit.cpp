#include "install/systemd_unit.h"

#include <vector>

#include "core/text.h"
#include "install/checks.h"

namespace dv::install {
namespace {

// The program's path: systemd expands % specifiers in it, but no variables, and
// it refuses quotes and backslashes there.
std::string SystemdProgram(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::filesystem::path UserUnitFolder(const std::filesystem::path& home, std::string_view xdg_config_home) {
  const std::filesystem::path configured(xdg_config_home);
  const std::filesystem::path base = configured.is_absolute() ? configured : home / ".config";
  return base / "systemd" / "user";
}

Result<void> CheckUnitCommand(const std::filesystem::path& executable, std::span<const std::string> arguments) {
  const std::string program = executable.string();
  if (!executable.is_absolute()) {
    return Failf("service executable must be an absolute path: {}", core::Quote(program));
  }
  if (program.find_first_of("\"'\\") != std::string::npos) {
    return Failf("systemd cannot start a program whose path holds a quote or a backslash: {}", core::Quote(program));
  }
  std::vector<std::string_view> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  for (std::string_view word : words) {
    if (HasControlCharacter(word)) {
      return Failf("service command must contain no control characters: {}", core::Quote(word));
    }
    if (!core::ValidUTF8(word)) return Failf("systemd reads only UTF-8 unit files: {}", core::Quote(word));
  }
  return {};
}

std::string SystemdArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '\\':
      case '"': out.push_back('\\'); break;
      case '%':
      case '$': out.push_back(c); break;
      default: break;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string UserUnitText(const std::filesystem::path& executable, std::span<const std::string> arguments) {
  std::string exec = SystemdProgram(executable.string());
  for (const auto& argument : arguments) exec += " " + SystemdArgument(argument);
  // Type=exec: a program that cannot be run fails the start itself rather than
  // the unit a moment later. The stop's bound stays below the 25 s that the
  // installer waits for a stop (systemd's default is 90 s), and no start limit
  // ends the restarts a minute apart.
  return "[Unit]\n"
         "Description=DeskVigil daemon\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=60\n"
         "TimeoutStopSec=20\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

}  // namespace dv::install
