// Verifying client contexts against real TLS servers (the OpenSSL command
// line's s_server) on the loopback interface, with certificates of a test
// authority made by the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/tls.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace dv::crypto {
namespace {

// Fixture whose SetUp makes five certificates in a fresh temporary directory. Cert and Key turn a
// name into the paths of its .pem and .key files.
class VerifyingTLS : public ::testing::Test {
 protected:
  // Writes <name>.pem and <name>.key: self-signed, or issued by `issuer`.
  void Make(const std::string& name, const std::string& alt_names, const std::string& issuer = {}) {
    // Makes the certificate with -addext for the alternative names and, when issued, -CA and
    // -CAkey pointing at the issuer's files. Those files must already exist, so an issuer is made
    // before anything it issues.
    std::vector<std::string> extra;
    if (!alt_names.empty()) extra.insert(extra.end(), {"-addext", "subjectAltName=" + alt_names});
    if (!issuer.empty()) extra.insert(extra.end(), {"-CA", Cert(issuer), "-CAkey", Key(issuer)});
    const auto r = testing::MakeCertificate(name, Cert(name), Key(name), extra);
    // An ASSERT inside a helper returns only from Make, so SetUp goes on to the next certificate
    // after a failure.
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string Cert(const std::string& name) const { return (temp_ / (name + ".pem")).string(); }
  std::string Key(const std::string& name) const { return (temp_ / (name + ".key")).string(); }

  void SetUp() override {
    // authority and stranger are self-signed with no alternative names; each issued certificate is
    // made after authority, whose files it needs.
    Make("authority", "");
    Make("stranger", "");
    Make("issued", "IP:127.0.0.1", "authority");
    Make("misnamed", "DNS:other.example,IP:127.0.0.2", "authority");
    Make("self", "IP:127.0.0.1");
  }

  testing::TempDir temp_;
};

TEST_F(VerifyingTLS, ChecksTheChainAndTheHostName) {
  struct Case {
    std::string name;
    std::string served;
    std::string trusted;  // empty: the system's authorities
    std::string want;     // empty: verified
  } cases[] = {
      {"issued by the trusted authority", "issued", "authority", ""},
      {"the server's own certificate trusted", "self", "self", ""},
      {"issued for another name", "misnamed", "authority", "certificate verify failed: IP address mismatch"},
      {"issued by another authority",
       "issued",
       "stranger",
       "certificate verify failed: unable to get local issuer certificate"},
      {"unknown to the system", "issued", "", "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed, unknown to the system", "self", "", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 lets the system choose the listening port, which server->port() then reports to the
    // probe.
    auto server = testing::Server::Start(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", Cert(c.served), "-key", Key(c.served)},
        "ACCEPT");
    ASSERT_TRUE(server);
    std::vector<Certificate> authorities;
    // For an empty trusted name the vector stays empty, which is what CreateVerifying gets in the
    // two cases that rely on the system's authorities.
    if (!c.trusted.empty()) authorities = Certificate::ParsePEM(testing::Slurp(Cert(c.trusted))).value();
    auto context = TLSClientContext::CreateVerifying(authorities);
    ASSERT_TRUE(context) << context.error().message();
    // Each handshake is given five seconds to finish.
    auto result = ProbeHandshake(*context, "127.0.0.1", server->port(), std::chrono::seconds(5));
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      // ASSERT_FALSE ends the whole test, not just this case, if a handshake that should fail
      // succeeds.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace dv::crypto
