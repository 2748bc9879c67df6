#include "net/client.h"

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/core.h>

#include "net/address.h"

namespace dv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Result<URL> ParseURL(std::string_view text) {
  URL u;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("missing protocol scheme");
  u.scheme = text.substr(0, colon);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 1);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    std::string_view authority = rest.substr(0, slash);
    rest.remove_prefix(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      u.host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return Fail("invalid port after host");
        u.port = after.substr(1);
      }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
      u.host = authority.substr(0, c);
      u.port = authority.substr(c + 1);
    } else {
      u.host = authority;
    }
    for (char c : u.port) {
      if (c < '0' || c > '9') return Failf("invalid port \":{}\" after host", u.port);
    }
  }
  u.path = rest;
  return u;
}

namespace {

std::string MethodName(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

template <typename Stream>
Result<ClientResponse> Exchange(asio::io_context& ioc, Stream& stream, const ClientRequest& request,
                                std::string_view host_header, std::string_view target,
                                const ClientOptions& options) {
  http::request<http::string_body> req{http::string_to_verb(request.method), std::string(target), 11};
  if (req.method() == http::verb::unknown) req.method_string(request.method);
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, "deskvigil");
  for (const auto& [name, value] : request.headers.All()) req.set(name, value);
  req.body() = request.body;
  req.prepare_payload();
  req.keep_alive(false);

  boost::system::error_code result;
  http::async_write(stream, req, [&](auto ec, std::size_t) { result = ec; });
  ioc.run();
  if (result) return Fail(result.message());

  ioc.restart();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_response_bytes);
  http::async_read(stream, buffer, parser, [&](auto ec, std::size_t) { result = ec; });
  ioc.run();
  if (result) return Fail(result == beast::error::timeout ? "context deadline exceeded" : result.message());

  ClientResponse out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.Add(field.name_string(), field.value());
  out.body = std::move(res.body());
  return out;
}

std::string DialError(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  // The system's own words, as its error strings read in lower case.
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "connect: " + text;
}

}  // namespace

Result<ClientResponse> Do(const ClientRequest& request, const ClientOptions& options) {
  const std::string what = fmt::format("{} \"{}\"", MethodName(request.method), request.url);
  auto url = ParseURL(request.url);
  if (!url) return Fail(url.error().Wrap(what));
  if (url->scheme != "http") return Failf("{}: unsupported protocol scheme \"{}\"", what, url->scheme);
  const std::string port = url->port.empty() ? "80" : url->port;
  const bool v6 = url->host.find(':') != std::string::npos;
  const std::string host_header = url->port.empty() ? (v6 ? "[" + url->host + "]" : url->host)
                                                    : JoinHostPort(url->host, url->port);
  std::string target = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) target += "?" + url->query;

  asio::io_context ioc;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  boost::system::error_code ec;

  if (!options.unix_socket.empty()) {
    using Local = asio::local::stream_protocol;
    beast::basic_stream<Local> stream(ioc);
    stream.expires_at(deadline);
    stream.async_connect(Local::endpoint(options.unix_socket), [&](auto e) { ec = e; });
    ioc.run();
    if (ec) return Failf("{}: dial unix {}: {}", what, options.unix_socket, DialError(ec));
    ioc.restart();
    auto r = Exchange(ioc, stream, request, host_header, target, options);
    if (!r) return Fail(r.error().Wrap(what));
    return r;
  }

  asio::ip::tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(url->host, port, ec);
  if (ec) return Failf("{}: dial tcp: lookup {}: no such host", what, url->host);
  beast::tcp_stream stream(ioc);
  stream.expires_at(deadline);
  stream.async_connect(endpoints, [&](auto e, const auto&) { ec = e; });
  ioc.run();
  if (ec) return Failf("{}: dial tcp {}: {}", what, JoinHostPort(url->host, port), DialError(ec));
  ioc.restart();
  auto r = Exchange(ioc, stream, request, host_header, target, options);
  if (!r) return Fail(r.error().Wrap(what));
  return r;
}

}  // namespace dv::net
