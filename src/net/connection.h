// The connection loop of the HTTP server, for one stream type: requests read one
// after another with their time-outs, handlers run, answers written. Included by
// the plain and the TLS translation unit only.
#pragma once

#include <cctype>
#include <limits>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "crypto/tls.h"
#include "net/router.h"
#include "net/server_internal.h"

namespace dv::net::serving {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// Picks the first duration unless it is zero; with read_header_timeout 0 and read_timeout 5s, `Or`
// gives 5s, so the general read bound covers the header wait.
inline std::chrono::nanoseconds Or(core::Duration a, core::Duration b) { return a.count() != 0 ? a : b; }

// Percent-decoding of the path; a malformed escape leaves the text as it is.
inline std::string DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; "%zz" or a trailing "%4" is copied byte
    // for byte.
    if (raw[i] == '%' && i + 2 < raw.size() + 0 && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      // Two hex digits give 0..255 in base 16, so "%2F" becomes '/' and "%20" a space.
      out.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// The TCP stream at the bottom of a stream: itself, or the one under TLS.
template <typename Stream>
beast::tcp_stream& Lowest(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    return stream;
  } else {
    return beast::get_lowest_layer(stream);
  }
}

// Serves one connection on the calling thread: every asynchronous step is started and then driven
// to completion on control_->ioc, so the code reads as blocking calls with time-outs.
template <typename Stream>
class Connection {
 public:
  Connection(Server::Impl& server, std::shared_ptr<ConnectionControl> control, Stream stream)
      : server_(server), control_(std::move(control)), stream_(std::move(stream)) {
    // Lets the holder of the control shut down and close this connection's socket, which ends any
    // pending operation on it.
    control_->close_socket = [this] {
      boost::system::error_code ignored;
      Lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest(stream_).socket().close(ignored);
    };
  }

  void Run();

  // Runs one asynchronous operation on the connection's own io_context to its end
  // or until `timeout` passes (zero: no limit).
  template <typename Start>
  boost::system::error_code Run(std::chrono::nanoseconds timeout, Start start) {
    // Stays operation_aborted if ioc.run() returns without the completion handler having been
    // called.
    boost::system::error_code result = asio::error::operation_aborted;
    // The tcp_stream expiry makes a pending read or write complete with beast::error::timeout.
    if (timeout.count() > 0) {
      Lowest(stream_).expires_after(timeout);
    } else {
      Lowest(stream_).expires_never();
    }
    // run() leaves the io_context stopped after the previous operation; without restart() this
    // run() would return at once.
    control_->ioc.restart();
    // The defaulted byte count lets one handler serve waits, which report no size, as well as
    // reads and writes.
    start([&result](boost::system::error_code ec, std::size_t = 0) { result = ec; });
    control_->ioc.run();
    return result;
  }

  // Waits until the next request's first bytes arrive, at most `timeout` (zero:
  // no bound). The socket's own wait is not covered by the stream's expiry, so
  // a timer cancels it.
  boost::system::error_code WaitReadable(std::chrono::nanoseconds timeout) {
    asio::steady_timer timer(control_->ioc);
    bool expired = false;
    // The stream's expiry is switched off here, so the timer below is the only bound on the wait.
    return Run(std::chrono::nanoseconds(0), [&](auto done) {
      if (timeout.count() > 0) {
        timer.expires_after(timeout);
        timer.async_wait([&](boost::system::error_code ec) {
          // A cancelled timer completes with an error after the socket became readable; nothing is
          // left to do then.
          if (ec) return;
          expired = true;
          boost::system::error_code ignored;
          Lowest(stream_).socket().cancel(ignored);
        });
      }
      Lowest(stream_).socket().async_wait(tcp::socket::wait_read, [&, done](boost::system::error_code ec) {
        // The pending timer would keep ioc.run() busy until it fired, so it is cancelled as soon
        // as the wait ends.
        timer.cancel();
        done(expired ? beast::error::timeout : ec);
      });
    });
  }

  // Bytes of the next request that TLS has already taken off the socket.
  bool Pending() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return false;
    } else {
      // Decrypted bytes buffered inside TLS do not make the socket readable, so a readiness wait
      // could stall with a request already in hand.
      return crypto::HasPendingBytes(stream_.native_handle());
    }
  }

  // Turns an absolute deadline into a time-out: max() means no limit, a past deadline fails with
  // timeout without starting, and a deadline 2s ahead becomes Run(2s).
  boost::system::error_code RunUntil(Clock::time_point deadline, auto start) {
    if (deadline == Clock::time_point::max()) return Run(std::chrono::nanoseconds(0), start);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return beast::error::timeout;
    return Run(left, start);
  }

  // Response writing, used by the writer below.
  bool SendHeader(http::response<http::empty_body>& res);
  bool SendChunk(std::string_view data);
  bool SendLastChunk();
  bool SendWhole(http::response<http::string_body>& res, bool head);
  // Answers a request that never reached a handler and asks to close.
  void Refuse(http::status status, std::string_view text) {
    // Version 11 is HTTP/1.1 in Beast's numbering.
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = text;
    res.prepare_payload();
    // A one-second deadline keeps a client that reads slowly from holding the refusal open.
    write_deadline = Clock::now() + std::chrono::seconds(1);
    SendWhole(res, false);
  }

  bool ShuttingDown() {
    std::lock_guard lock(server_.mu);
    return server_.shutting_down;
  }

  // Absolute bound shared by every write of the current answer; reset for each request and moved
  // by Writer::SetWriteTimeout.
  Clock::time_point write_deadline = Clock::time_point::max();
  // Sticky: once any write fails, later Flush calls return false without writing.
  bool write_failed = false;

 private:
  // Returns false once the control has been closed, which makes Run() give up the connection.
  bool SetIdle(bool idle) {
    std::lock_guard lock(control_->mu);
    control_->idle = idle;
    return !control_->closed;
  }

  Server::Impl& server_;
  std::shared_ptr<ConnectionControl> control_;
  Stream stream_;
  // Kept across requests, so bytes of a following request read together with the previous one are
  // parsed in the next round.
  beast::flat_buffer buffer_;
};

