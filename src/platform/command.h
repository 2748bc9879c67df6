// Running another program.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

// Runs `command` through the user's shell with `input` on its standard input
// and this process's standard output and error as its own; waits for it. A
// non-zero exit fails with "exit status N".
Result<void> RunShell(std::string_view command, std::string_view input);

}  // namespace dv::platform
