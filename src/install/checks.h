// What install and configure-service check before they stop a task or write a
// file: nothing here reads the environment or the disk itself.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::install {

// The value of an environment variable, empty when it is unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;

// Refuses a run under sudo (SUDO_USER set and not empty): the task and the files
// would belong to the wrong user. "run <command> as your regular user, without sudo".
Result<void> CheckNotSudo(std::string_view command, const EnvironmentLookup& environment);

// Whether the text holds a C0 or C1 control character or DEL. Bytes that are not
// UTF-8 are not control characters.
bool HasControlCharacter(std::string_view text);

// configure-service: both paths absolute and free of control characters.
Result<void> CheckServicePaths(const std::filesystem::path& home, const std::filesystem::path& executable);

// install: both paths absolute ("installation paths must be absolute"), and free
// of control characters already here, before an earlier installation's task is
// stopped, rather than only when the login task is registered at the end.
Result<void> CheckInstallationPaths(const std::filesystem::path& home, const std::filesystem::path& executable);

// Every requested provider is a registered adapter's name, letter case ignored.
Result<void> CheckProviders(std::span<const std::string> providers);

}  // namespace dv::install
