// The failure of an outside command that registers or controls the login task,
// readable as it came: the program, its arguments, the error and what the
// command printed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::install {

// "<program> <arguments joined by blanks>: <error>: <output with white space
// trimmed>", keeping the error's identity.
Error ServiceCommandError(std::string_view program,
                          std::span<const std::string> arguments,
                          const Error& error,
                          std::string_view output);

}  // namespace dv::install
