/*
 * Implements an HTTP/1.1 client over Boost.Beast, with a URL parser and RFC 3986 reference
 * resolution. Do and OpenStream both follow the same path: Resolve turns the request URL into a
 * Target, Link::Connect opens a Unix socket, TCP or TLS stream, and Link::Exchange writes the
 * request and reads the answer's head. Do then reads the whole body under a size limit, while
 * OpenStream returns a Stream whose Read yields the body as it arrives. Each operation runs the
 * Link's own io_context on the calling thread, and the caller's stop token cancels pending I/O by
 * posting into it.
 */
#include "net/client.h"

#include <fmt/core.h>
#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <variant>

#include "core/text.h"
#include "crypto/tls.h"
#include "net/address.h"
#include "net/request_text.h"
#include "platform/socket.h"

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
    // rfind takes the last '@', so any '@' before it stays in the user part.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = authority.substr(0, at);
      u.has_user = true;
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
    // An empty port passes, so "h:" gives port "", but "h:8a" fails.
    for (char c : u.port) {
      if (c < '0' || c > '9') return Failf("invalid port \":{}\" after host", u.port);
    }
  }
  // Without an authority, everything after the scheme and before '?' or '#' is the path, so
  // "mailto:x" has path "x".
  u.path = rest;
  return u;
}

namespace {

// The five parts of a URI reference; absent ones are nullopt, an empty path is "".
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool SchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Unlike ParseURL, a colon starts a scheme only when a letter begins the text and everything
// before the colon is letters, digits, '+', '-' or '.'. So "a/b:c" is a relative path and has no
// scheme. The authority is kept as raw text.
Reference SplitReference(std::string_view text) {
  Reference r;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    r.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const std::size_t q = text.find('?'); q != std::string_view::npos) {
    r.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), SchemeChar)) {
    r.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t slash = std::min(text.find('/'), text.size());
    r.authority = text.substr(0, slash);
    text.remove_prefix(slash);
  }
  r.path = text;
  return r;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  // Each pass either drops a leading piece of `in` or moves one segment to `out`. For
  // "/a/b/../c/./d", the pass moves /a and /b, then "/../" removes /b from out, then it moves /c,
  // turns "/./d" into "/d" and moves that, giving "/a/c/d".
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

Result<std::string> ResolveReference(std::string_view base_text, std::string_view reference) {
  const Reference base = SplitReference(base_text);
  if (!base.scheme) return Failf("parse {}: missing protocol scheme", core::Quote(base_text));
  const Reference r = SplitReference(reference);
  Reference t;
  if (r.scheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.scheme = base.scheme;
    if (r.authority) {
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = base.authority;
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path.front() == '/') {
          t.path = RemoveDotSegments(r.path);
        } else if (base.authority && base.path.empty()) {
          t.path = RemoveDotSegments("/" + r.path);
        } else {
          const std::size_t slash = base.path.rfind('/');
          const std::string folder = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
          t.path = RemoveDotSegments(folder + r.path);
        }
        t.query = r.query;
      }
    }
    // The fragment always comes from the reference, never from the base.
    t.fragment = r.fragment;
  }
  std::string out(*t.scheme);
  out += ':';
  if (t.authority) out.append("//").append(*t.authority);
  out += t.path;
  if (t.query) out.append("?").append(*t.query);
  if (t.fragment) out.append("#").append(*t.fragment);
  return out;
}

namespace {

using ErrorCode = boost::system::error_code;
using Local = asio::local::stream_protocol;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

std::string DialError(const ErrorCode& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  // The system's own words, as its error strings read in lower case.
  std::string text = ec.message();
  // For example, "Connection refused" becomes "connect: connection refused".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "connect: " + text;
}

// Where a request goes, worked out from its URL.
struct Target {
  std::string what;  // "Get \"URL\"", the prefix of every error
  URL url;
  std::string port;
  std::string host_header;
  std::string path;
  bool tls = false;
};

Result<Target> Resolve(const ClientRequest& request, const ClientOptions& options) {
  Target t;
  t.what = RequestWhat(request);
  auto url = ParseURL(request.url);
  if (!url) return Fail(url.error().Wrap(t.what));
  if (url->scheme != "http" && url->scheme != "https") {
    return Failf("{}: unsupported protocol scheme \"{}\"", t.what, url->scheme);
  }
  t.tls = url->scheme == "https";
  if (t.tls && options.tls_context == nullptr) return Failf("{}: no TLS configuration", t.what);
  t.port = !url->port.empty() ? url->port : t.tls ? "443" : "80";
  t.host_header = HostHeader(url->host, url->port);
  t.path = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) t.path += "?" + url->query;
  t.url = std::move(*url);
  return t;
}

