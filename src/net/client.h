// A small HTTP/1.1 client: one request per connection, over TCP (optionally
// with TLS) or a Unix-domain socket. `Do` reads a whole answer within one
// deadline; `OpenStream` reads the head within the deadline and then hands out
// the body piece by piece for as long as the server keeps sending it.
//
// Both stop early, failing with "context canceled", when the options' stop
// token is triggered; nothing here ever blocks past its deadline or a stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "crypto/tls.h"
#include "net/http.h"

namespace dv::net {

// The stop token of a request was triggered.
inline constexpr ErrorCode kRequestCanceled{"context canceled"};
// A stream's body ended where the framing says it ends.
inline constexpr ErrorCode kStreamEnd{"EOF"};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query" or "https://..."
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Decides after a TLS handshake whether the connection may be used; gets the
// connection's native handle (SSL*) and whether the handshake completed. Its
// error replaces the handshake's own.
using TLSPeerCheck = std::function<Result<void>(crypto::NativeConnection* connection, bool completed)>;

struct ClientOptions {
  // Connect to this Unix-domain socket instead of the URL's host.
  std::string unix_socket;
  // Do: the whole exchange, from dialing to the last byte of the answer.
  // OpenStream: from dialing to the end of the answer's head.
  core::Duration timeout = std::chrono::seconds(30);
  // Bounds of single steps within `timeout` (zero: none of their own): the TCP
  // connection, the TLS handshake, and the wait for the answer's head once the
  // request is written.
  core::Duration connect_timeout{};
  core::Duration handshake_timeout{};
  core::Duration header_timeout{};
  // TCP keep-alive probes after this much idleness, and between probes (zero: off).
  core::Duration keep_alive{};
  std::size_t max_response_bytes = 64 << 20;
  // For "https" URLs: the client context (SSL_CTX*), owned by the caller and
  // alive until the request or stream is done, and the check run after the
  // handshake.
  crypto::NativeContext* tls_context = nullptr;
  TLSPeerCheck tls_check;
  std::stop_token stop;
};

struct URL {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // empty: the scheme's default
  std::string path;  // with the query; "/" when empty
  std::string query;
  std::string fragment;
  std::string user;
  bool has_user = false;  // an "@" in the authority, even with nothing before it
};

// Parses an absolute URL; errors name what is wrong.
Result<URL> ParseURL(std::string_view text);

// The URL that `reference` names when read at `base` (RFC 3986, section 5.2),
// as a redirect's Location is read: an absolute URL stands as it is, "//host/p"
// keeps the base's scheme, "/p" its scheme and authority, "p" and "../p" are
// taken relative to the base's folder, and "?q" or "" to the base's path. Dot
// segments are removed. Fails when `base` has no scheme.
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

// Errors read like "Post \"URL\": dial tcp ADDRESS: connect: connection refused".
Result<ClientResponse> Do(const ClientRequest& request, const ClientOptions& options);

// One request answered on the calling thread with a few system calls: plain
// TCP or the options' Unix socket, no TLS, no event loop. For the short-lived
// commands, which run as a whole process per agent event and would otherwise
// pay for an event loop, a resolver service and the parser's tables each time.
// Honours `timeout` (the whole exchange), `connect_timeout` and `unix_socket`;
// returns the answer's status once its status line has arrived, without
// reading the rest. Errors read as those of Do; an "https" URL is refused.
Result<int> DoDirect(const ClientRequest& request, const ClientOptions& options);

// An answer whose body is still arriving.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  int status = 0;
  Headers headers;
  // The next piece of the body (never empty); kStreamEnd at its end, another
  // error when the connection fails, the deadline passes or the request's stop
  // token is triggered.
  virtual Result<std::string_view> Read() = 0;
  // Reads of the body end by `deadline` ("context deadline exceeded"); by
  // default they wait for as long as the server keeps the connection.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
};

Result<std::unique_ptr<ResponseStream>> OpenStream(const ClientRequest& request, const ClientOptions& options);

}  // namespace dv::net
