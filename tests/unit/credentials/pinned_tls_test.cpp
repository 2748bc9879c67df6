// The pinned client against real TLS servers (the OpenSSL command line's
// s_server) on the loopback interface.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "credentials/credentials.h"
#include "crypto/tls.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace dv::credentials {
namespace {

using testing::Put;
using testing::Slurp;

namespace fs = std::filesystem;

class PinnedTLSServers : public ::testing::Test {
 protected:
  // Writes <name>.pem and <name>.key.
  void SelfSigned(const std::string& name, std::vector<std::string> extra = {}) {
    const auto r = testing::MakeCertificate(name, Cert(name), Key(name), extra);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  std::string Cert(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

  std::string FingerprintOf(const std::string& name) const {
    auto certs = crypto::Certificate::ParsePEM(Slurp(Cert(name)));
    EXPECT_TRUE(certs) << name;
    return certs ? Fingerprint(certs->front()) : std::string();
  }

  void SetUp() override {
    SelfSigned("good");
    SelfSigned("other");
    SelfSigned("sha1", {"-sha1"});

    // A certificate issued by an authority: valid, but not signed by its own key.
    SelfSigned("authority");
    auto r = testing::Run({"openssl",
                           "req",
                           "-new",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:P-256",
                           "-nodes",
                           "-subj",
                           "/CN=issued",
                           "-keyout",
                           Key("issued"),
                           "-out",
                           (dir_ / "issued.csr").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    r = testing::Run({"openssl",
                      "x509",
                      "-req",
                      "-in",
                      (dir_ / "issued.csr").string(),
                      "-CA",
                      Cert("authority"),
                      "-CAkey",
                      Key("authority"),
                      "-CAcreateserial",
                      "-days",
                      "2",
                      "-out",
                      Cert("issued")});
    ASSERT_EQ(r.status, 0) << r.output;

    // The command line cannot date a certificate in the past; the library can.
    auto key = crypto::PrivateKey::GenerateP256();
    ASSERT_TRUE(key);
    crypto::CertificateTemplate tmpl;
    tmpl.CommonName = "expired";
    tmpl.NotBefore = core::Time::Now().Add(-std::chrono::hours(48));
    tmpl.NotAfter = core::Time::Now().Add(-std::chrono::hours(24));
    tmpl.DigitalSignature = tmpl.ServerAuth = true;
    auto expired = crypto::CreateSelfSigned(tmpl, *key);
    ASSERT_TRUE(expired);
    Put(Cert("expired"), expired->PEM());
    Put(Key("expired"), *key->PKCS8PEM());

    // The node's own credentials, as its subscription listener would serve them.
    auto access = LoadAccess(dir_ / "server.json");
    ASSERT_TRUE(access) << access.error().message();
    Put(Cert("node"), access->Record.Certificate);
    Put(Key("node"), access->Record.PrivateKey);
    node_fingerprint_ = Fingerprint(access->Pair);
  }

  testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  std::string node_fingerprint_;
};

TEST_F(PinnedTLSServers, AcceptsOnlyThePinnedSelfSignedCertificate) {
  struct Case {
    std::string name;
    std::string served;
    std::vector<std::string> server_flags;
    std::string pinned;  // the certificate whose fingerprint is pinned
    std::string want;    // empty: connects; "...": prefix
  };
  const std::vector<Case> cases = {
      {"pinned certificate", "good", {}, "good", ""},
      {"the node's own certificate", "node", {}, "node", ""},
      {"SHA-1 self-signed", "sha1", {}, "sha1", ""},
      {"pinned certificate over TLS 1.2", "good", {"-tls1_2"}, "good", ""},
      {"another certificate", "good", {}, "other", "server certificate fingerprint mismatch"},
      {"expired certificate", "expired", {}, "expired", "server certificate outside validity period"},
      {"certificate issued by an authority",
       "issued",
       {},
       "issued",
       "invalid self-signed certificate: signature does not verify with the certificate's own key"},
      {"server limited to TLS 1.1",
       "good",
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "good",
       "tls handshake: tlsv1 alert protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", Cert(c.served), "-key", Key(c.served)};
    argv.insert(argv.end(), c.server_flags.begin(), c.server_flags.end());
    auto server = testing::Server::Start(argv, "ACCEPT");
    ASSERT_TRUE(server);

    const std::string fingerprint = c.pinned == "node" ? node_fingerprint_ : FingerprintOf(c.pinned);
    auto config = PinnedTLS(fingerprint);
    ASSERT_TRUE(config);
    auto context = config->NewContext();
    ASSERT_TRUE(context) << context.error().message();
    auto result = crypto::ProbeHandshake(*context, "127.0.0.1", server->port(), std::chrono::seconds(5));
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else if (c.want.ends_with("...")) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
}

TEST_F(PinnedTLSServers, ApplyConfiguresAContextOwnedElsewhere) {
  auto server = testing::Server::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", Cert("good"), "-key", Key("good")}, "ACCEPT");
  ASSERT_TRUE(server);
  // A context made without the pin trusts nobody until the pin is applied.
  auto context = crypto::TLSClientContext::Create(
      [](const crypto::Certificate*) -> Result<void> { return Fail("not yet configured"); });
  ASSERT_TRUE(context);
  auto before = crypto::ProbeHandshake(*context, "127.0.0.1", server->port(), std::chrono::seconds(5));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "not yet configured");

  ASSERT_TRUE(PinnedTLS(FingerprintOf("good"))->Apply(context->native_handle()));
  auto after = crypto::ProbeHandshake(*context, "127.0.0.1", server->port(), std::chrono::seconds(5));
  EXPECT_TRUE(after) << after.error().message();
}

}  // namespace
}  // namespace dv::credentials
