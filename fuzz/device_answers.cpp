// What a device sends: bytes read as the answer to a command, line by line
// under the link's rules, and the answer's lines given to every parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/link.h"
#include "bytes_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dv::device::AtClient client(std::make_unique<dv::fuzzing::BytesPort>(data, size), dv::plainlog::Logger::Discard());
  auto lines = client.DoCommand("AT+LIST?", std::chrono::seconds(10));
  if (!lines) return 0;
  const std::string nonce(32, '0');
  (void)dv::device::ParseHello(*lines, nonce);
  (void)dv::device::ParseList(*lines);
  (void)dv::device::ParseOTA(*lines);
  (void)dv::device::CheckPong(*lines, "00000000");
  (void)dv::device::CheckTime(*lines, 60);
  (void)dv::device::CheckSetting(*lines, "TFTROTATE");
  (void)dv::device::CheckClockTheme(*lines);
  (void)dv::device::CheckClockRGB(*lines);
  (void)dv::device::CheckBatteryCapability(*lines);
  return 0;
}
