// Node access credentials and the pinned TLS client configuration.
//
// A node that shares its sessions has an identity (ServerID), a secret that
// subscribers present as a bearer token (Token) and a self-signed certificate
// for its subscription listener. No certificate authority is involved: a
// subscriber trusts the certificate only by its SHA-256 fingerprint, which the
// user copies from the serving node.
//
// The credentials live in "server.json" in the configuration folder and are
// created on first use; they are never regenerated or renewed while the file
// exists (an expired certificate stays in use until the file is removed).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"
#include "crypto/tls.h"
#include "crypto/x509.h"

namespace dv::credentials {

// The contents of "server.json".
struct Access {
  std::string ServerID;     // 64 lower-case hexadecimal characters
  std::string Token;        // 64 lower-case hexadecimal characters
  std::string Certificate;  // one PEM "CERTIFICATE" block
  std::string PrivateKey;   // one PEM "PRIVATE KEY" block (PKCS #8)

  friend bool operator==(const Access&, const Access&) = default;
};

constexpr auto RecordOf(std::type_identity<Access>) {
  return core::Describe("an object",
                        core::Field{"server_id", &Access::ServerID},
                        core::Field{"token", &Access::Token},
                        core::Field{"certificate", &Access::Certificate},
                        core::Field{"private_key", &Access::PrivateKey});
}

// Reads the keys that are present; wrong types are errors.
inline Result<void> DecodeAccess(const core::Json& value, Access& out) {
  return core::ReadFields(value, out, core::NullIs::kEmpty);
}

// What the access export shows a user who sets up a subscriber.
struct AccessInfo {
  std::string Port;  // the subscription listener's actual address, host and port
  std::string Token;
  std::string Fingerprint;

  friend bool operator==(const AccessInfo&, const AccessInfo&) = default;
};

constexpr auto RecordOf(std::type_identity<AccessInfo>) {
  return core::Describe("AccessInfo",
                        core::Field{"port", &AccessInfo::Port},
                        core::Field{"token", &AccessInfo::Token},
                        core::Field{"fingerprint", &AccessInfo::Fingerprint});
}

using core::ToJSON;

struct LoadedAccess {
  Access Record;
  crypto::CertificatePair Pair;
};

// Reads the credentials at `path`, creating them when the file does not exist.
// Errors: "load node access: <error>" (unreadable, not JSON, not writable),
// "invalid node access configuration" (id or token not 64 characters),
// "load node certificate: <error>" (bad PEM, key not matching).
Result<LoadedAccess> LoadAccess(const std::filesystem::path& path);

// Fresh credentials as LoadAccess creates them, generated at `now`.
Result<Access> GenerateAccess(core::Time now);

// SHA-256 of the DER form of the pair's first certificate, as 64 lower-case
// hexadecimal characters.
std::string Fingerprint(const crypto::CertificatePair& pair);
std::string Fingerprint(const crypto::Certificate& certificate);

// A TLS client configuration that trusts exactly one server certificate, known
// by its SHA-256 fingerprint. It holds only the pinned bytes; one configuration
// may serve every connection to one node.
class TLSConfig {
 public:
  const std::array<std::uint8_t, 32>& Pin() const { return pin_; }

  // The trust decision, in this order: a certificate must be presented ("server
  // certificate missing"), its fingerprint must equal the pin ("server
  // certificate fingerprint mismatch"), `now` must lie in its validity period
  // ("server certificate outside validity period") and it must be signed by its
  // own key ("invalid self-signed certificate: <error>").
  Result<void> CheckPeer(const crypto::Certificate* presented, core::Time now) const;

  // Applies TLS 1.2 as the minimum version and CheckPeer (at the current time)
  // as the only certificate verification to a client context (SSL_CTX*).
  Result<void> Apply(crypto::NativeContext* context) const;
  // A new client context configured by Apply.
  Result<crypto::TLSClientContext> NewContext() const;

 private:
  friend Result<TLSConfig> PinnedTLS(std::string_view fingerprint);
  explicit TLSConfig(const std::array<std::uint8_t, 32>& pin) : pin_(pin) {}
  std::array<std::uint8_t, 32> pin_;
};

// The configuration pinned to `fingerprint`: 64 hexadecimal digits in either
// case, nothing else; anything else is "SHA-256 certificate fingerprint
// required".
Result<TLSConfig> PinnedTLS(std::string_view fingerprint);

}  // namespace dv::credentials
