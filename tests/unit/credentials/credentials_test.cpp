#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "crypto/crypto.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace dv::credentials {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

bool LowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::size_t FilesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(LoadAccess, FirstStartCreatesSecondStartReadsBack) {
  TempDir dir;
  const fs::path path = dir / "server.json";
  const core::Time before = core::Time::Now();
  auto first = LoadAccess(path);
  const core::Time after = core::Time::Now();
  ASSERT_TRUE(first) << first.error().message();
  const Access& a = first->Record;
  EXPECT_TRUE(LowerHex64(a.ServerID)) << a.ServerID;
  EXPECT_TRUE(LowerHex64(a.Token)) << a.Token;
  EXPECT_NE(a.ServerID, a.Token);
  EXPECT_TRUE(a.Certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(a.PrivateKey.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Slurp(path), core::DumpFile(ToJSON(a)));

  ASSERT_EQ(first->Pair.Chain.size(), 1u);
  const crypto::Certificate& cert = first->Pair.Chain[0];
  EXPECT_EQ(cert.CommonName(), "DeskVigil node endpoint");
  // Certificates count whole seconds.
  const auto minute = std::chrono::minutes(1);
  EXPECT_GE(cert.NotBefore(), before.Add(-minute - std::chrono::seconds(1)));
  EXPECT_LE(cert.NotBefore(), after.Add(-minute));
  const core::Time::Civil start = cert.NotBefore().Add(minute).UTC().ToCivil();
  const core::Time::Civil end = cert.NotAfter().UTC().ToCivil();
  EXPECT_EQ(end.year, start.year + 5);
  EXPECT_EQ(std::tie(end.month, end.day, end.hour, end.minute, end.second),
            std::tie(start.month, start.day, start.hour, start.minute, start.second));
  EXPECT_TRUE(cert.CheckSelfSignature());

  const std::string stored = Slurp(path);
  auto second = LoadAccess(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Record, a);
  EXPECT_EQ(Fingerprint(second->Pair), Fingerprint(first->Pair));
  EXPECT_EQ(Slurp(path), stored);
  EXPECT_EQ(FilesIn(dir.path()), 1u) << "reading must not rewrite or back up the file";
}

TEST(LoadAccess, RefusesBrokenFiles) {
  TempDir dir;
  auto good = GenerateAccess(core::Time::Now());
  auto other = GenerateAccess(core::Time::Now());
  ASSERT_TRUE(good && other);
  auto with = [&](auto change) {
    Access a = *good;
    change(a);
    return core::DumpFile(ToJSON(a));
  };

  struct Case {
    std::string name;
    std::string content;
    std::string want;  // the whole message, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"63-character token", with([](Access& a) { a.Token.pop_back(); }), "invalid node access configuration"},
      {"65-character token", with([](Access& a) { a.Token += "0"; }), "invalid node access configuration"},
      {"short server id", with([](Access& a) { a.ServerID = "abc"; }), "invalid node access configuration"},
      {"empty object", "{}", "invalid node access configuration"},
      {"not JSON", "{\"server_id\":", "load node access: read configuration: ..."},
      {"wrong type",
       R"({"token": 5})",
       R"(load node access: read configuration: json: cannot read number into field "token" of type string)"},
      {"key of another certificate",
       with([&](Access& a) { a.PrivateKey = other->PrivateKey; }),
       "load node certificate: private key does not match public key"},
      {"garbage certificate",
       with([](Access& a) { a.Certificate = "garbage"; }),
       "load node certificate: no certificate found in PEM data"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "server.json";
    Put(path, c.content);
    auto loaded = LoadAccess(path);
    ASSERT_FALSE(loaded) << c.name;
    const std::string& message = loaded.error().message();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.want) << c.name;
    }
    EXPECT_EQ(Slurp(path), c.content) << c.name << ": a broken file is never replaced";
  }
}

TEST(LoadAccess, UnwritableFolderIsALoadError) {
  TempDir dir;
  Put(dir / "file", "");
  auto loaded = LoadAccess(dir / "file/server.json");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("load node access: ")) << loaded.error().message();
}

