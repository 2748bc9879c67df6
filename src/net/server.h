// An HTTP/1.1 server over TCP or TLS.
//
// Each connection is served by a worker thread of its own that reads requests
// one after another (keep-alive) and runs the handler for each; every read and
// write is bounded by the time-outs below, and request bodies by the limit the
// body-limit function names for the request's method and path. A body over its
// limit reaches the handler flagged (Request::body_too_large) and the connection
// is closed after the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "net/http.h"

namespace dv::net {

// A server certificate and key in PEM form; TLS 1.2 is the lowest version offered.
struct TLSServerConfig {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct ServerOptions {
  // Zero means no limit. The header time-out falls back to the read time-out,
  // and the idle time-out (between keep-alive requests) to the read time-out.
  core::Duration read_header_timeout{};
  core::Duration read_timeout{};   // from the start of a request to the end of its body
  core::Duration write_timeout{};  // from the end of the request header to the end of the answer
  core::Duration idle_timeout{};
  std::size_t max_header_bytes = 64 * 1024;
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  // Runs once the head of a request is read, before its body: false means it has
  // answered, and the connection is closed without reading the body.
  std::function<bool(const Request&, ResponseWriter&)> admit;
  std::shared_ptr<const TLSServerConfig> tls;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("" or "0.0.0.0" for every interface, "[::1]:0" for a free
  // port). Errors read "listen tcp ADDRESS: REASON".
  Result<void> Listen(std::string_view address);
  // The bound address, "127.0.0.1:8765".
  std::string Address() const;
  // Accepts connections until Shutdown or Close; then returns success.
  Result<void> Serve();
  // Stops accepting, closes idle connections, stops the requests in hand
  // (Request::stop: streams end) and waits until they have answered, at most
  // until `deadline`; then closes what is left and fails with "context
  // deadline exceeded".
  Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection now.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dv::net
