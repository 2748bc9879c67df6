/*
 * Thin wrappers over OpenSSL for hashing, key derivation, random bytes and comparing secrets. A
 * digest or derivation failure ends the process through DigestFailed, after printing the library's
 * last reason. A random-source failure is instead returned as an Error built from the library's
 * error queue. The detail helpers drain that queue, so reading an error leaves it empty for the
 * next operation. SHA256Stream owns one digest context from construction to destruction and
 * reinitialises it in Finish, so one stream can hash several messages in turn.
 */
#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "crypto/openssl_util.h"

namespace dv::crypto {

namespace detail {

// Pops every queued error and keeps only the last, so the queue ends empty; with codes A then B
// queued, B's reason is returned. When the library has no reason text for that code, the fully
// formatted code is returned instead.
std::string LibraryReason(std::string_view fallback) {
  unsigned long last = 0;
  for (unsigned long code; (code = ERR_get_error()) != 0;) last = code;
  if (last == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(last); reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(last, buffer, sizeof buffer);
  return buffer;
}

Error LibraryError(std::string_view context) {
  const std::string reason = LibraryReason("");
  // An empty fallback lets an empty reason mean the queue was empty; in that case the context
  // stands alone.
  if (reason.empty()) return Error(std::string(context));
  return Error(fmt::format("{}: {}", context, reason));
}

}  // namespace detail

namespace {

// Digests over memory cannot fail short of running out of it, which this
// program does not survive anyway.
[[noreturn]] void DigestFailed(const char* name) {
  std::fprintf(stderr, "%s: %s\n", name, detail::LibraryReason("digest failed").c_str());
  std::abort();
}

}  // namespace

SHA256Digest SHA256(std::span<const std::uint8_t> data) {
  SHA256Digest out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) DigestFailed("sha256");
  return out;
}

SHA256Stream::SHA256Stream() : context_(EVP_MD_CTX_new()) {
  // Both a null context from allocation and a failed init abort, so every constructed stream holds
  // an initialised SHA-256 context.
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    DigestFailed("sha256");
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void SHA256Stream::Update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) DigestFailed("sha256");
}

void SHA256Stream::Update(std::string_view data) {
  // Reinterprets the characters as bytes without copying, so hashing a string gives the same
  // digest as hashing its raw bytes.
  Update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

SHA256Digest SHA256Stream::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_);
  SHA256Digest out{};
  // Reinitialising right after finalising makes the stream reusable: the next Update starts a new
  // message instead of writing into a finalised context.
  if (EVP_DigestFinal_ex(ctx, out.data(), nullptr) != 1 || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    DigestFailed("sha256");
  }
  return out;
}

SHA1Digest SHA1(std::span<const std::uint8_t> data) {
  SHA1Digest out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr) != 1) DigestFailed("sha1");
  return out;
}

std::vector<std::uint8_t> PBKDF2SHA256(std::span<const std::uint8_t> password,
                                       std::span<const std::uint8_t> salt,
                                       int iterations,
                                       std::size_t length) {
  std::vector<std::uint8_t> out(length);
  // Zero length returns an empty vector without calling the library.
  if (length == 0) return out;
  // The library takes int sizes, so a size above INT_MAX cannot be passed without truncation; it
  // aborts like any other derivation failure.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    DigestFailed("pbkdf2");
  }
  // An empty span may have a null data pointer. Pointing at a static byte gives the library a
  // valid address, and the length of zero keeps it unread.
  static const char kEmpty = 0;
  const char* pass = password.empty() ? &kEmpty : reinterpret_cast<const char*>(password.data());
  if (PKCS5_PBKDF2_HMAC(pass,
                        static_cast<int>(password.size()),
                        salt.data(),
                        static_cast<int>(salt.size()),
                        iterations,
                        EVP_sha256(),
                        static_cast<int>(length),
                        out.data()) != 1) {
    DigestFailed("pbkdf2");
  }
  return out;
}

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; larger requests go in pieces.
  while (!out.empty()) {
    // With 1 MiB pieces, a 2.5 MiB request is filled as 1 MiB, 1 MiB, then 0.5 MiB.
    const std::size_t n = std::min<std::size_t>(out.size(), 1 << 20);
    // A failure midway returns at once: earlier pieces stay filled and later ones are never
    // written.
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(detail::LibraryError("random source"));
    out = out.subspan(n);
  }
  return {};
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Unequal lengths return at once, so only the length can show through timing.
  if (a.size() != b.size()) return false;
  // Two empty spans compare equal without calling CRYPTO_memcmp, whose pointers could be null
  // here.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dv::crypto
