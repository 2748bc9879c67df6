// A small HTTP/1.1 client: one request per connection, over TCP or a
// Unix-domain socket, with one deadline for the whole exchange.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "net/http.h"

namespace dv::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

struct ClientOptions {
  // Connect to this Unix-domain socket instead of the URL's host.
  std::string unix_socket;
  // The whole exchange, from dialing to the last byte of the answer.
  core::Duration timeout = std::chrono::seconds(30);
  std::size_t max_response_bytes = 64 << 20;
};

struct URL {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // empty: the scheme's default
  std::string path;  // with the query; "/" when empty
  std::string query;
  std::string fragment;
  std::string user;
};

// Parses an absolute URL; errors name what is wrong.
Result<URL> ParseURL(std::string_view text);

// Errors read like "Post \"URL\": dial tcp ADDRESS: connect: connection refused".
Result<ClientResponse> Do(const ClientRequest& request, const ClientOptions& options);

}  // namespace dv::net
