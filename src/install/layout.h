// Where an installation lives in the user's home folder, and the daemon command
// its login task runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace dv::install {

// home/.deskvigil/bin/deskvigil, with ".exe" on Windows.
std::filesystem::path InstalledPath(const std::filesystem::path& home);
// home/.deskvigil/config.json
std::filesystem::path ConfigPath(const std::filesystem::path& home);
// home/.deskvigil/run: the private folder of the task scripts and task exports.
std::filesystem::path RunFolder(const std::filesystem::path& home);
// home/.deskvigil/run/task-<ticks>.bak: where the login task's definition is
// kept before it changes, ticks being `at` in 100-ns units since the start of
// year 1, UTC.
std::filesystem::path TaskExportPath(const std::filesystem::path& home, std::chrono::system_clock::time_point at);
// home/.deskvigil/logs/daemon.log
std::filesystem::path LogPath(const std::filesystem::path& home);

// The daemon's arguments in the login task: daemon -config <config> -log-file <log>.
// The Windows task adds -background; elsewhere there is no console to detach from.
std::vector<std::string> DaemonArguments(const std::filesystem::path& config, const std::filesystem::path& log);

}  // namespace dv::install
