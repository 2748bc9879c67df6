// What a firmware upgrade reads from outside: an uploaded image, and the
// bytes a device sends during and after a transfer (control bytes, result
// lines). The first input byte picks which.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/firmware.h"
#include "device/link.h"
#include "bytes_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 3;
  ++data;
  --size;
  if (which == 0) {
    (void)dv::device::ParseFirmware(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  dv::device::AtClient client(std::make_unique<dv::fuzzing::BytesPort>(data, size), dv::plainlog::Logger::Discard());
  if (which == 1) {
    if (auto lines = client.OTATerminal(std::chrono::seconds(10))) (void)dv::device::ParseOTA(*lines);
  } else {
    // A transfer of three blocks against whatever the device answers.
    const std::string image(3000, 'x');
    (void)client.UploadXMODEM({}, image, nullptr);
  }
  return 0;
}
