// The system's reason for an error number, in the lower-case form of the
// program's other messages ("no such file or directory"); acronyms such as
// "I/O" keep their case.
#pragma once

#include <cstring>
#include <string>

namespace dv::platform {

inline std::string Reason(int err) {
  std::string reason = std::strerror(err);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!reason.empty() && upper(reason[0]) && !(reason.size() > 1 && upper(reason[1]))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace dv::platform
