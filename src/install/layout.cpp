/*
 * Derives every path of an installation from the home folder, all under home/.deskvigil, together
 * with the daemon's command line.
 */
#include "install/layout.h"

#include <cstdint>
#include <string>

#include "platform/host.h"

namespace dv::install {
namespace {

std::filesystem::path Base(const std::filesystem::path& home) { return home / ".deskvigil"; }

}  // namespace

std::filesystem::path InstalledPath(const std::filesystem::path& home) {
  return Base(home) / "bin" / (platform::kWindowsHost ? "deskvigil.exe" : "deskvigil");
}

std::filesystem::path ConfigPath(const std::filesystem::path& home) { return Base(home) / "config.json"; }

std::filesystem::path RunFolder(const std::filesystem::path& home) { return Base(home) / "run"; }

std::filesystem::path TaskExportPath(const std::filesystem::path& home, std::chrono::system_clock::time_point at) {
  // 0001-01-01 to 1970-01-01 in 100-ns ticks.
  constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // At the Unix epoch the count since epoch is 0, so the name is task-621355968000000000.bak; one
  // second later it is 10,000,000 higher. floor rounds instants before 1970 downward.
  const std::int64_t ticks = kUnixEpochTicks + std::chrono::floor<Ticks>(at.time_since_epoch()).count();
  return RunFolder(home) / ("task-" + std::to_string(ticks) + ".bak");
}

std::filesystem::path LogPath(const std::filesystem::path& home) { return Base(home) / "logs" / "daemon.log"; }

std::vector<std::string> DaemonArguments(const std::filesystem::path& config, const std::filesystem::path& log) {
  return {"daemon", "-config", config.string(), "-log-file", log.string()};
}

}  // namespace dv::install
