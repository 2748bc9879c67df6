// Listen and dial addresses: "host:port" with IPv6 hosts in brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/hostport.h"

namespace boost::asio::ip {
class tcp;
template <typename Protocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace dv::net {

using dv::HostHeader;
using dv::HostPort;
using dv::JoinHostPort;
using dv::SplitHostPort;

std::string FormatEndpoint(std::string_view ip, std::uint16_t port);

// The endpoint to bind for a listen address; an empty host binds every
// interface. Host names are resolved.
Result<boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>> ResolveListenAddress(std::string_view address);

// Whether `host` (no brackets) is an IP address, and whether a loopback one.
bool IsIPAddress(std::string_view host);
bool IsLoopbackIP(std::string_view host);

}  // namespace dv::net