// One connection and the context that drives it. Every operation runs the
// context on the calling thread until it completes; a triggered stop token
// cancels whatever is pending.
class Link {
 public:
  // The Link keeps only references, so the target and options must outlive it.
  Link(const Target& target, const ClientOptions& options) : target_(target), options_(options) {}
  // The stop callback is dropped first, so a stop that arrives during destruction no longer posts
  // into ioc_.
  ~Link() {
    on_stop_.reset();
    if (auto* s = std::get_if<TLSStream>(&stream_)) beast::get_lowest_layer(*s).close();
  }

  Result<void> Connect(Clock::time_point deadline) {
    // The callback may run on another thread, so it only posts Cancel into ioc_, where the next
    // run executes it on the calling thread. A token that is already stopped runs the callback at
    // once, and the check below returns.
    on_stop_.emplace(options_.stop, [this] { asio::post(ioc_, [this] { Cancel(); }); });
    if (options_.stop.stop_requested()) return Fail(kRequestCanceled);

    if (!options_.unix_socket.empty()) {
      auto& s = stream_.emplace<beast::basic_stream<Local>>(ioc_);
      // Connecting gets the earlier of its own timeout and the overall deadline. Once connected,
      // the expiry goes back to the whole deadline.
      s.expires_at(Within(deadline, options_.connect_timeout));
      const ErrorCode ec = Run([&](auto done) { s.async_connect(Local::endpoint(options_.unix_socket), done); });
      if (ec) return Failf("dial unix {}: {}", options_.unix_socket, Canceled() ? "context canceled" : DialError(ec));
      s.expires_at(deadline);
      return {};
    }

    // The system's resolver answers an address at once; a name's lookup cannot
    // be interrupted, so a stop takes effect when it is done.
    asio::ip::tcp::resolver resolver(ioc_);
    ErrorCode ec;
    const auto endpoints = resolver.resolve(target_.url.host, target_.port, ec);
    if (Canceled()) return Fail(kRequestCanceled);
    if (ec) return Failf("dial tcp: lookup {}: no such host", target_.url.host);

    // The socket lives where a stop can reach it while it connects.
    auto& tcp = stream_.emplace<beast::tcp_stream>(ioc_);
    tcp.expires_at(Within(deadline, options_.connect_timeout));
    // The range connect's handler also receives the chosen endpoint. The wrapper drops it so Run
    // sees only the error.
    ec = Run([&](auto done) { tcp.async_connect(endpoints, [done](auto e, const auto&) { done(e); }); });
    if (Canceled()) return Fail(kRequestCanceled);
    if (ec) return Failf("dial tcp {}: {}", JoinHostPort(target_.url.host, target_.port), DialError(ec));
    KeepAlive(tcp.socket());
    tcp.expires_at(deadline);
    if (!target_.tls) return {};

    // The caller's context, shared: the library object takes a reference of its own.
    crypto::RetainContext(options_.tls_context);
    tls_.emplace(options_.tls_context);
    // The TCP stream is moved out first, because emplacing TLSStream destroys the variant's
    // tcp_stream that `tcp` refers to.
    beast::tcp_stream plain = std::move(tcp);
    auto& s = stream_.emplace<TLSStream>(std::move(plain), *tls_);
    crypto::SetServerName(s.native_handle(), target_.url.host);
    beast::get_lowest_layer(s).expires_at(Within(deadline, options_.handshake_timeout));
    ec = Run([&](auto done) { s.async_handshake(asio::ssl::stream_base::client, done); });
    if (Canceled()) return Fail(kRequestCanceled);
    // tls_check runs even after a failed handshake and gets the success flag. Its failure is
    // returned in place of the handshake's error.
    if (options_.tls_check) {
      if (auto checked = options_.tls_check(s.native_handle(), !ec); !checked) return checked;
    }
    if (ec) return Failf("tls handshake: {}", ec == beast::error::timeout ? "i/o timeout" : ec.message());
    beast::get_lowest_layer(s).expires_at(deadline);
    return {};
  }

