// HTTP/1.1 requests and responses as handlers see them, free of any library's
// types. Header names compare without regard to letter case.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dv::net {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path without the query
  std::string query;
  Headers headers;
  std::string body;
  // The body was longer than the route allows; `body` holds the allowed prefix.
  bool body_too_large = false;
  std::string peer_address;  // IP address text of the peer ("127.0.0.1", "::1")
  std::uint16_t peer_port = 0;
  bool tls = false;
  // Path parameters of the matched route ("{id}").
  std::vector<std::pair<std::string, std::string>> params;
  // Triggered when the server shuts down or the connection goes away.
  std::stop_token stop;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  std::string_view Param(std::string_view name) const;
  // The value of the first cookie named `name`, when present.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// What a handler writes. Headers and status are buffered until the first Flush
// or the handler's return; a handler that flushes streams its body in chunks.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Sends what is buffered now; false once the peer is gone or the write failed.
  virtual bool Flush() = 0;
  // Bounds the writes that follow: they must finish within `timeout` from now.
  virtual void SetWriteTimeout(std::chrono::nanoseconds) {}
  virtual int Status() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Writes `message` and a line feed as a plain-text answer with `status`.
void Error(ResponseWriter& w, int status, std::string_view message);

}  // namespace dv::net
