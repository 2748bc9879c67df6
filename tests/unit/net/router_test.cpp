/*
 * Checks the router's choice of handler and its fallback answers, using a sample route table and a
 * Recorder in place of a connection, plus cookie and header lookup on Request. Patterns may carry
 * a method, end in a slash to cover a prefix, hold a {name} segment that lands in req.params, and
 * set their own body limit.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace dv::net {
namespace {

using dv::testing::Recorder;

// Each handler writes its own name and then every captured parameter as key=value, so the recorded
// body shows which route matched and what it captured.
Router Sample() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request& req, ResponseWriter& w) {
      w.Write(name);
      for (const auto& [k, v] : req.params) w.Write(" " + k + "=" + v);
    };
  };
  r.Handle("/", named("index"));
  r.Handle("/images/", named("images"));
  r.Handle("GET /v1/sessions", named("list"));
  r.Handle("DELETE /v1/sessions", named("delete"));
  r.Handle("POST /v1/auth/{action}", named("auth"), 1024);
  r.Handle("/v1/devices/", named("device-action"));
  r.Handle("GET /v1/devices/{id}/update", named("device-update"));
  return r;
}

// A pattern with a method beats a method-less one, and GET also serves HEAD. A wrong method gets
// 405 with the allowed methods sorted in Allow, unless a matching prefix route exists, as for POST
// on the device update path. A {name} segment needs exactly one non-empty segment, and an exact
// path does not match with a trailing slash.
TEST(Router, MatchesMostSpecificAndAnswers404And405) {
  const Router router = Sample();
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  };
  const Case cases[] = {
      {"GET", "/", 200, "index", ""},
      {"POST", "/", 200, "index", ""},
      {"GET", "/images/codex.svg", 200, "images", ""},
      {"GET", "/v1/sessions", 200, "list", ""},
      {"HEAD", "/v1/sessions", 200, "list", ""},
      {"DELETE", "/v1/sessions", 200, "delete", ""},
      {"PUT", "/v1/sessions", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"POST", "/v1/auth/login", 200, "auth action=login", ""},
      {"GET", "/v1/auth/login", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/v1/auth/", 404, "404 page not found\n", ""},
      {"POST", "/v1/auth/a/b", 404, "404 page not found\n", ""},
      {"GET", "/v1/devices/d1/update", 200, "device-update id=d1", ""},
      {"POST", "/v1/devices/d1/update", 200, "device-action", ""},
      {"GET", "/v1/unknown", 404, "404 page not found\n", ""},
      {"GET", "/v1/sessions/", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Recorder w;
    router.Serve(req, w);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
  }
  // Routes without their own limit, and paths that match nothing, get kDefaultBodyLimit.
  EXPECT_EQ(router.BodyLimit("POST", "/v1/auth/login"), 1024u);
  EXPECT_EQ(router.BodyLimit("GET", "/nowhere/at/all"), kDefaultBodyLimit);
}

// Header names match regardless of case, and the first Cookie header wins for both Header and
// Cookie. Quoted cookie values lose their quotes, and a missing cookie gives nullopt.
TEST(Request, Cookies) {
  Request r;
  r.headers.Add("Cookie", "a=1; deskvigil_panel=abc; b=\"q\"");
  r.headers.Add("cookie", "deskvigil_panel=second");
  EXPECT_EQ(r.Cookie("deskvigil_panel"), "abc");
  EXPECT_EQ(r.Cookie("b"), "q");
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
  EXPECT_EQ(r.Header("COOKIE"), "a=1; deskvigil_panel=abc; b=\"q\"");
}

}  // namespace
}  // namespace dv::net
