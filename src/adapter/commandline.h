// The command line an agent runs for a hook, and its recognition.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/windows_text.h"

namespace dv::commandline {

// Platform "windows": an encoded PowerShell command that reads the whole hook
// payload from standard input as UTF-8, pipes it to the program and passes its
// exit code on. Any other platform: the POSIX single-quoted words.
std::string ForPlatform(std::string_view platform, std::string_view executable, std::span<const std::string> arguments);

// True only for the Windows form built for `executable` whose first argument is
// `first_argument`. The POSIX form and any malformed command give false.
bool IsInvocation(std::string_view command, std::string_view executable, std::string_view first_argument);

using core::QuotePowerShell;
// POSIX shell single-quoted word: each ' inside becomes '\''.
std::string QuotePOSIX(std::string_view value);

}  // namespace dv::commandline
