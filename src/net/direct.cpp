// The event-loop-free exchange of the short-lived commands (see DoDirect).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/core.h>

#include "core/text.h"
#include "net/address.h"
#include "net/client.h"
#include "net/request_text.h"
#include "platform/socket.h"

namespace dv::net {
namespace {

using Clock = std::chrono::steady_clock;

// The longest status line read before the answer counts as malformed.
constexpr std::size_t kMaxStatusLine = 4096;

// "HTTP/1.1 202 Accepted" -> 202.
Result<int> ParseStatusLine(std::string_view line) {
  // Three checks come first: the line must begin with "HTTP/1.", it must be at least 12 bytes long
  // so that indexes 9 to 11 exist, and index 8 must be a space. For "HTTP/1.1 202 Accepted", byte
  // 8 is the space and the three bytes after it are "202".
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return Failf("malformed HTTP response {}", core::Quote(line));
  }
  int status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return Failf("malformed HTTP status code {}", core::Quote(line.substr(9, 3)));
    // The three digits build the code one at a time: "202" gives 2, then 20, then 202.
    status = status * 10 + (c - '0');
  }
  // A line of exactly 12 bytes, such as "HTTP/1.1 204", passes without a reason phrase. A longer
  // line needs a space after the code, so "HTTP/1.1 2020" fails.
  if (line.size() > 12 && line[12] != ' ') return Failf("malformed HTTP status code {}", core::Quote(line.substr(9)));
  return status;
}

}  // namespace

// The request is built as one HTTP/1.1 text, written in a single write, and the answer is read
// only up to its first CRLF. The status code is returned; the answer's headers and body are never
// read.
Result<int> DoDirect(const ClientRequest& request, const ClientOptions& options) {
  const std::string what = RequestWhat(request);
  auto url = ParseURL(request.url);
  if (!url) return Fail(url.error().Wrap(what));
  if (url->scheme != "http") return Failf("{}: unsupported protocol scheme \"{}\"", what, url->scheme);
  // An empty path is sent as "/", and any query follows it after a "?".
  std::string path = url->path.empty() ? "/" : url->path;
  if (!url->query.empty()) path += "?" + url->query;
  // The target goes on the request line as it is: no blank or control byte.
  if (std::any_of(
          path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return Failf("{}: invalid URL path", what);
  }

  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: deskvigil\r\n",
                                 request.method,
                                 path,
                                 HostHeader(url->host, url->port));
  for (const auto& [name, value] : request.headers.All()) {
    // A value from elsewhere must not add lines to the request.
    if (BreaksLine(name) || BreaksLine(value)) return Failf("{}: invalid header field value for \"{}\"", what, name);
    text += fmt::format("{}: {}\r\n", name, value);
  }
  // A POST or PUT always carries Content-Length, even "Content-Length: 0" for an empty body. Other
  // methods carry it only when a body exists.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    text += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  text += "Connection: close\r\n\r\n";
  text += request.body;

  // One deadline covers the whole exchange. A positive connect_timeout can only shorten the dial:
  // with a timeout of 10s and a connect_timeout of 3s, the dial must finish by 3s.
  const auto deadline = Clock::now() + options.timeout;
  auto dial_deadline = deadline;
  if (options.connect_timeout > core::Duration::zero()) {
    dial_deadline = std::min(deadline, Clock::now() + options.connect_timeout);
  }
  // Without unix_socket the connection goes to the URL's host, on port 80 when none is given. With
  // unix_socket, the URL's host and port appear only in the Host header.
  auto stream = options.unix_socket.empty()
                    ? platform::Stream::DialTCP(url->host, url->port.empty() ? "80" : url->port, dial_deadline)
                    : platform::Stream::DialUnix(options.unix_socket, dial_deadline);
  if (!stream) return Fail(stream.error().Wrap(what));
  stream->SetDeadline(deadline);
  stream->SetStopToken(options.stop);

  // Timeout, cancel and end-of-stream errors from the platform become this request's own messages.
  // Any other error is wrapped with the request's prefix.
  auto exchange_error = [&](const dv::Error& e) {
    if (e.Is(platform::kTimeout)) return Failf("{}: context deadline exceeded", what);
    if (e.Is(platform::kCanceled)) return Fail(dv::Error(kRequestCanceled).Wrap(what));
    if (e.Is(platform::kEndOfStream)) return Failf("{}: unexpected EOF", what);
    return Fail(e.Wrap(what));
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto r = stream->Write(std::span(bytes, text.size())); !r) return exchange_error(r.error());

  std::string answer;
  std::uint8_t chunk[1024];
  while (true) {
    // The buffer is searched before each read, so a CRLF that arrived with earlier bytes ends the
    // loop without waiting for more data.
    if (const auto end = answer.find("\r\n"); end != std::string::npos) {
      auto status = ParseStatusLine(std::string_view(answer).substr(0, end));
      if (!status) return Fail(status.error().Wrap(what));
      return status;
    }
    // The size is checked before each read, so the buffer can reach kMaxStatusLine plus one chunk
    // before the check fails.
    if (answer.size() > kMaxStatusLine) return Failf("{}: malformed HTTP response", what);
    auto n = stream->Read(chunk);
    if (!n) return exchange_error(n.error());
    answer.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

}  // namespace dv::net