TEST(LoadAccess, CertificateReadsBackWithTheOpenSSLCommand) {
  TempDir dir;
  auto loaded = LoadAccess(dir / "server.json");
  ASSERT_TRUE(loaded);
  Put(dir / "cert.pem", loaded->Record.Certificate);
  Put(dir / "key.pem", loaded->Record.PrivateKey);
  const std::string cert = (dir / "cert.pem").string();

  const auto text = testing::Run({"openssl", "x509", "-in", cert, "-noout", "-text"});
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* want : {"Version: 3 (0x2)",
                           "Signature Algorithm: ecdsa-with-SHA256",
                           "Issuer: CN = DeskVigil node endpoint",
                           "Subject: CN = DeskVigil node endpoint",
                           "ASN1 OID: prime256v1",
                           "NIST CURVE: P-256",
                           "X509v3 Key Usage: critical",
                           "Digital Signature\n",
                           "X509v3 Extended Key Usage: \n",
                           "TLS Web Server Authentication\n"}) {
    EXPECT_NE(text.output.find(want), std::string::npos) << want << "\n" << text.output;
  }
  for (const char* absent : {"Subject Alternative Name", "Key Encipherment", "CA:TRUE"}) {
    EXPECT_EQ(text.output.find(absent), std::string::npos) << absent << "\n" << text.output;
  }

  const auto dates =
      testing::Run({"openssl", "x509", "-in", cert, "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"});
  ASSERT_EQ(dates.status, 0) << dates.output;
  const auto& c = loaded->Pair.Chain[0];
  auto iso = [](core::Time t) {
    const auto v = t.UTC().ToCivil();
    return fmt::format(
        "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}Z", v.year, v.month, v.day, v.hour, v.minute, v.second);
  };
  EXPECT_EQ(dates.output, "notBefore=" + iso(c.NotBefore()) + "\nnotAfter=" + iso(c.NotAfter()) + "\n");

  // The key is stored as PKCS #8 and belongs to the certificate.
  const auto key = testing::Run({"openssl", "pkey", "-in", (dir / "key.pem").string(), "-pubout"});
  const auto pub = testing::Run({"openssl", "x509", "-in", cert, "-noout", "-pubkey"});
  ASSERT_EQ(key.status, 0) << key.output;
  EXPECT_EQ(key.output, pub.output);

  // The fingerprint is the SHA-256 of the DER form.
  const auto fp = testing::Run({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char ch : fp.output.substr(fp.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(Fingerprint(loaded->Pair), hex);
}

TEST(AccessInfo, JSONKeys) {
  const AccessInfo info{"[::]:8766", std::string(64, 'a'), std::string(64, 'b')};
  EXPECT_EQ(core::DumpCompact(ToJSON(info)),
            R"({"port":"[::]:8766","token":")" + std::string(64, 'a') + R"(","fingerprint":")" + std::string(64, 'b') +
                R"("})");
}

TEST(PinnedTLS, FingerprintForms) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = lower;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string colons;
  for (std::size_t i = 0; i < lower.size(); i += 2) colons += (i ? ":" : "") + lower.substr(i, 2);

  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {lower, true},
      {upper, true},
      {"0123456789ABCDEFabcdef" + lower.substr(22), true},
      {colons, false},
      {lower.substr(2), false},
      {lower + "00", false},
      {"", false},
      {lower.substr(1), false},
      {"g" + lower.substr(1), false},
      {" " + lower, false},
      {lower.substr(0, 62) + "\n", false},
  };
  for (const auto& c : cases) {
    auto pinned = PinnedTLS(c.text);
    EXPECT_EQ(pinned.has_value(), c.ok) << c.text;
    if (!pinned) {
      EXPECT_EQ(pinned.error().message(), "SHA-256 certificate fingerprint required");
    }
  }
  auto pinned = PinnedTLS(upper);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(core::HexEncode(pinned->Pin()), lower);
}

TEST(PinnedTLS, CheckPeerInOrder) {
  auto key = crypto::PrivateKey::GenerateP256();
  ASSERT_TRUE(key);
  const core::Time start = core::Time::FromUnix(1767366245);
  crypto::CertificateTemplate tmpl;
  tmpl.CommonName = "peer";
  tmpl.NotBefore = start;
  tmpl.NotAfter = start.Add(std::chrono::hours(1));
  auto cert = crypto::CreateSelfSigned(tmpl, *key);
  tmpl.CommonName = "another";
  auto another = crypto::CreateSelfSigned(tmpl, *key);
  ASSERT_TRUE(cert && another);
  std::vector<std::uint8_t> der = cert->DER();
  der[der.size() - 3] ^= 0x01;
  auto broken = crypto::Certificate::FromDER(der);
  ASSERT_TRUE(broken);

  auto pin = [](const crypto::Certificate& c) { return *PinnedTLS(Fingerprint(c)); };
  struct Case {
    std::string name;
    TLSConfig config;
    const crypto::Certificate* presented;
    core::Time now;
    std::string want;  // empty: accepted; "...": prefix
  };
  const std::vector<Case> cases = {
      {"pinned, in its period", pin(*cert), &*cert, start.Add(std::chrono::minutes(1)), ""},
      {"first valid second", pin(*cert), &*cert, start, ""},
      {"none presented", pin(*cert), nullptr, start, "server certificate missing"},
      {"another certificate", pin(*cert), &*another, start, "server certificate fingerprint mismatch"},
      {"before its period",
       pin(*cert),
       &*cert,
       start.Add(-std::chrono::nanoseconds(1)),
       "server certificate outside validity period"},
      {"at its end",
       pin(*cert),
       &*cert,
       start.Add(std::chrono::hours(1)),
       "server certificate outside validity period"},
      {"expired and unpinned",
       pin(*another),
       &*cert,
       start.Add(std::chrono::hours(2)),
       "server certificate fingerprint mismatch"},
      {"broken signature",
       pin(*broken),
       &*broken,
       start,
       "invalid self-signed certificate: signature does not verify with the certificate's own key"},
  };
  for (const auto& c : cases) {
    auto r = c.config.CheckPeer(c.presented, c.now);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else if (c.want.ends_with("...")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace dv::credentials
