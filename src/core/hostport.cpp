/*
 * Splits and joins "host:port" text: SplitHostPort parses an address into a HostPort or an error
 * wrapped as "address <address>: <reason>", JoinHostPort builds the text back, and HostHeader uses
 * JoinHostPort whenever a port is given.
 */
#include "core/hostport.h"

namespace dv {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", address, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon always starts the port, so in "[::1]:80" the port is "80" although the host
  // holds colons.
  const std::size_t last = address.rfind(':');
  if (last == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(kMissingPort);
    // The closing bracket must be followed directly by that last colon: "[a]b:80" fails as a
    // missing port, "[::1]:8:80" as too many colons.
    if (end + 1 != last) return fail(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.host = address.substr(0, last);
    // An unbracketed host may hold no colon: "::1:80" leaves host "::1:" minus the port and fails.
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  // Searching for '[' after the opening bracket and for ']' after the closing one (from the start
  // when unbracketed) rejects any other bracket in the text.
  if (address.substr(open_from).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.substr(close_from).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = address.substr(last + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string HostHeader(std::string_view host, std::string_view port) {
  if (!port.empty()) return JoinHostPort(host, port);
  // Without a port an IPv6 host still gets brackets but no trailing colon: "::1" becomes "[::1]".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace dv
