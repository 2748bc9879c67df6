/*
 * Handles addresses with Boost.Asio: formats an endpoint, classifies a host string as an IP
 * address or a loopback IP, and turns a listen address into a TCP endpoint. Each function first
 * tries make_address. Only ResolveListenAddress falls back to a blocking name lookup, on an
 * io_context of its own.
 */
#include "net/address.h"

#include <charconv>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace dv::net {

namespace asio = boost::asio;

std::string FormatEndpoint(std::string_view ip, std::uint16_t port) { return JoinHostPort(ip, std::to_string(port)); }

bool IsIPAddress(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

bool IsLoopbackIP(std::string_view host) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

Result<asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::uint16_t port = 0;
  if (!hp->port.empty()) {
    // from_chars into uint16_t fails above 65535, and the end check refuses trailing text such as
    // "80x". An empty port stays 0.
    const auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || end != hp->port.data() + hp->port.size()) return Fail("unknown port");
  }
  // tcp::v4() here is the IPv4 any-address, 0.0.0.0.
  if (hp->host.empty()) return asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp->host, ec);
  if (!ec) return asio::ip::tcp::endpoint(ip, port);
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(hp->host, hp->port, ec);
  if (ec || results.empty()) return Failf("lookup {}: no such host", hp->host);
  // Only the first result of the lookup is used.
  return results.begin()->endpoint();
}

}  // namespace dv::net
