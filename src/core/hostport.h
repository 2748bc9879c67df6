// Network addresses written as "host:port".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dv {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; the host and the port may be empty, and
// a host holding a colon must be bracketed. Errors read "address <address>:
// <reason>" with the reasons "missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address" and
// "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view address);

// The inverse: brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A host as a URL or a Host header writes it: an IPv6 address in brackets, then
// ":port" unless `port` is empty.
std::string HostHeader(std::string_view host, std::string_view port);

}  // namespace dv
