// The program's command line: the subcommand dispatch and the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/version.h"

namespace dv::app {

using core::kVersion;

// The usage text, without a final line feed.
std::string_view UsageText();

// Runs the subcommand named by args[0] (the arguments after the program name)
// and returns the process exit status.
int Dispatch(std::span<const std::string> args);

}  // namespace dv::app
