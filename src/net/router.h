// Method-and-path routing.
//
// Patterns are "METHOD /path" or "/path" (any method). A path ending in "/"
// matches every path below it; a segment "{name}" matches one segment and is
// handed to the handler as a parameter. The most specific match wins: exact
// paths before patterns with parameters before prefixes. A GET pattern also
// matches HEAD. A path known only for other methods answers 405 with Allow; an
// unknown path answers 404.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace dv::net {

inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

class Router {
 public:
  // `body_limit`: the most body bytes read for this route.
  void Handle(std::string_view pattern, Handler handler, std::size_t body_limit = kDefaultBodyLimit);

  // The body limit for a request before its body is read.
  std::size_t BodyLimit(std::string_view method, std::string_view path) const;
  void Serve(Request& r, ResponseWriter& w) const;

  // The router as a handler.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::string path;
    bool prefix;
    int params;
    Handler handler;
    std::size_t body_limit;
  };
  bool Matches(const Route& route, std::string_view path, Request* r) const;
  const Route* Find(std::string_view method, std::string_view path, std::string* allow) const;

  std::vector<Route> routes_;
};

}  // namespace dv::net
