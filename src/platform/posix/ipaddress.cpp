/*
 * Parses IPv4 and IPv6 text into one 16-byte form, storing IPv4 as a mapped address
 * (::ffff:a.b.c.d), and tests it for loopback.
 */
#include "platform/ipaddress.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace dv::platform {

bool IPAddress::IsLoopback() const {
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(Bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) return Bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == kLoopback6;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  IPAddress out;
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    out.Bytes[10] = 0xff;
    out.Bytes[11] = 0xff;
    std::memcpy(out.Bytes.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(out.Bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace dv::platform
