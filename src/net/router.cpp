/*
 * Matches request paths against registered patterns and dispatches each request to the most
 * specific handler. Handle splits an optional method off the pattern and counts its "{name}"
 * segments. Find ranks every route whose path matches: exact over parameterized over prefix, with
 * the longer pattern winning within a class. It also gathers the methods of path-matching routes
 * that reject the request's method, and Serve turns those into a 405 with Allow, while no match at
 * all gives a 404. Parameters are filled in only after a route has been chosen.
 */
#include "net/router.h"

#include <algorithm>
#include <memory>
#include <set>

namespace dv::net {
namespace {

// The first character, taken to be '/', is skipped and the rest is split at every '/'. For
// example, "/a/b/" gives "a", "b" and a final "", and "/" gives one empty segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Higher is more specific.
int Rank(bool prefix, int params, std::size_t length) {
  // The class is weighted by one million and the pattern length is added. For example, prefix
  // "/api/" ranks 5, "/a/{id}" ranks 1,000,007 and exact "/a/b" ranks 2,000,004. The class decides
  // as long as patterns stay shorter than a million bytes.
  return (prefix ? 0 : params > 0 ? 1 : 2) * 1'000'000 + static_cast<int>(length);
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler, std::size_t body_limit) {
  std::string method;
  if (const std::size_t space = pattern.find(' '); space != std::string_view::npos) {
    method = pattern.substr(0, space);
    pattern.remove_prefix(space + 1);
  }
  Route route{
      method, std::string(pattern), pattern.size() > 1 && pattern.back() == '/', 0, std::move(handler), body_limit};
  for (auto seg : Segments(route.path)) {
    // "{}" is too short to count as a parameter and is matched as a literal segment.
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') ++route.params;
  }
  routes_.push_back(std::move(route));
}

bool Router::Matches(const Route& route, std::string_view path, Request* r) const {
  if (route.prefix) return path.starts_with(route.path);
  if (route.params == 0) return path == route.path;
  const auto want = Segments(route.path);
  const auto got = Segments(path);
  if (want.size() != got.size()) return false;
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      // An empty path segment never binds a parameter.
      if (got[i].empty()) return false;
      params.emplace_back(want[i].substr(1, want[i].size() - 2), got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  if (r != nullptr) r->params = std::move(params);
  return true;
}

const Router::Route* Router::Find(std::string_view method, std::string_view path, std::string* allow) const {
  const Route* best = nullptr;
  int best_rank = -1;
  std::set<std::string> methods;
  for (const auto& route : routes_) {
    if (!Matches(route, path, nullptr)) continue;
    // A GET route also answers HEAD, and a route with no method answers every method.
    const bool method_ok =
        route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
    if (!method_ok) {
      methods.insert(route.method);
      if (route.method == "GET") methods.insert("HEAD");
      continue;
    }
    // The comparison is strict, so on equal rank the route registered first wins.
    if (const int rank = Rank(route.prefix, route.params, route.path.size()); rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  // The path is known, only for other methods.
  if (best == nullptr && allow != nullptr) {
    // std::set keeps the methods sorted and without duplicates, and they are joined with ", ".
    for (const auto& m : methods) {
      if (!allow->empty()) *allow += ", ";
      *allow += m;
    }
  }
  return best;
}

std::size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  // A path with no route for this method gets kDefaultBodyLimit.
  const Route* route = Find(method, path, nullptr);
  return route != nullptr ? route->body_limit : kDefaultBodyLimit;
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  std::string allow;
  const Route* route = Find(r.method, r.path, &allow);
  if (route == nullptr) {
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      Error(w, 405, "Method Not Allowed");
    } else {
      Error(w, 404, "404 page not found");
    }
    return;
  }
  // Matching runs again with `r` to fill in params. Find passed nullptr, so routes that lost the
  // ranking never wrote to the request.
  Matches(*route, r.path, &r);
  route->handler(r, w);
}

Handler Router::AsHandler() const {
  // The router is copied when this is called, so routes added afterwards are not seen by the
  // returned handler.
  auto self = std::make_shared<Router>(*this);
  return [self](Request& r, ResponseWriter& w) { self->Serve(r, w); };
}

}  // namespace dv::net