  // Runs `f` on the established stream; f returns the operation's error code.
  template <typename F>
  ErrorCode Visit(F&& f) {
    return std::visit(
        [&](auto& s) -> ErrorCode {
          // Before Connect the variant holds monostate, and every operation reports not_connected.
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return asio::error::not_connected;
          } else {
            return f(s);
          }
        },
        stream_);
  }

  // Later operations end by `deadline`; Clock::time_point::max() lifts it.
  void ExpiresAt(Clock::time_point deadline) {
    Visit([deadline](auto& s) {
      if (deadline == Clock::time_point::max()) {
        beast::get_lowest_layer(s).expires_never();
      } else {
        beast::get_lowest_layer(s).expires_at(deadline);
      }
      return ErrorCode();
    });
  }

  // Writes the request, then reads the answer's head into `parser` within the
  // header time-out (and `deadline`).
  template <typename Parser>
  Result<void> Exchange(const ClientRequest& request,
                        beast::flat_buffer& buffer,
                        Parser& parser,
                        Clock::time_point deadline) {
    // The write runs under the expiry Connect left, which is the overall deadline. Only the head
    // read gets the shorter header_timeout, and then the deadline is restored for the body.
    DV_TRY(WriteRequest(request));
    ExpiresAt(Within(deadline, options_.header_timeout));
    const ErrorCode ec =
        Visit([&](auto& s) { return Run([&](auto done) { http::async_read_header(s, buffer, parser, done); }); });
    if (ec) return Fail(ExchangeError(ec));
    ExpiresAt(deadline);
    return {};
  }

  // Runs one asynchronous operation to its end.
  template <typename Start>
  ErrorCode Run(Start start) {
    ErrorCode result;
    start([&result](ErrorCode ec, auto&&...) { result = ec; });
    // run leaves the context stopped once it runs out of work; without restart, the next run would
    // return at once. A Cancel posted by the stop callback also executes inside this run.
    ioc_.restart();
    ioc_.run();
    return result;
  }

  bool Canceled() const { return options_.stop.stop_requested(); }

  // The earlier of `deadline` and the end of a step that may take `step` (zero: no bound of its own).
  static Clock::time_point Within(Clock::time_point deadline, core::Duration step) {
    // With a deadline 30 s away and a step of 5 s, the result is now + 5 s. With a deadline 3 s
    // away, it is the deadline. A zero or negative step also gives the deadline.
    if (step <= core::Duration::zero()) return deadline;
    const auto now = Clock::now();
    if (deadline - now <= step) return deadline;
    return now + std::chrono::duration_cast<Clock::duration>(step);
  }

  // The words of an exchange's failure.
  dv::Error ExchangeError(const ErrorCode& ec) const {
    // A stop is checked before the code, because a cancelled operation reports operation_aborted.
    if (Canceled()) return dv::Error(kRequestCanceled);
    if (ec == beast::error::timeout) return dv::Error("context deadline exceeded");
    // All three ways the peer can close early read as "unexpected EOF".
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
      return dv::Error("unexpected EOF");
    }
    return dv::Error(ec.message());
  }

  Result<void> WriteRequest(const ClientRequest& request) {
    // string_to_verb gives unknown for a custom method, and method_string then sends it verbatim.
    // The 11 is HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(request.method), target_.path, 11};
    if (req.method() == http::verb::unknown) req.method_string(request.method);
    // Host and User-Agent are set before the caller's headers, so a caller header of the same name
    // replaces them.
    req.set(http::field::host, target_.host_header);
    req.set(http::field::user_agent, "deskvigil");
    for (const auto& [name, value] : request.headers.All()) {
      // The request is refused before anything is sent when any value fails BreaksLine.
      if (BreaksLine(value)) {
        return Failf("invalid header field value for \"{}\"", name);
      }
      req.set(name, value);
    }
    req.body() = request.body;
    // prepare_payload sets Content-Length from the body. keep_alive(false) asks the server to
    // close, because a Link carries a single request.
    req.prepare_payload();
    req.keep_alive(false);
    const ErrorCode ec = Visit([&](auto& s) { return Run([&](auto done) { http::async_write(s, req, done); }); });
    if (ec) return Fail(ExchangeError(ec));
    return {};
  }

  asio::io_context& context() { return ioc_; }

 private:
  void KeepAlive(asio::ip::tcp::socket& socket) {
    // A zero or negative keep_alive leaves the system's setting. Otherwise seconds truncate, with
    // a floor of one: 500 ms and 1.5 s both give 1 s.
    if (options_.keep_alive <= core::Duration::zero()) return;
    const auto idle = std::max<std::chrono::seconds>(
        std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive));
    platform::SetTCPKeepAlive(socket.native_handle(), idle);
  }

  // This runs inside ioc_.run on the calling thread. Cancelling the lowest layer aborts its
  // pending operations.
  void Cancel() {
    std::visit(
        [](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            beast::get_lowest_layer(s).cancel();
          }
        },
        stream_);
  }

  const Target& target_;
  const ClientOptions& options_;
  asio::io_context ioc_;
  std::optional<asio::ssl::context> tls_;
  // The variant holds monostate until Connect. For https it moves from tcp_stream to TLSStream.
  std::variant<std::monostate, beast::tcp_stream, beast::basic_stream<Local>, TLSStream> stream_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Every field is added, so a repeated name keeps each of its values.
