// Installation for the current user, without administrator rights: the program
// copied into home/.deskvigil/bin, the node configuration in place, the agents'
// hooks written for the installed program, and the login task that runs the
// daemon now and at every login.
//
// Everything that can refuse the input is checked before anything changes, so a
// refused installation changes nothing. A failure after the login task was
// stopped starts it again (when it ran and nothing has tried to start it since)
// and says so on the output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "install/checks.h"
#include "install/hooks.h"
#include "install/login_task.h"

namespace dv::install {

// What installation uses of the host, replaceable in tests.
struct Host {
  EnvironmentLookup environment;
  LookPathFunc look_path;
  LoginTask* task = nullptr;
  std::FILE* out = stdout;
};

struct InstallOptions {
  bool skip_hooks = false;
  bool replace_hooks = false;
  std::vector<std::string> providers;
};

// Checks, in this order: not under sudo; both paths absolute and free of control
// characters; the providers known; the executable a regular file; the installed
// program's folder a folder and the installed program, when present, a regular
// file; the login task for the installed program (Check); the configuration,
// when present, loads. Then: stops the login task, copies the executable to
// InstalledPath unless it is that very file or holds the same bytes (mode 700;
// the earlier program kept as a private backup), loads the configuration
// (created with defaults when missing), prints the installed path and the remote
// sources, configures the hooks unless skipped, and runs ConfigureService for
// the installed program.
Result<void> Install(const std::filesystem::path& home,
                     const std::filesystem::path& executable,
                     const InstallOptions& options,
                     const Host& host);

// Checks, in this order: not under sudo; both paths absolute and free of control
// characters; the executable exists and is a regular file; the login task for
// it (Check). Then stops the login task and configures it for `executable`.
Result<void> ConfigureService(const std::filesystem::path& home,
                              const std::filesystem::path& executable,
                              const Host& host);

// The install and configure-service subcommands; each returns the exit status.
int InstallCommand(std::span<const std::string> args);
int ConfigureServiceCommand(std::span<const std::string> args);

}  // namespace dv::install
