#include "install/service_command.h"

#include <fmt/ranges.h>

namespace dv::install {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view TrimSpace(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Error ServiceCommandError(std::string_view program,
                          std::span<const std::string> arguments,
                          const Error& error,
                          std::string_view output) {
  const std::string message =
      fmt::format("{} {}: {}: {}", program, fmt::join(arguments, " "), error.message(), TrimSpace(output));
  return error.code() != nullptr ? Error(*error.code(), message) : Error(message);
}

}  // namespace dv::install