void CopyHead(const http::response_header<>& head, int& status, Headers& headers) {
  status = static_cast<int>(head.result_int());
  for (const auto& field : head) headers.Add(field.name_string(), field.value());
}

// A streamed answer: the request's target and options are kept with the link.
class Stream final : public ResponseStream {
 public:
  // target_ and options_ are declared before link_, so they are built first and link_ refers to
  // these copies.
  Stream(Target target, ClientOptions options)
      : target_(std::move(target)), options_(std::move(options)), link_(target_, options_) {}

  // Connecting and reading the head share one deadline from options_.timeout, and the body has no
  // size cap. Once the head is in, the expiry is lifted, so body reads wait until SetDeadline sets
  // one.
  Result<void> Open(const ClientRequest& request) {
    const auto deadline = Clock::now() + options_.timeout;
    DV_TRY(link_.Connect(deadline));
    parser_.body_limit(boost::none);
    DV_TRY(link_.Exchange(request, buffer_, parser_, deadline));
    CopyHead(parser_.get().base(), status, headers);
    link_.ExpiresAt(Clock::time_point::max());
    return {};
  }

  void SetDeadline(Clock::time_point deadline) override { link_.ExpiresAt(deadline); }

  // Each pass points the parser at the start of chunk_ and returns what was written there. The
  // returned view stays valid only until the next Read. The loop repeats while a read yields no
  // body bytes, for example when only chunk framing arrived.
  Result<std::string_view> Read() override {
    while (true) {
      if (link_.Canceled()) return Fail(kRequestCanceled);
      // kStreamEnd comes once the parser has the whole message.
      if (parser_.is_done()) return Fail(kStreamEnd);
      auto& body = parser_.get().body();
      body.data = chunk_;
      body.size = sizeof chunk_;
      // read_some returns whatever arrived; a whole read would wait for a full buffer.
      const ErrorCode ec = link_.Visit(
          [&](auto& s) { return link_.Run([&](auto done) { http::async_read_some(s, buffer_, parser_, done); }); });
      const std::size_t n = sizeof chunk_ - body.size;
      // need_buffer means only that chunk_ is full. Bytes read before a real error are still
      // returned unless a stop came.
      if (ec && ec != http::error::need_buffer) {
        if (n > 0 && !link_.Canceled()) return std::string_view(chunk_, n);
        return Fail(link_.ExchangeError(ec));
      }
      if (n > 0) return std::string_view(chunk_, n);
    }
  }

 private:
  Target target_;
  ClientOptions options_;
  Link link_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  // A single Read returns at most 16 KiB.
  char chunk_[16 * 1024];
};

}  // namespace

// The whole body goes into a string bounded by max_response_bytes; a larger body fails the read.
// Every failure is prefixed with target->what.
Result<ClientResponse> Do(const ClientRequest& request, const ClientOptions& options) {
  auto target = Resolve(request, options);
  if (!target) return Fail(target.error());
  Link link(*target, options);
  const auto deadline = Clock::now() + options.timeout;
  if (auto r = link.Connect(deadline); !r) return Fail(r.error().Wrap(target->what));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_response_bytes);
  if (auto r = link.Exchange(request, buffer, parser, deadline); !r) return Fail(r.error().Wrap(target->what));
  const ErrorCode ec =
      link.Visit([&](auto& s) { return link.Run([&](auto done) { http::async_read(s, buffer, parser, done); }); });
  if (ec) return Fail(link.ExchangeError(ec).Wrap(target->what));

  ClientResponse out;
  auto& res = parser.get();
  CopyHead(res.base(), out.status, out.headers);
  out.body = std::move(res.body());
  return out;
}

// what is copied before the target moves into the Stream. The stream is opened before it is
// returned, so a caller gets one whose status and headers are already read.
Result<std::unique_ptr<ResponseStream>> OpenStream(const ClientRequest& request, const ClientOptions& options) {
  auto target = Resolve(request, options);
  if (!target) return Fail(target.error());
  const std::string what = target->what;
  auto stream = std::make_unique<Stream>(std::move(*target), options);
  if (auto r = stream->Open(request); !r) return Fail(r.error().Wrap(what));
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

}  // namespace dv::net
