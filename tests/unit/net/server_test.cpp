/*
 * Exercises the HTTP server and client over loopback: each test starts a Running server on a
 * kernel-chosen port with its own handler and options, then drives it with the library client Do
 * or with a Raw socket for pipelined, oversized, stalled or half-finished traffic. Flag and
 * WaitForStop order the handler thread against the test thread, so checks run at known points: a
 * Flag shows a handler has reached a step, and WaitForStop parks a handler until its request's
 * stop token fires through Shutdown or Close. Timeouts are shortened in the options so the timing
 * checks finish in well under a second.
 */
#include "net/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/client.h"
#include "net/router.h"

namespace dv::net {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port, serving on its own thread.
class Running {
 public:
  // Port 0 lets the kernel pick a free port, which Address then reports. Serve runs on a jthread
  // so the test thread stays free to act as the client.
  Running(Handler handler, ServerOptions options) : server_(std::move(handler), std::move(options)) {
    auto r = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(r) << r.error().message();
    thread_ = std::jthread([this] { (void)server_.Serve(); });
  }
  // Close runs in the destructor body, before any member is destroyed, so Serve returns and the
  // jthread's join in its own destructor cannot hang.
  ~Running() { server_.Close(); }
  Server& server() { return server_; }
  std::string url(std::string_view path) const { return "http://" + server_.Address() + std::string(path); }
  int port() const { return std::stoi(server_.Address().substr(server_.Address().rfind(':') + 1)); }

 private:
  Server server_;
  // Declared after server_, so it is destroyed first: the join happens while the server object
  // still exists.
  std::jthread thread_;
};

// A raw client socket, for what well-behaved clients never do.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Raw() { close(fd_); }
  void Send(std::string_view data) {
    // MSG_NOSIGNAL turns a send to a peer that already closed into an error return, failing the
    // assert, instead of a SIGPIPE that would kill the test process.
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
  }
  // Reads until `until` appears, the peer closes, or `timeout` passes.
  std::string Read(std::chrono::milliseconds timeout, std::string_view until = "") {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is recomputed on every pass so the total wait never exceeds `timeout`.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Clamped to at least 1 ms because a negative poll timeout would block forever. A poll
      // timeout or error ends the read without marking the socket closed.
      if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error; both set `closed`, which the tests
      // use to tell that the server dropped the connection.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // The whole buffer is searched each time, so a marker split across two recv calls still
      // matches.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }
  bool closed = false;

 private:
  int fd_;
};

// Blocks a handler until its request is stopped (server shutdown or close).
void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so the wait ends only when a stop is requested, at once if it
  // already was. The mutex and condition variable are local, so nothing else can notify them.
  cv.wait(lock, stop, [] { return false; });
}

// A one-way flag one thread raises and another waits for.
class Flag {
 public:
  void Raise() {
    // The store comes before notify_all, so a Wait that starts after Raise sees true and returns
    // immediately.
    raised_ = true;
    raised_.notify_all();
  }
  void Wait() const { raised_.wait(false); }

 private:
  std::atomic<bool> raised_{false};
};

// Answers "METHOD path body peer=address", so an empty body leaves two spaces, as in "GET /a
// peer=…". A request flagged as over its body limit gets a 400 instead.
Handler Echo() {
  return [](Request& r, ResponseWriter& w) {
    if (r.body_too_large) return Error(w, 400, "invalid JSON");
    w.Header().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.path + " " + r.body + " peer=" + r.peer_address);
  };
}

ServerOptions Options() {
  ServerOptions o;
  o.read_header_timeout = 2s;
  o.read_timeout = 2s;
  // Limits bodies to 16 bytes on /small and 1024 on every other path; the first argument is
  // ignored.
  o.body_limit = [](std::string_view, std::string_view path) -> std::size_t { return path == "/small" ? 16 : 1024; };
  return o;
}

