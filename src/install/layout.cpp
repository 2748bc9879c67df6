#include "install/layout.h"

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

std::filesystem::path LogPath(const std::filesystem::path& home) { return Base(home) / "logs" / "daemon.log"; }

std::vector<std::string> DaemonArguments(const std::filesystem::path& config, const std::filesystem::path& log) {
  return {"daemon", "-config", config.string(), "-log-file", log.string()};
}

}  // namespace dv::install
