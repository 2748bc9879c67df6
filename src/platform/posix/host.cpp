/*
 * Reads facts about the user and machine from the environment, the password database, the local
 * time zone and /proc.
 */
#include "platform/host.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace dv::platform {

// A set, non-empty HOME wins; otherwise the home folder comes from the password entry of the real
// user id.
Result<std::filesystem::path> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit, and 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Unlike Environment, this tells an unset variable apart from one set to an empty string.
std::optional<std::string> LookupEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  // Seconds east of UTC, e.g. 3600 for one hour ahead; 0 when the time cannot be converted.
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace dv::platform

namespace dv::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // /proc/self/exe links to the running program's file.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("readlink /proc/self/exe: {}", ec.message());
  return path;
}

}  // namespace dv::platform