// Collects a handler's status, headers and body; sends them as one answer in Finish, or as a
// chunked stream from the first Flush on.
template <typename Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Connection<Stream>& conn, bool head, bool keep_alive) : conn_(conn), head_(head), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status set wins; later calls are ignored.
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    // Writing without a status means 200.
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  void SetWriteTimeout(std::chrono::nanoseconds timeout) override { conn_.write_deadline = Clock::now() + timeout; }

  // Whether the connection may serve another request: a shutdown that began
  // while the handler ran still closes it, and the answer says so.
  bool KeepAlive() const { return keep_alive_; }

  bool Flush() override {
    if (conn_.write_failed) return false;
    // The first Flush sends the head with chunked framing; headers changed after it are not sent.
    if (!streaming_) {
      streaming_ = true;
      http::response<http::empty_body> res{static_cast<http::status>(Status()), 11};
      CopyHeaders(res);
      res.chunked(true);
      // Keep-alive is settled when the head goes out, since it is written into that head.
      keep_alive_ = keep_alive_ && !conn_.ShuttingDown();
      res.keep_alive(keep_alive_);
      if (!conn_.SendHeader(res)) return false;
    }
    if (!body_.empty()) {
      const bool ok = conn_.SendChunk(body_);
      // The buffer is cleared even when the write failed, so the same bytes are never sent twice.
      body_.clear();
      return ok;
    }
    return true;
  }

  // Sends what the handler left; false when the connection must close.
  bool Finish() {
    if (streaming_) {
      // A chunked answer ends with its remaining body as a chunk, then the zero-length terminating
      // chunk.
      if (!body_.empty() && !conn_.SendChunk(body_)) return false;
      return conn_.SendLastChunk();
    }
    http::response<http::string_body> res{static_cast<http::status>(Status()), 11};
    CopyHeaders(res);
    const int status = Status();
    // 1xx, 204 and 304 answers get neither body nor Content-Length; whatever the handler wrote is
    // dropped.
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless) {
      if (!body_.empty() && !headers_.Has("Content-Type"))
        res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(body_);
      res.prepare_payload();
    }
    keep_alive_ = keep_alive_ && !conn_.ShuttingDown();
    res.keep_alive(keep_alive_);
    // For HEAD only the head is written, but prepare_payload already set the Content-Length the
    // body would have had.
    return conn_.SendWhole(res, head_);
  }

 private:
  template <typename Message>
  void CopyHeaders(Message& res) {
    // insert rather than set, so repeated header names all reach the answer.
    for (const auto& [name, value] : headers_.All()) res.insert(name, value);
  }

  Connection<Stream>& conn_;
  bool head_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
};

template <typename Stream>
bool Connection<Stream>::SendHeader(http::response<http::empty_body>& res) {
  http::response_serializer<http::empty_body> sr{res};
  auto ec = RunUntil(write_deadline, [&](auto done) { http::async_write_header(stream_, sr, done); });
  write_failed = write_failed || ec;
  return !ec;
}

template <typename Stream>
bool Connection<Stream>::SendChunk(std::string_view data) {
  auto ec = RunUntil(write_deadline, [&](auto done) {
    asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())), done);
  });
  write_failed = write_failed || ec;
  return !ec;
}

template <typename Stream>
bool Connection<Stream>::SendLastChunk() {
  auto ec = RunUntil(write_deadline, [&](auto done) { asio::async_write(stream_, http::make_chunk_last(), done); });
  write_failed = write_failed || ec;
  return !ec;
}

template <typename Stream>
bool Connection<Stream>::SendWhole(http::response<http::string_body>& res, bool head) {
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    ec = RunUntil(write_deadline, [&](auto done) { http::async_write_header(stream_, sr, done); });
  } else {
    ec = RunUntil(write_deadline, [&](auto done) { http::async_write(stream_, res, done); });
  }
  write_failed = write_failed || ec;
  return !ec;
}

