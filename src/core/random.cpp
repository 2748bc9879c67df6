#include "core/random.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>

#include "core/text.h"

namespace dv::core {
namespace {

// The kernel's generator where the library offers it by name; the library's
// default (also a non-deterministic source) elsewhere.
std::random_device& Source() {
  thread_local std::random_device device = [] {
    try {
      return std::random_device("getentropy");
    } catch (const std::exception&) {
      return std::random_device();
    }
  }();
  return device;
}

}  // namespace

void SecureRandomBytes(std::span<std::uint8_t> out) {
  try {
    auto& source = Source();
    for (std::size_t i = 0; i < out.size();) {
      auto word = source();
      for (int k = 0; k < 4 && i < out.size(); ++k, ++i, word >>= 8) out[i] = static_cast<std::uint8_t>(word);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generate identity: %s\n", e.what());
    std::abort();
  }
}

std::string RandomID() {
  std::array<std::uint8_t, 32> bytes;
  SecureRandomBytes(bytes);
  return HexEncode(bytes);
}

}  // namespace dv::core
