// The login task on Linux: a systemd user unit that starts the daemon with the
// user's session manager and restarts it when it fails. Text and checks only;
// the caller writes the file and talks to systemctl.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::install {

inline constexpr std::string_view kUserUnitName = "deskvigil.service";

// The folder of the user's own units: $XDG_CONFIG_HOME/systemd/user when
// `xdg_config_home` is absolute, else home/.config/systemd/user (an empty or
// relative value counts as unset). The user manager looks there with its own
// environment, not the installer's: pass the value the manager sees.
std::filesystem::path UserUnitFolder(const std::filesystem::path& home, std::string_view xdg_config_home);

// Refuses a command systemd would refuse or read differently, before anything
// changes: a program path that is not absolute or holds a quote or backslash
// (systemd refuses those in the program it starts), a control character anywhere
// (it would end the line), and text that is not UTF-8 (systemd drops the line).
Result<void> CheckUnitCommand(const std::filesystem::path& executable, std::span<const std::string> arguments);

// One argument as a word of ExecStart=: in double quotes, with \ " % and $
// written as \\ \" %% $$, so that neither the unquoting, nor the % specifiers, nor
// the environment variables change it.
std::string SystemdArgument(std::string_view argument);

// deskvigil.service for a command that passed CheckUnitCommand.
std::string UserUnitText(const std::filesystem::path& executable, std::span<const std::string> arguments);

}  // namespace dv::install