template <typename Stream>
void Connection<Stream>::Run() {
  const auto& opt = server_.options;
  const auto header_timeout = Or(opt.read_header_timeout, opt.read_timeout);
  const auto idle_timeout = Or(opt.idle_timeout, opt.read_timeout);

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    // The TLS handshake gets the header time-out, or 10s when none is configured; a failed
    // handshake just ends the connection.
    const auto handshake = header_timeout.count() > 0 ? header_timeout : std::chrono::seconds(10);
    if (Run(handshake, [&](auto done) { stream_.async_handshake(asio::ssl::stream_base::server, done); })) return;
  }

  for (bool first = true;; first = false) {
    if (!first) {
      // Checked between requests only; a shutdown during the first read is handled through the
      // idle state and close_socket.
      std::lock_guard lock(server_.mu);
      if (server_.shutting_down) return;
    }
    // A request is in hand once its header is complete. Until then the
    // connection is idle, a new one included: a shutdown closes it at once.
    if (!SetIdle(true)) return;
    // Only later requests wait with the idle time-out; the first goes straight to the header read,
    // bounded by header_timeout.
    if (!first && buffer_.size() == 0 && !Pending()) {
      if (WaitReadable(idle_timeout)) return;
    }

    const auto started = Clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
    // Beast checks a declared Content-Length against the body limit while parsing the head; an
    // unlimited bound here keeps that from failing before the route's limit is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (auto ec = Run(header_timeout, [&](auto done) { http::async_read_header(stream_, buffer_, parser, done); })) {
      // Only a too-large or malformed head gets an answer; a time-out or a closed connection ends
      // it silently.
      if (ec == http::error::header_limit) {
        Refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      } else if (ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version ||
                 ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending) {
        Refuse(http::status::bad_request, "400 Bad Request");
      }
      return;
    }
    // From here a shutdown no longer closes the connection at once; the request is answered first.
    if (!SetIdle(false)) return;
    write_deadline = opt.write_timeout.count() > 0 ? Clock::now() + opt.write_timeout : Clock::time_point::max();

    const auto& header = parser.get();
    Request req;
    req.method = std::string(header.method_string());
    req.target = std::string(header.target());
    const std::size_t q = req.target.find('?');
    // The target is split at its first raw '?' before decoding, so "%3F" becomes a '?' inside the
    // path rather than starting the query.
    req.path = DecodePath(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // A target such as "?x" leaves an empty path, which is treated as "/".
    if (req.path.empty()) req.path = "/";
    for (const auto& field : header) req.headers.Add(field.name_string(), field.value());
    boost::system::error_code ignored;
    const auto peer = Lowest(stream_).socket().remote_endpoint(ignored);
    auto peer_address = peer.address();
    // A peer on an IPv6 socket with a v4-mapped address is reported in plain IPv4 form.
    if (peer_address.is_v6() && peer_address.to_v6().is_v4_mapped()) {
      peer_address = asio::ip::make_address_v4(asio::ip::v4_mapped, peer_address.to_v6());
    }
    req.peer_address = peer_address.to_string();
    req.peer_port = peer.port();
    req.tls = !std::is_same_v<Stream, beast::tcp_stream>;
    req.stop = control_->stop.get_token();

    if (opt.admit) {
      // A refusal never keeps the connection open, and for HEAD it carries only the head.
      Writer<Stream> refusal(*this, req.method == "HEAD", false);
      if (!opt.admit(req, refusal)) {
        refusal.SetWriteTimeout(std::chrono::seconds(5));
        refusal.Finish();
        return;
      }
    }

    // The body, bounded by the route's limit and by the read time-out.
    const std::size_t limit = opt.body_limit ? opt.body_limit(req.method, req.path) : kDefaultBodyLimit;
    bool keep_alive = header.keep_alive();
    const auto length = parser.content_length();
    // A declared length over the limit is refused without reading the body; the unread bytes would
    // corrupt the next request, so the connection closes afterwards.
    if (length && *length > limit) {
      req.body_too_large = true;
      keep_alive = false;
    } else if (!parser.is_done()) {
      // "100 Continue" is sent only when the body will actually be read.
      if (EqualFold(req.headers.Get("Expect"), "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        if (!SendHeader(cont)) return;
      }
      parser.body_limit(limit);
      // The body deadline counts from the start of the header read, so header and body share one
      // read_timeout.
      const auto body_deadline = opt.read_timeout.count() > 0 ? started + opt.read_timeout : Clock::time_point::max();
      auto ec = RunUntil(body_deadline, [&](auto done) { http::async_read(stream_, buffer_, parser, done); });
      if (ec == http::error::body_limit) {
        req.body_too_large = true;
        keep_alive = false;
      } else if (ec) {
        return;
      }
    }
    req.body = std::move(parser.get().body());
    // After a body_limit error the parser may hold part of the body; it is cut to exactly the
    // limit.
    if (req.body.size() > limit) req.body.resize(limit);

    Writer<Stream> writer(*this, req.method == "HEAD", keep_alive);
    server_.handler(req, writer);
    // Closes when the answer could not be sent or keep-alive is off; plain TCP first shuts down
    // its sending side so the client sees the end of the answer.
    if (!writer.Finish() || !writer.KeepAlive()) {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
      return;
    }
  }
}

}  // namespace dv::net::serving
