/*
 * Exercises the HTTP client against RawServer, a loopback listener the test drives by hand, so
 * each case can stall, stay silent, send a partial or non-HTTP answer, or capture the exact bytes
 * the client wrote. Do and OpenStream are checked for their time bounds (connect, header, overall
 * and a stop token), TLS handshake errors and header validation. DoDirect is held to the same
 * error wording as Do and returns just the status. Expected errors follow the pattern method,
 * quoted URL, colon, cause. ResolveReference is checked against a table of relative references.
 */
#include "net/client.h"

#include "crypto/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace dv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback listener that the tests script by hand.
class RawServer {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back. Setup failures are recorded with EXPECT instead of aborting the constructor.
  explicit RawServer(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Joins the answering thread before closing the client sockets it kept and then the listener, so
  // the thread never touches a descriptor that is already closed.
  ~RawServer() {
    if (worker_.joinable()) worker_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }

  // url gives a full http URL for a path, and address gives just host and port, the form that dial
  // errors quote.
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Fills the accept queue of a listener with backlog 0: later connections
  // wait in SYN retries, as with a host that drops them.
  void Clog() {
    // The connects are nonblocking, so each returns at once without waiting for the handshake. The
    // sockets stay in held_, keeping the queue full until the server is destroyed; the sleep gives
    // the kernel time to queue them.
    for (int i = 0; i < 2; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      held_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }

  // Accepts one connection, reads the request's head (unless `at_once`), writes
  // `reply` and keeps the connection open until the server goes. The request
  // lands in `request`.
  void AnswerOnce(std::string reply, bool at_once = false) {
    // The reply is moved into the thread so it outlives this call. A server answers once, because
    // request_ is a single promise that can be set only once.
    worker_ = std::thread([this, reply = std::move(reply), at_once] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      held_.push_back(c);
      char buf[4096];
      std::string got;
      // Reads until the blank line that ends the headers. Body bytes that arrive in the same recv
      // are kept too, which is how a single write of head and body shows up whole.
      while (!at_once && got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The promise is set before replying, so a test waiting on Request sees what was read even
      // when the reply is empty.
      request_.set_value(got);
      // An empty reply sends nothing and leaves the client waiting. MSG_NOSIGNAL keeps a peer that
      // has already closed from raising SIGPIPE in the test process.
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  // Tests take the future before starting the client call and read it afterwards.
  std::future<std::string> Request() { return request_.get_future(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread worker_;
  std::vector<int> held_;
  std::promise<std::string> request_;
};

// Sets only the overall timeout; tests add narrower bounds or a stop token to the result.
ClientOptions Options(core::Duration timeout) {
  ClientOptions o;
  o.timeout = timeout;
  return o;
}

// Behind a clogged listener the TCP connect never completes, so only the stop token or
// connect_timeout can end it; both must act long before the 20s overall timeout.
TEST(Client, ConnectThatHangsEndsAtStopOrAtItsOwnBound) {
  RawServer server(0);
  server.Clog();

  {
    std::stop_source stop;
    auto o = Options(20s);
    o.stop = stop.get_token();
    // The jthread joins when the block ends, so the stopper is finished before the next case
    // starts.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    auto r = Do({.url = server.url()}, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kRequestCanceled)) << r.error().message();
    // Five seconds leaves room for a slow machine yet is far below the 20s timeout that would
    // otherwise end the call.
    EXPECT_LT(Clock::now() - start, 5s) << "the stop reaches a connection still being made";
  }
  {
    auto o = Options(20s);
    o.connect_timeout = 300ms;
    const auto start = Clock::now();
    auto r = Do({.url = server.url()}, o);
    ASSERT_FALSE(r);
    // A connect_timeout expiry reads as a dial i/o timeout, not as the overall deadline.
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": dial tcp " + server.address() + ": i/o timeout");
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(Client, SilentServerEndsAtTheHeaderBound) {
  RawServer server;
  // The server reads the request but never answers, so only header_timeout (300ms) can end the
  // wait.
  server.AnswerOnce("");
  auto o = Options(20s);
  o.header_timeout = 300ms;
  const auto start = Clock::now();
  auto r = Do({.url = server.url()}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
}

// A stream hands out the head at once, however large or slow the body; its
// reads then keep whatever deadline the caller sets.
TEST(Client, StreamGivesTheHeadBeforeTheBody) {
  RawServer server;
  // The head announces ten million body bytes but sends only seven, so a client that waited for
  // the whole body would hang.
  server.AnswerOnce("HTTP/1.1 401 Unauthorized\r\nContent-Length: 10000000\r\n\r\npartial");
  auto stream = OpenStream({.method = "POST", .url = server.url("/x"), .body = "{}"}, Options(5s));
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->status, 401);

  // The first read returns what has arrived instead of waiting to fill up to the announced length.
  auto first = (*stream)->Read();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "partial");
  (*stream)->SetDeadline(Clock::now() + 200ms);
  auto next = (*stream)->Read();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "context deadline exceeded");
}

// A peer that does not speak TLS fails the handshake with the handshake's own
// words; the certificate check has nothing to add.
TEST(Client, HandshakeFailureKeepsItsOwnWords) {
  RawServer server;
  // at_once skips reading, so the plain HTTP reply goes out as soon as the connection opens and
  // lands where the client expects the TLS handshake.
  server.AnswerOnce("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true);
  // This check fails only when no leaf certificate is passed; the expected message starts with the
  // handshake prefix, not with the check's text.
  auto context = crypto::TLSClientContext::Create([](const crypto::Certificate* leaf) -> Result<void> {
    if (leaf == nullptr) return Fail("server certificate missing");
    return {};
  });
  ASSERT_TRUE(context) << context.error().message();
  auto o = Options(5s);
  o.tls_context = context->native_handle();
  o.tls_check = crypto::VerifyPeer;
  const std::string url = "https://" + server.address() + "/";
  auto r = Do({.url = url}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + url + "\": tls handshake: ")) << r.error().message();
}

// Each value contains a CR LF pair, a lone LF or a NUL byte, and each is rejected with the same
// invalid header message.
TEST(Client, HeaderValuesCannotAddLines) {
  RawServer server;
  for (const std::string& value :
       {std::string("Bearer x\r\nX-Injected: 1"), std::string("x\ny"), std::string("x\0y", 3)}) {
    ClientRequest req{.url = server.url()};
    req.headers.Set("Authorization", value);
    auto r = Do(req, Options(2s));
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": invalid header field value for \"Authorization\"");
  }
}

TEST(Client, WritesTheRequestAsGiven) {
  RawServer server;
  server.AnswerOnce("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: b\r\n\r\nok");
  ClientRequest req{.method = "POST", .url = server.url("/v1/x?y=1"), .body = "{}"};
  req.headers.Set("Authorization", "Bearer t");
  // The future is taken before Do, so the captured head can be compared after the reply.
  auto got = server.Request();
  auto r = Do(req, Options(5s));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  // Response headers are found regardless of case: X-A is looked up as x-a.
  EXPECT_EQ(r->headers.Get("x-a"), "b");
  const std::string head = got.get();
  // The request line keeps path and query exactly as given, and the Host header carries the port.
  EXPECT_TRUE(head.starts_with("POST /v1/x?y=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: " + server.address() + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization: Bearer t\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
}

// The event-loop-free exchange of the short-lived commands.

TEST(DoDirect, WritesTheRequestAsGivenAndReadsTheStatus) {
  RawServer server;
  // A status line arriving alone is enough: the rest of the answer is never waited for.
  server.AnswerOnce("HTTP/1.1 202 Accepted\r\n");
  // The body {"a":1} is 7 bytes, giving Content-Length: 7. The expected text also fixes the order
  // Host, User-Agent, caller headers, Content-Length, then Connection: close.
  ClientRequest req{.method = "POST", .url = server.url("/v1/events?x=1"), .body = R"({"a":1})"};
  req.headers.Set("Content-Type", "application/json");
  auto got = server.Request();
  // DoDirect yields only the status code.
  auto status = DoDirect(req, Options(5s));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 202);
  // One write: the server read head and body together.
  EXPECT_EQ(got.get(),
            "POST /v1/events?x=1 HTTP/1.1\r\nHost: " + server.address() +
                "\r\nUser-Agent: deskvigil\r\nContent-Type: application/json\r\n"
                "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

// A first line that parses as an HTTP status is accepted whatever follows, even with no reason
// phrase or with HTTP/1.0. An SSH banner, a non-numeric code, or 5000 bytes without a line end are
// malformed.
TEST(DoDirect, AnswersThatAreNotHTTPAreErrors) {
  const struct {
    std::string reply;
    std::string error;  // after "Post \"URL\": "
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\n", ""},
      {"HTTP/1.0 500\r\n", ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {"HTTP/1.1 2x0 OK\r\n", "malformed HTTP status code \"2x0\""},
      {std::string(5000, 'x'), "malformed HTTP response"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server, since a RawServer answers only once.
    RawServer server;
    server.AnswerOnce(c.reply);
    auto r = DoDirect({.method = "POST", .url = server.url("/v1/events")}, Options(5s));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.reply << ": " << r.error().message();
      // The code sits at offset 9, right after "HTTP/1.x ", which is 9 characters.
      EXPECT_EQ(*r, std::stoi(c.reply.substr(9, 3)));
      continue;
    }
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().message(), "Post \"" + server.url("/v1/events") + "\": " + c.error);
  }
}

// DoDirect failures read the same as Do's: a refused TCP dial, a missing unix socket, a path with
// a space, an https URL, and header values that carry line breaks or NUL.
TEST(DoDirect, FailuresReadAsThoseOfDo) {
  {
    std::string url, address;
    {
      RawServer gone;  // a port that was just closed
      url = gone.url("/v1/events");
      address = gone.address();
    }
    // The inner block closed the listener, so connecting to its port is refused.
    auto r = DoDirect({.method = "POST", .url = url}, Options(2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"" + url + "\": dial tcp " + address + ": connect: connection refused");
  }
  {
    ClientOptions o = Options(2s);
    // With unix_socket set, the dial goes to that path, and the error names the path rather than
    // the URL's host.
    o.unix_socket = "/nonexistent/dv.sock";
    auto r = DoDirect({.method = "POST", .url = "http://deskvigil/v1/events"}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "Post \"http://deskvigil/v1/events\": dial unix /nonexistent/dv.sock: connect: no such file or directory");
  }
  {
    // The space yields an invalid path error rather than any dial error for port 1.
    auto r = DoDirect({.url = "http://127.0.0.1:1/a b"}, Options(2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/a b\": invalid URL path")
        << "nothing added to the request line";
  }
  {
    // This path rejects https by its scheme.
    auto r = DoDirect({.url = "https://127.0.0.1:1/"}, Options(2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"https://127.0.0.1:1/\": unsupported protocol scheme \"https\"");
  }
  RawServer server;
  for (const std::string& value : {std::string("Bearer x\r\nX-Injected: 1"), std::string("x\0y", 3)}) {
    ClientRequest req{.url = server.url()};
    req.headers.Set("Authorization", value);
    auto r = DoDirect(req, Options(2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": invalid header field value for \"Authorization\"");
  }
}

// Three waits are checked: no answer until the 300ms overall timeout, a connect stuck behind a
// clogged listener until connect_timeout, and a stop request after 200ms.
TEST(DoDirect, WaitsEndAtTheDeadlineOrTheStop) {
  {
    RawServer server;
    server.AnswerOnce("");  // reads the request, never answers
    const auto start = Clock::now();
    // The overall timeout is the only bound here, and its expiry reads as context deadline
    // exceeded.
    auto r = DoDirect({.url = server.url()}, Options(300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 5s);
  }
  {
    RawServer server(0);
    server.Clog();
    auto o = Options(20s);
    o.connect_timeout = 300ms;
    auto r = DoDirect({.url = server.url()}, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": dial tcp " + server.address() + ": i/o timeout");
  }
  {
    RawServer server;
    server.AnswerOnce("");
    std::stop_source stop;
    auto o = Options(20s);
    o.stop = stop.get_token();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    auto r = DoDirect({.url = server.url()}, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kRequestCanceled)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// The examples of RFC 3986, section 5.4, and the forms a redirect's Location takes.
TEST(ResolveReference, ReadsReferencesAsRedirectsDo) {
  // The base has a path, a parameter and a query, so the cases show which parts each reference
  // replaces. Dot segments are removed, and climbing above the root stops at the root.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"https://user@other:8443/x/../y?z", "https://user@other:8443/y?z"},
      {"//[::1]:8443/p", "http://[::1]:8443/p"},
  };
  // Each failure is reported with its reference.
  for (const auto& [reference, want] : cases) {
    auto got = ResolveReference(base, reference);
    ASSERT_TRUE(got) << reference;
    EXPECT_EQ(*got, want) << reference;
  }
  // A base without a path takes "/" before a relative path.
  EXPECT_EQ(ResolveReference("https://host:8443", "x").value(), "https://host:8443/x");
  // A base without a scheme cannot be resolved against and gives an error.
  EXPECT_FALSE(ResolveReference("/relative/base", "x"));
}

}  // namespace
}  // namespace dv::net