TEST(Server, AnswersAndKeepsConnectionsAlive) {
  Running s(Echo(), Options());
  ClientRequest req{"POST", s.url("/echo"), {}, "hello"};
  auto res = Do(req, {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /echo hello peer=127.0.0.1");

  Raw raw(s.port());
  // Two pipelined requests in one send: both answers must come back over the same open connection.
  raw.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string both = raw.Read(2s, "GET /b");
  EXPECT_NE(both.find("GET /a  peer"), std::string::npos) << both;
  EXPECT_NE(both.find("GET /b  peer"), std::string::npos) << both;
  EXPECT_FALSE(raw.closed);
}

TEST(Server, BodyOverTheRouteLimitReachesTheHandlerFlaggedAndClosesTheConnection) {
  Running s(Echo(), Options());
  Raw raw(s.port());
  // A 17-byte body is one over the 16-byte limit for /small.
  raw.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n01234567890123456");
  const std::string answer = raw.Read(2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("invalid JSON\n"), std::string::npos);
  EXPECT_TRUE(raw.closed);

  Raw chunked(s.port());
  // One chunk of 0x20 = 32 bytes, so the limit also applies to a decoded chunked body.
  chunked.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n20\r\n0123456789abcdef0123456789abcdef\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.Read(2s).starts_with("HTTP/1.1 400"));

  // Exactly 16 bytes passes, so the limit is inclusive.
  auto ok = Do({"POST", s.url("/small"), {}, std::string(16, 'x')}, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(Server, OversizedHeadersAreRefused) {
  Running s(Echo(), Options());
  Raw raw(s.port());
  // A single 70000-byte header line.
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  const std::string answer = raw.Read(2s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 40);
}

TEST(Server, SilentClientsAreClosedAfterTheHeaderTimeout) {
  ServerOptions o = Options();
  o.read_header_timeout = 200ms;
  o.read_timeout = 60s;  // far from the bound under test
  Running s(Echo(), o);
  Raw raw(s.port());
  // The blank line that ends the headers is never sent, so only the header timeout can end the
  // connection within the 5 s read.
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  raw.Read(5s);
  EXPECT_TRUE(raw.closed);
}

// After an answer the connection may wait for the next request only so long.
TEST(Server, IdleKeepAliveConnectionsAreClosedAfterTheIdleTimeout) {
  ServerOptions o = Options();
  o.idle_timeout = 200ms;
  o.read_timeout = 60s;  // far from the bound under test
  Running s(Echo(), o);
  Raw raw(s.port());
  raw.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // "peer=" is in the body, so this read stops after the whole first answer; the next read then
  // waits for the idle close.
  EXPECT_NE(raw.Read(5s, "peer=").find("200 OK"), std::string::npos);
  raw.Read(5s);
  EXPECT_TRUE(raw.closed);
}

TEST(Server, HeadAnswersHeadersOnly) {
  Running s(Echo(), Options());
  Raw raw(s.port());
  // Connection: close lets Read end on the server's close instead of its timeout.
  raw.Send("HEAD /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = raw.Read(2s);
  EXPECT_NE(answer.find("Content-Length: 23\r\n"), std::string::npos) << answer;  // "HEAD /x  peer=127.0.0.1"
  // The Content-Length reflects the handler's write, yet the answer ends right after the blank
  // line, so no body was sent.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST(Server, StreamsFlushedChunks) {
  Flag second;
  Running s(
      [&](Request&, ResponseWriter& w) {
        w.Header().Set("Content-Type", "text/event-stream");
        w.Write("data: one\n\n");
        w.Flush();
        // Holds the handler until the test has seen the first chunk, which proves the flushed data
        // left before the handler finished.
        second.Wait();
        w.Write("data: two\n\n");
      },
      Options());
  Raw raw(s.port());
  raw.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string first = raw.Read(5s, "data: one");
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  EXPECT_NE(first.find("data: one"), std::string::npos);
  second.Raise();
  // "0\r\n\r\n" is the zero-length chunk that ends a chunked body.
  EXPECT_NE(raw.Read(5s, "0\r\n\r\n").find("data: two"), std::string::npos);
}

// At shutdown idle connections close at once (those that never sent a byte
// too), streams see their stop and end cleanly, and a request in hand still gets
// its answer before its connection closes.
TEST(Server, ShutdownEndsStreamsAndAnswersTheRequestsInHand) {
  ServerOptions slow_clients = Options();
  slow_clients.read_header_timeout = 60s;  // far past the shutdown's deadline
  slow_clients.read_timeout = 60s;
  Flag entered_stream, entered_slow;
  Running s(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/stream") {
          w.Header().Set("Content-Type", "text/event-stream");
          w.Write("data: open\n\n");
          w.Flush();
          entered_stream.Raise();
          WaitForStop(r.stop);
          w.Write("data: bye\n\n");
          return;
        }
        if (r.path == "/slow") {
          entered_slow.Raise();
          WaitForStop(r.stop);  // the answer is written after the shutdown began
        }
        w.Write("done");
      },
      slow_clients);
  Raw silent(s.port());  // accepted before the others, as they are queued
  Raw idle(s.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // With its request answered, this connection sits idle in keep-alive when the shutdown starts.
  EXPECT_NE(idle.Read(5s, "done").find("done"), std::string::npos);
  Raw stream(s.port());
  stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  Raw busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both handlers must be in progress before Shutdown is called, or the checks below would race
  // with them.
  entered_stream.Wait();
  entered_slow.Wait();

  auto r = s.server().Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(r) << r.error().message();
  const std::string streamed = stream.Read(5s);
  EXPECT_NE(streamed.find("data: bye"), std::string::npos) << streamed;
  EXPECT_TRUE(streamed.ends_with("0\r\n\r\n")) << "the stream ended with its last chunk: " << streamed;
  EXPECT_TRUE(stream.closed);
  const std::string answered = busy.Read(5s);
  EXPECT_NE(answered.find("done"), std::string::npos) << answered;
  // The answer written during shutdown announces that the connection will close.
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
  EXPECT_TRUE(busy.closed);
  idle.Read(5s);
  EXPECT_TRUE(idle.closed);
  silent.Read(5s);
  EXPECT_TRUE(silent.closed);
}

TEST(Server, ShutdownPastTheDeadlineClosesWhatIsLeft) {
  Flag entered;
  Running s(
      [&](Request&, ResponseWriter& w) {
        // Deaf to its stop: writes until the connection is closed under it.
        entered.Raise();
        // Ignores its stop token; the loop ends only once Flush fails because the connection was
        // closed.
        do {
          w.Write("x");
        } while (w.Flush());
      },
      Options());
  Raw raw(s.port());
  raw.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.Wait();
  const auto start = std::chrono::steady_clock::now();
  auto r = s.server().Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // Shutdown must force the connection closed near its 200 ms deadline rather than wait for the
  // handler.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Server, ListenErrors) {
  Running s(Echo(), Options());
  Server other(Echo(), Options());
  // A second server on the same address fails with this exact message; an address without a port
  // and one with a non-numeric port also fail.
  auto busy = other.Listen(s.server().Address());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "listen tcp " + s.server().Address() + ": bind: address already in use");
  EXPECT_FALSE(other.Listen("127.0.0.1"));
  EXPECT_FALSE(other.Listen("127.0.0.1:http-ish"));
}

TEST(Client, DialErrorsNameTheRequest) {
  int port;
  {
    Running s(Echo(), Options());
    port = s.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/events";
  auto refused = Do({"POST", url, {}, "{}"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Post \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  ClientOptions unix_options;
  unix_options.unix_socket = "/nonexistent/dv.sock";
  // With unix_socket set, the client dials that path, whatever host the URL names.
  auto missing = Do({"POST", "http://deskvigil/v1/events", {}, "{}"}, unix_options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Post \"http://deskvigil/v1/events\": dial unix /nonexistent/dv.sock: connect: no such file or directory");
}

TEST(Client, TimesOutAgainstASilentServer) {
  // The server answers only once it is closed: without its own deadline the
  // client would wait for good.
  Running s(
      [](Request& r, ResponseWriter& w) {
        WaitForStop(r.stop);
        w.Write("late");
      },
      Options());
  ClientOptions o;
  // The handler answers only after Close in Running's destructor, so only this 200 ms client
  // timeout can end the request in time.
  o.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = Do({"GET", s.url("/"), {}, ""}, o);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(URL, Parse) {
  // The brackets around an IPv6 host are dropped, and the query and fragment come back without
  // their "?" and "#".
  auto u = ParseURL("http://[::1]:8765/v1/x?a=b#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8765");
  EXPECT_EQ(u->path, "/v1/x");
  EXPECT_EQ(u->query, "a=b");
  EXPECT_EQ(u->fragment, "f");
  // A unix URL with an empty authority: the socket path lands in `path`.
  auto sock = ParseURL("unix:///run/dv.sock");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->host, "");
  EXPECT_EQ(sock->path, "/run/dv.sock");
  EXPECT_FALSE(ParseURL("no-scheme"));
  // A non-numeric port makes parsing fail.
  EXPECT_FALSE(ParseURL("http://h:port/"));
}

}  // namespace
}  // namespace dv::net

namespace dv::net {
namespace {

// Many clients at once against one handler with shared state: the server must
// hand every request to exactly one worker and lose none (run under TSan too).
TEST(Server, ConcurrentClients) {
  std::atomic<int> served{0};
  Running s(
      [&](Request& r, ResponseWriter& w) {
        ++served;
        w.Write(r.body);
      },
      Options());
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> clients;
    // 6 clients × 50 requests = 300. Each body "c:i" is unique, so an answer delivered to the
    // wrong client fails the equality check.
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 50; ++i) {
          const std::string body = std::to_string(c) + ":" + std::to_string(i);
          auto res = Do({"POST", s.url("/x"), {}, body}, {});
          if (res && res->status == 200 && res->body == body) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 300);
  EXPECT_EQ(served.load(), 300);
  EXPECT_TRUE(s.server().Shutdown(std::chrono::steady_clock::now() + 2s));
}

}  // namespace
}  // namespace dv::net
