/*
 * Turns a failed outside command into a single error.
 */
#include "install/service_command.h"

#include <fmt/ranges.h>

#include "core/text.h"

namespace dv::install {
Error ServiceCommandError(std::string_view program,
                          std::span<const std::string> arguments,
                          const Error& error,
                          std::string_view output) {
  const std::string message =
      fmt::format("{} {}: {}: {}", program, fmt::join(arguments, " "), error.message(), core::TrimSpace(output));
  // The original error's code is carried over when it has one; otherwise only the message is kept.
  return error.code() != nullptr ? Error(*error.code(), message) : Error(message);
}

}  // namespace dv::install
