#include "device/battery.h"

#include <algorithm>

#include <fmt/core.h>

#include "core/text.h"

namespace dv::device {
namespace {

constexpr std::size_t kMaxDevices = 4;
constexpr std::size_t kMaxNameBytes = 24;

std::string_view KindWord(const Peripheral& p) { return p.Kind == "mouse" ? "mouse" : "keyboard"; }

// White space as Unicode has it: the ASCII blanks, NEL, no-break space and the
// spaces and separators of U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool Space(char32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0d) || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Characters of the URL path segment that stay as they are.
bool KeptInSegment(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string BatteryName(const Peripheral& p) {
  // Runes: invalid bytes become "?", control characters spaces.
  std::vector<char32_t> runes;
  for (std::size_t pos = 0; pos < p.Name.size();) {
    const core::DecodedRune r = core::DecodeRune(p.Name, pos);
    if (r.size == 0) break;
    pos += r.size;
    runes.push_back(!r.valid ? U'?' : core::IsControl(r.rune) ? U' ' : r.rune);
  }
  auto first = std::find_if_not(runes.begin(), runes.end(), Space);
  auto last = std::find_if_not(runes.rbegin(), std::make_reverse_iterator(first), Space).base();
  std::string name;
  for (auto it = first; it != last; ++it) {
    std::string rune;
    core::AppendRune(rune, *it);
    if (name.size() + rune.size() > kMaxNameBytes) break;
    name += rune;
  }
  if (name.empty()) name = KindWord(p);
  return core::PercentEncode(name, KeptInSegment);
}

std::string BatteryCommand(std::string_view epoch, const std::vector<Peripheral>& devices) {
  const std::size_t n = std::min(devices.size(), kMaxDevices);
  std::string line = fmt::format("AT+BATTERY={},{}", epoch, n);
  for (std::size_t i = 0; i < n; ++i) {
    const Peripheral& p = devices[i];
    const bool known = p.Connected && p.BatteryPercent && *p.BatteryPercent >= 0 && *p.BatteryPercent <= 100;
    line += fmt::format(",{},{},{},{}",
                        KindWord(p),
                        known ? std::to_string(*p.BatteryPercent) : "-",
                        p.Connected ? "1" : "0",
                        BatteryName(p));
  }
  return line;
}

}  // namespace dv::device
