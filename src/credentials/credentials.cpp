/*
 * Creates, stores and checks a node's credentials. GenerateAccess makes a P-256 key, a self-signed
 * server certificate and two random IDs. LoadAccess reads them through securestore, or generates
 * and writes them when the file is absent, then validates the IDs and pairs the certificate with
 * its key. PinnedTLS decodes a hexadecimal fingerprint into the 32-byte pin a TLSConfig holds, and
 * Apply and NewContext install CheckPeer as a client context's certificate check, run at the time
 * of each check.
 */
#include "credentials/credentials.h"

#include <chrono>
#include <optional>

#include "core/random.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "securestore/securestore.h"

namespace dv::credentials {
namespace {

constexpr std::string_view kCommonName = "DeskVigil node endpoint";
// The length LoadAccess requires of both the server ID and the token.
constexpr std::size_t kIDLength = 64;

// The same wall-clock moment `years` calendar years later in UTC; a 29 February
// that does not exist in the target year rolls over to 1 March.
core::Time AddYears(core::Time t, int years) {
  using namespace std::chrono;
  // The fields are taken in UTC and the result is built with offset 0, so it names a UTC
  // wall-clock moment; the nanoseconds carry over unchanged.
  const core::Time::Civil c = t.UTC().ToCivil();
  const year_month_day date{year(c.year + years), month(c.month), day(c.day)};
  const auto seconds =
      sys_days(date).time_since_epoch() + hours(c.hour) + minutes(c.minute) + std::chrono::seconds(c.second);
  return core::Time::FromUnix(duration_cast<std::chrono::seconds>(seconds).count(), t.Nanosecond());
}

// Two hexadecimal digits per byte, high nibble first; any other length or character gives nullopt.
std::optional<std::array<std::uint8_t, 32>> DecodeFingerprint(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

Result<Access> GenerateAccess(core::Time now) {
  auto key = crypto::PrivateKey::GenerateP256();
  if (!key) return Fail(std::move(key).error());
  crypto::CertificateTemplate tmpl;
  DV_TRY(crypto::RandomBytes(tmpl.Serial));
  tmpl.CommonName = kCommonName;
  // Starting a minute before `now` keeps CheckPeer from rejecting the certificate on a client
  // whose clock runs up to a minute behind.
  tmpl.NotBefore = now.Add(-std::chrono::minutes(1));
  tmpl.NotAfter = AddYears(now, 5);
  tmpl.DigitalSignature = true;
  tmpl.ServerAuth = true;
  auto certificate = crypto::CreateSelfSigned(tmpl, *key);
  if (!certificate) return Fail(std::move(certificate).error());
  auto key_pem = key->PKCS8PEM();
  if (!key_pem) return Fail(std::move(key_pem).error());

  Access access;
  access.ServerID = core::RandomID();
  access.Token = core::RandomID();
  access.Certificate = certificate->PEM();
  access.PrivateKey = std::move(*key_pem);
  // An empty PEM text is taken as a failed certificate encoding.
  if (access.Certificate.empty()) return Fail("encode node certificate");
  return access;
}

Result<LoadedAccess> LoadAccess(const std::filesystem::path& path) {
  Access access;
  // Only a not-exist error leads to generating credentials; any other read error returns first, so
  // an unreadable file is never overwritten.
  if (auto read = securestore::Read(path, access, DecodeAccess); !read) {
    if (!securestore::IsNotExist(read.error())) return Fail(std::move(read).error().Wrap("load node access"));
    auto generated = GenerateAccess(core::Time::Now());
    if (!generated) return Fail(std::move(generated).error());
    access = std::move(*generated);
    // New credentials are used only once written; a failed write returns an error and drops them.
    if (auto written = securestore::Write(path, ToJSON(access)); !written) {
      return Fail(std::move(written).error().Wrap("load node access"));
    }
  }
  // Read and generated credentials are checked alike; a file missing either key leaves an empty
  // string, which fails here.
  if (access.ServerID.size() != kIDLength || access.Token.size() != kIDLength) {
    return Fail("invalid node access configuration");
  }
  auto pair = crypto::LoadCertificatePair(access.Certificate, access.PrivateKey);
  if (!pair) return Fail(std::move(pair).error().Wrap("load node certificate"));
  return LoadedAccess{std::move(access), std::move(*pair)};
}

std::string Fingerprint(const crypto::Certificate& certificate) {
  return core::HexEncode(crypto::SHA256(certificate.DER()));
}

std::string Fingerprint(const crypto::CertificatePair& pair) {
  // An empty chain gives an empty fingerprint, which PinnedTLS rejects.
  if (pair.Chain.empty()) return {};
  return Fingerprint(pair.Chain.front());
}

Result<TLSConfig> PinnedTLS(std::string_view fingerprint) {
  auto pin = DecodeFingerprint(fingerprint);
  if (!pin) return Fail("SHA-256 certificate fingerprint required");
  return TLSConfig(*pin);
}

Result<void> TLSConfig::CheckPeer(const crypto::Certificate* presented, core::Time now) const {
  if (presented == nullptr) return Fail("server certificate missing");
  // Trust rests on the fingerprint alone: no name or issuer is checked, only the pin, the validity
  // period and the self-signature.
  if (!crypto::ConstantTimeEqual(crypto::SHA256(presented->DER()), pin_)) {
    return Fail("server certificate fingerprint mismatch");
  }
  // NotBefore is inclusive and NotAfter exclusive.
  if (now < presented->NotBefore() || !(now < presented->NotAfter())) {
    return Fail("server certificate outside validity period");
  }
  if (auto signature = presented->CheckSelfSignature(); !signature) {
    return Fail(std::move(signature).error().Wrap("invalid self-signed certificate"));
  }
  return {};
}

Result<void> TLSConfig::Apply(crypto::NativeContext* context) const {
  // The callback holds its own copy of the configuration, so it does not depend on this object
  // staying alive, and it reads the clock at each check.
  return crypto::ConfigureClient(context, [config = *this](const crypto::Certificate* presented) {
    return config.CheckPeer(presented, core::Time::Now());
  });
}

Result<crypto::TLSClientContext> TLSConfig::NewContext() const {
  return crypto::TLSClientContext::Create([config = *this](const crypto::Certificate* presented) {
    return config.CheckPeer(presented, core::Time::Now());
  });
}

}  // namespace dv::credentials
