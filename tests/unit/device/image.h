// Application images for tests: the header fields a device checks, and
// varied bytes after them.
#pragma once

#include <cstdint>
#include <string>

namespace dv::device::testing {

inline std::string MakeImage(std::size_t size,
                             const std::string& version = "1.3",
                             const std::string& project = "deskvigil_esp32") {
  std::string image(size, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes && at + i < size; ++i) image[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (std::size_t i = 112; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
  put(0, 0xE9, 1);
  put(12, 5, 2);
  put(32, 0xABCD5432, 4);
  if (size >= 112) {
    image.replace(48, version.size(), version);
    image.replace(80, project.size(), project);
  }
  return image;
}

}  // namespace dv::device::testing
