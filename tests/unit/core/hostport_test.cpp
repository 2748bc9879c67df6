/*
 * Tests SplitHostPort on accepted and rejected address forms. Every error message begins "address
 * <input>: ", followed by the reason. It also checks that JoinHostPort brackets hosts containing
 * colons and rebuilds the exact address from what was split.
 */
#include "core/hostport.h"

#include <gtest/gtest.h>

namespace dv {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string address, host, port, error;
  };
  // An empty host or empty port is accepted as long as the colon is there. A host with colons must
  // be bracketed, and a closing bracket must be followed directly by the port's colon ("[::1]x:80"
  // is refused).
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", "8765", ""},
      {":8765", "", "8765", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[::]:", "::", "", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.address << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.address;
      EXPECT_EQ(r->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "8765"), "127.0.0.1:8765");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // The round trip includes a bracketed host with a zone suffix. JoinHostPort brackets a host only
  // when it contains a colon, which is why an empty host gives ":80".
  for (const char* address : {"127.0.0.1:8765", "[::1]:80", ":80", "[fe80::1%eth0]:9"}) {
    auto split = SplitHostPort(address);
    ASSERT_TRUE(split) << address;
    EXPECT_EQ(JoinHostPort(split->host, split->port), address);
  }
}

}  // namespace
}  // namespace dv
