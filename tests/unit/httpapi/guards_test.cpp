/*
 * Table tests for the request guards declared in httpapi/server.h. Req builds a request from a
 * peer address, a Host, an optional Origin and a TLS flag. LocalConnection, SameOrigin and
 * LocalDeviceWrite are called on such requests and compared with an expected boolean. The cases
 * fix how Host is parsed (bracketed IPv6, ports, letter case) and how exactly Origin must match
 * scheme, host and port.
 */
#include <gtest/gtest.h>

#include "httpapi/server.h"

namespace dv::httpapi {
namespace {

net::Request Req(std::string peer, std::string host, std::string origin = "", bool tls = false) {
  net::Request r;
  r.peer_address = std::move(peer);
  r.headers.Set("Host", host);
  // An empty origin leaves the Origin header unset, which is how the tables express a request
  // without one.
  if (!origin.empty()) r.headers.Set("Origin", origin);
  r.tls = tls;
  return r;
}

TEST(Guards, LocalConnection) {
  struct Case {
    std::string peer, host;
    bool want;
  };
  // Both peer and Host must be loopback; the name localhost passes only in lowercase, and a
  // bracketed IPv6 host must close its bracket and carry at most one port after it.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:8765", true},
      {"127.0.0.1", "localhost:8765", true},
      {"::1", "[::1]:8765", true},
      {"127.0.0.2", "127.9.9.9", true},
      {"127.0.0.1", "LOCALHOST:8765", false},
      {"127.0.0.1", "example.com:8765", false},
      {"127.0.0.1", "localhost.localdomain", false},
      {"192.168.1.5", "127.0.0.1:8765", false},
      {"127.0.0.1", "", false},
      {"::1", "[::1]", true},
      {"::1", "[::1", false},
      {"::1", "[::1]junk", false},
      {"::1", "[::1]:80:90", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalConnection(Req(c.peer, c.host)), c.want) << c.peer << " " << c.host;
}

TEST(Guards, SameOriginAndLocalDeviceWrite) {
  struct Case {
    std::string host, origin;
    bool tls;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "http://127.0.0.1:8765", false, true},
      {"127.0.0.1:8765", "HTTP://127.0.0.1:8765", false, true},
      {"Panel.Local:8765", "http://panel.local:8765", false, true},
      {"127.0.0.1:8765", "http://localhost:8765", false, false},
      {"127.0.0.1:8765", "http://127.0.0.1:8765/", false, false},
      {"127.0.0.1:8765", "http://127.0.0.1:8765?x", false, false},
      {"127.0.0.1:8765", "http://u@127.0.0.1:8765", false, false},
      {"127.0.0.1:8765", "http://@127.0.0.1:8765", false, false},
      {"[::1]", "http://[::1]", false, true},
      {"127.0.0.1:8765", "https://127.0.0.1:8765", false, false},
      {"127.0.0.1:8765", "https://127.0.0.1:8765", true, true},
      {"127.0.0.1:8765", "", false, false},
      {"127.0.0.1:8765", "null", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOrigin(Req("127.0.0.1", c.host, c.origin, c.tls)), c.same) << c.host << " " << c.origin;
  }
  // LocalDeviceWrite requires both a loopback peer and a same-origin request, so a remote peer or
  // a scheme mismatch fails it.
  EXPECT_TRUE(LocalDeviceWrite(Req("127.0.0.1", "127.0.0.1:8765", "http://127.0.0.1:8765")));
  EXPECT_FALSE(LocalDeviceWrite(Req("10.0.0.2", "127.0.0.1:8765", "http://127.0.0.1:8765")));
  EXPECT_FALSE(LocalDeviceWrite(Req("127.0.0.1", "127.0.0.1:8765", "https://127.0.0.1:8765")));
  EXPECT_TRUE(LocalDeviceWrite(Req("::1", "[::1]", "http://[::1]"))) << "IPv6 on the default port";
}

}  // namespace
}  // namespace dv::httpapi
