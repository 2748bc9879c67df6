/*
 * Pure checks that install and configure-service run on values handed to them, reading the
 * environment only through the given lookup; each returns an empty Result or a failure whose
 * message names the offending value.
 */
#include "install/checks.h"

#include "adapter/adapter.h"
#include "core/text.h"

namespace dv::install {

Result<void> CheckNotSudo(std::string_view command, const EnvironmentLookup& environment) {
  // Unset and empty both pass, since the lookup returns empty for an unset variable.
  if (!environment("SUDO_USER").empty()) return Failf("run {} as your regular user, without sudo", command);
  return {};
}

bool HasControlCharacter(std::string_view text) {
  // Walks the text rune by rune; an invalid sequence is stepped over by its reported size and
  // never counts as a control character.
  for (std::size_t i = 0; i < text.size();) {
    const core::DecodedRune r = core::DecodeRune(text, i);
    if (r.valid && core::IsControl(r.rune)) return true;
    i += r.size;
  }
  return false;
}

Result<void> CheckServicePaths(const std::filesystem::path& home, const std::filesystem::path& executable) {
  for (const auto* path : {&home, &executable}) {
    // Home is checked before the executable, and the first failing path is reported, quoted.
    if (!path->is_absolute() || HasControlCharacter(path->string())) {
      return Failf("service paths must be absolute and contain no control characters: {}", core::Quote(path->string()));
    }
  }
  return {};
}

Result<void> CheckInstallationPaths(const std::filesystem::path& home, const std::filesystem::path& executable) {
  // Absoluteness is checked for both paths first, with a message that names neither, before any
  // control-character check.
  if (!home.is_absolute() || !executable.is_absolute()) return Fail("installation paths must be absolute");
  for (const auto* path : {&home, &executable}) {
    if (HasControlCharacter(path->string())) {
      return Failf("installation paths must contain no control characters: {}", core::Quote(path->string()));
    }
  }
  return {};
}

Result<void> CheckProviders(std::span<const std::string> providers) {
  for (const auto& name : providers) {
    // Stops at the first unknown name; no later names are checked.
    if (adapter::Get(name) == nullptr) return Failf("unknown provider {}", core::Quote(name));
  }
  return {};
}

}  // namespace dv::install
