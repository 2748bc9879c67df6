#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "core/text.h"
#include "crypto/x509.h"

namespace dv::crypto {
namespace {

using core::AsBytes;
using core::HexEncode;

TEST(Digest, KnownVectors) {
  EXPECT_EQ(HexEncode(SHA256(AsBytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(SHA256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(SHA1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA1(AsBytes(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(PBKDF2, KnownVectors) {
  struct Case {
    std::string_view password, salt;
    int iterations;
    std::size_t length;
    std::string want;
  };
  const Case cases[] = {
      {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd",
       "salt",
       1,
       64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"", "salt", 1, 16, "f135c27993baf98773c5cdb40a5706ce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(PBKDF2SHA256(AsBytes(c.password), AsBytes(c.salt), c.iterations, c.length)), c.want)
        << c.password << "/" << c.iterations;
  }
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(AsBytes(c.a), AsBytes(c.b)), c.want) << c.a << "|" << c.b;
}

TEST(RandomBytes, FillsWithFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    ASSERT_TRUE(RandomBytes(bytes));
    seen.insert(HexEncode(bytes));
  }
  EXPECT_EQ(seen.size(), 16u);
}

CertificateTemplate Template(core::Time now) {
  CertificateTemplate t;
  t.Serial = {0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  t.CommonName = "unit test";
  t.NotBefore = now;
  t.NotAfter = now.Add(std::chrono::hours(24));
  t.DigitalSignature = true;
  t.ServerAuth = true;
  return t;
}

TEST(Certificate, SelfSignedRoundTripsThroughPEM) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  const auto now = core::Time::FromUnix(1767366245);
  auto cert = CreateSelfSigned(Template(now), *key);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->CommonName(), "unit test");
  EXPECT_EQ(cert->NotBefore(), now);
  EXPECT_EQ(cert->NotAfter(), now.Add(std::chrono::hours(24)));
  EXPECT_TRUE(cert->CheckSelfSignature());

  const std::string pem = cert->PEM();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
  auto key_pem = key->PKCS8PEM();
  ASSERT_TRUE(key_pem);
  EXPECT_TRUE(key_pem->starts_with("-----BEGIN PRIVATE KEY-----\n")) << *key_pem;

  auto pair = LoadCertificatePair(pem, *key_pem);
  ASSERT_TRUE(pair) << pair.error().message();
  ASSERT_EQ(pair->Chain.size(), 1u);
  EXPECT_EQ(pair->Chain[0].DER(), cert->DER());
  auto from_der = Certificate::FromDER(cert->DER());
  ASSERT_TRUE(from_der);
  EXPECT_EQ(from_der->PEM(), pem);
}

TEST(Certificate, BrokenSignatureIsRefused) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  auto cert = CreateSelfSigned(Template(core::Time::Now()), *key);
  ASSERT_TRUE(cert);
  // The signature is the DER's tail; flipping a bit near the end breaks it
  // without breaking the encoding.
  std::vector<std::uint8_t> der = cert->DER();
  der[der.size() - 3] ^= 0x01;
  auto tampered = Certificate::FromDER(der);
  ASSERT_TRUE(tampered) << tampered.error().message();
  auto check = tampered->CheckSelfSignature();
  ASSERT_FALSE(check);
  EXPECT_TRUE(check.error().message().starts_with("signature does not verify with the certificate's own key"))
      << check.error().message();
}

TEST(CertificatePair, Failures) {
  auto key = PrivateKey::GenerateP256();
  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(key && other);
  auto cert = CreateSelfSigned(Template(core::Time::Now()), *key);
  ASSERT_TRUE(cert);
  const std::string cert_pem = cert->PEM();
  const std::string other_pem = *other->PKCS8PEM();
  const std::string key_pem = *key->PKCS8PEM();

  struct Case {
    std::string name, cert, key, want_prefix;
  };
  const Case cases[] = {
      {"key of another certificate", cert_pem, other_pem, "private key does not match public key"},
      {"no certificate block", key_pem, key_pem, "no certificate found in PEM data"},
      {"empty certificate", "", key_pem, "no certificate found in PEM data"},
      {"no key block", cert_pem, cert_pem, "no private key found in PEM data"},
      {"broken certificate block",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       key_pem,
       "parse certificate"},
  };
  for (const auto& c : cases) {
    auto pair = LoadCertificatePair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_TRUE(pair.error().message().starts_with(c.want_prefix)) << c.name << ": " << pair.error().message();
  }
}

}  // namespace
}  // namespace dv::crypto
