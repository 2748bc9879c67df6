// Textual IP addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dv::platform {

// A parsed address in its 16-byte form; IPv4 addresses are kept IPv4-mapped
// (::ffff:a.b.c.d), so both families compare and classify alike.
struct IPAddress {
  std::array<std::uint8_t, 16> Bytes{};

  // 127.0.0.0/8 (also IPv4-mapped) or ::1.
  bool IsLoopback() const;
};

// Dotted-decimal IPv4 (no leading zeros) or IPv6 text without a zone; anything
// else, host names included, gives nothing.
std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace dv::platform
