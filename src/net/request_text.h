// What both HTTP clients say of a request: the prefix of their errors, and
// the check that keeps header values from adding lines to it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "net/client.h"

namespace dv::net {

// "Post \"URL\"": the method with only its first letter in upper case.
inline std::string RequestWhat(const ClientRequest& request) {
  std::string method(request.method);
  for (std::size_t i = 1; i < method.size(); ++i) {
    method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  return fmt::format("{} \"{}\"", method, request.url);
}

// A value from elsewhere (a peer's lease, say) must not add lines to a request.
inline bool BreaksLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace dv::net
