// Keys and X.509 certificates: ECDSA P-256 keys, self-signed certificates, and
// their PEM forms (certificates as "CERTIFICATE" blocks of DER, keys as PKCS #8
// "PRIVATE KEY" blocks), readable by any standard TLS library.
//
// Keys and certificates are immutable handles; copies share the underlying
// object and may be used from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace dv::crypto {

class PrivateKey {
 public:
  // A fresh key on the NIST P-256 curve.
  static Result<PrivateKey> GenerateP256();
  // The first "PRIVATE KEY" (PKCS #8), "EC PRIVATE KEY" or "RSA PRIVATE KEY"
  // block of `pem`.
  static Result<PrivateKey> FromPEM(std::string_view pem);

  // One PEM block of type "PRIVATE KEY" holding the PKCS #8 form.
  Result<std::string> PKCS8PEM() const;

  // The library's own handle (EVP_PKEY*), for the TLS layer.
  void* native_handle() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  friend class Certificate;
  std::shared_ptr<void> key_;
};

class Certificate {
 public:
  static Result<Certificate> FromDER(std::span<const std::uint8_t> der);
  // Every "CERTIFICATE" block of `pem`, in order; none found is an error.
  static Result<std::vector<Certificate>> ParsePEM(std::string_view pem);
  // Wraps the library's certificate handle (X509*), taking a reference of its own.
  static Certificate FromNative(void* x509);

  const std::vector<std::uint8_t>& DER() const { return *der_; }
  // One PEM block of type "CERTIFICATE".
  std::string PEM() const;
  core::Time NotBefore() const;
  core::Time NotAfter() const;
  // The subject's common name, empty when it has none.
  std::string CommonName() const;
  // Succeeds when the certificate's signature verifies with its own public key
  // (SHA-1 signatures included).
  Result<void> CheckSelfSignature() const;
  // Succeeds when `key` is the private half of this certificate's public key.
  Result<void> CheckKey(const PrivateKey& key) const;

  void* native_handle() const { return cert_.get(); }

 private:
  Certificate(std::shared_ptr<void> cert, std::shared_ptr<const std::vector<std::uint8_t>> der)
      : cert_(std::move(cert)), der_(std::move(der)) {}
  std::shared_ptr<void> cert_;
  std::shared_ptr<const std::vector<std::uint8_t>> der_;
};

// What a self-signed certificate says about itself. The subject (and issuer)
// holds the common name and nothing else; no alternative names are added.
struct CertificateTemplate {
  std::array<std::uint8_t, 16> Serial{};  // big-endian, read as a non-negative integer
  std::string CommonName;
  core::Time NotBefore;
  core::Time NotAfter;
  bool DigitalSignature = false;  // key usage, marked critical
  bool ServerAuth = false;        // extended key usage
};

// Builds and signs (ECDSA with SHA-256) a certificate for `key` by `key` itself.
Result<Certificate> CreateSelfSigned(const CertificateTemplate& tmpl, const PrivateKey& key);

// A certificate chain (first: the end certificate) and the private key of its
// first certificate, ready to serve TLS.
struct CertificatePair {
  std::vector<Certificate> Chain;
  PrivateKey Key;
};

// Parses both PEM texts and checks that the key belongs to the first
// certificate.
Result<CertificatePair> LoadCertificatePair(std::string_view certificate_pem, std::string_view key_pem);

}  // namespace dv::crypto
