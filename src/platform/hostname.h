// The name this machine goes by.
#pragma once

#include <string>

namespace dv::platform {

// The machine's host name, or empty when it cannot be read.
std::string HostName();

}  // namespace dv::platform
