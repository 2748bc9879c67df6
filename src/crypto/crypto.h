// Digests, password-based key derivation, secure random bytes and comparison
// of secrets: the primitives the program needs, each over one library call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::crypto {

using SHA256Digest = std::array<std::uint8_t, 32>;
using SHA1Digest = std::array<std::uint8_t, 20>;

SHA256Digest SHA256(std::span<const std::uint8_t> data);
SHA1Digest SHA1(std::span<const std::uint8_t> data);

// SHA-256 over bytes that arrive in pieces (a download, a file read in parts).
class SHA256Stream {
 public:
  SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  ~SHA256Stream();

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything so far; the stream starts again afterwards.
  SHA256Digest Finish();

 private:
  void* context_;  // EVP_MD_CTX
};

// PBKDF2 with HMAC-SHA-256 as its pseudo-random function; `length` bytes of key.
std::vector<std::uint8_t> PBKDF2SHA256(std::span<const std::uint8_t> password,
                                       std::span<const std::uint8_t> salt,
                                       int iterations,
                                       std::size_t length);

// Fills `out` from the library's secure random generator.
Result<void> RandomBytes(std::span<std::uint8_t> out);

// True when both hold the same bytes. The time taken depends on the lengths
// only, never on where the contents differ.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace dv::crypto
