/*
 * A client for the Codex app-server control socket. It dials a Unix socket under the Codex home,
 * performs the WebSocket opening handshake, and then exchanges JSON requests and responses as text
 * frames. The handshake reader and the frame reader share one read buffer (buffer_, start_, end_),
 * so bytes that arrive right after the handshake are kept for the first frame. Send writes an
 * object with id, method and params. Receive reads messages until one carries the same integer id
 * and returns its result as compact JSON, or fails with the peer's error message.
 */
#include "codexusage/link.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "adapter/adapter.h"
#include "core/random.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "net/http.h"

namespace dv::codexusage {
namespace {

// The protocol's fixed GUID, appended to the key to derive the expected Sec-WebSocket-Accept.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// These two limits bound the memory and the number of reads a handshake can take.
constexpr std::size_t kMaxHandshakeLine = 8192;
constexpr int kMaxHandshakeLines = 100;

}  // namespace

Result<std::filesystem::path> SocketPath() {
  auto home = adapter::CodexHome();
  if (!home) return Fail(home.error());
  return *home / "app-server-control" / "app-server-control.sock";
}

Result<Link> Link::Dial(Deadline deadline, std::stop_token stop) {
  auto path = SocketPath();
  if (!path) return Fail(path.error());
  auto stream = platform::Stream::DialUnix(*path, deadline);
  if (!stream) return Fail(stream.error());
  // The stop token is attached before Open, so it is already in place during the handshake.
  stream->SetStopToken(std::move(stop));
  return Open(std::move(*stream), deadline);
}

Result<Link> Link::Open(platform::Stream stream, Deadline deadline) {
  // Set before the first handshake write, so the deadline covers the whole exchange.
  stream.SetDeadline(deadline);
  Link link(std::move(stream));
  std::array<std::uint8_t, 16> nonce;
  core::SecureRandomBytes(nonce);
  // Sixteen random bytes encode to a 24-character Base64 key.
  const std::string key = core::Base64Encode(nonce);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto r = link.stream_.Write(core::AsBytes(request)); !r) return Fail(r.error());

  // The status line, then headers up to the empty line.
  auto status_line = link.readLine();
  if (!status_line) return Fail(status_line.error());
  // For "HTTP/1.1 101 Switching Protocols", index 8 is the space after the version. The code
  // starts at index 9, and at least 12 characters are needed to hold three digits.
  if (!status_line->starts_with("HTTP/1.") || status_line->size() < 12 || (*status_line)[8] != ' ') {
    return Failf("malformed HTTP response {}", core::Quote(*status_line));
  }
  const std::string status_text = status_line->substr(9);
  net::Headers headers;
  for (int i = 0;; ++i) {
    // At most 101 lines are read here, the terminating empty line included.
    if (i > kMaxHandshakeLines) return Fail("malformed HTTP response: too many header lines");
    auto line = link.readLine();
    if (!line) return Fail(line.error());
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string::npos) return Failf("malformed MIME header line: {}", *line);
    // Only spaces and tabs around the value are trimmed; the header name is stored as sent.
    std::string_view value = std::string_view(*line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.Add(line->substr(0, colon), value);
  }
  // The expected accept value is the Base64 of SHA-1 over the key followed by the GUID.
  const auto digest = crypto::SHA1(core::AsBytes(key + std::string(kAcceptGUID)));
  const std::string expected = core::Base64Encode(digest);
  // The code must be exactly 101: "101" alone or "101 ..." passes, while "1010" fails. The accept
  // header must also match.
  if (!status_text.starts_with("101") || (status_text.size() > 3 && status_text[3] != ' ') ||
      headers.Get("Sec-WebSocket-Accept") != expected) {
    return Failf("Codex app-server WebSocket upgrade failed: {}", status_text);
  }
  return link;
}

// Refills the buffer only when it is empty and copies what is there. A short stream read just
// loops until `out` is full.
Result<void> Link::readExact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      auto n = stream_.Read(buffer_);
      if (!n) return Fail(n.error());
      start_ = 0;
      end_ = *n;
    }
    const std::size_t take = std::min(out.size() - done, end_ - start_);
    std::memcpy(out.data() + done, buffer_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return {};
}

// Reads one byte at a time through the shared buffer, so nothing past the '\n' is consumed and it
// stays for the frames. A bare '\n' also ends a line. The length check counts a trailing '\r'.
Result<std::string> Link::readLine() {
  std::string line;
  std::uint8_t c = 0;
  while (true) {
    DV_TRY(readExact(std::span<std::uint8_t>(&c, 1)));
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxHandshakeLine) return Fail("malformed HTTP response: line too long");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Sends the payload as one final frame (FIN set). As a client frame it is always masked with fresh
// random bytes.
Result<void> Link::WriteFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, 4> mask;
  core::SecureRandomBytes(mask);
  std::vector<std::uint8_t> frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // Example: a 300-byte text frame starts 0x81, 0xFE, 0x01, 0x2C. 0xFE is the mask bit plus 126,
  // and 0xFF is the mask bit plus 127, followed by eight length bytes. The reserve of 14 covers
  // the largest header: 2 + 8 + 4.
  if (n <= 125) {
    frame.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(0xFE);
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
  } else {
    frame.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  frame.insert(frame.end(), mask.begin(), mask.end());
  // Payload byte i is XORed with mask byte i mod 4.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
  return stream_.Write(frame);
}

Result<void> Link::WriteJSON(const core::OrderedJson& value) {
  return WriteFrame(kOpText, core::AsBytes(core::DumpCompact(value)));
}

// Joins text (1) and continuation (0) frames until a final one. Pings and closes between fragments
// are handled without disturbing the partial message.
Result<std::string> Link::ReadMessage() {
  std::string message;
  while (true) {
    std::array<std::uint8_t, 2> head;
    DV_TRY(readExact(head));
    if (head[1] & 0x80) return Fail("masked server WebSocket frame");
    const bool fin = head[0] & 0x80;
    const std::uint8_t opcode = head[0] & 0x0F;
    // No extension is negotiated, so no reserved bit may be set; control frames
    // (opcodes 8 and up) are short and never fragmented.
    if (head[0] & 0x70) return Fail("WebSocket protocol error: reserved bits set");
    if (opcode >= 8 && !fin) return Fail("WebSocket protocol error: fragmented control frame");
    if (opcode >= 8 && (head[1] & 0x7F) > 125) return Fail("WebSocket protocol error: control frame too long");
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      std::array<std::uint8_t, 2> ext;
      DV_TRY(readExact(ext));
      length = static_cast<std::uint64_t>(ext[0]) << 8 | ext[1];
    } else if (length == 127) {
      std::array<std::uint8_t, 8> ext;
      DV_TRY(readExact(ext));
      length = 0;
      for (auto b : ext) length = length << 8 | b;
    }
    // Checked before anything is allocated for the payload.
    if (length > kMaxMessage) return Fail("Codex app-server message too large");
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
    DV_TRY(readExact(payload));

    switch (opcode) {
      case 0:
      case 1:
        if (message.size() + payload.size() > kMaxMessage) return Fail("Codex app-server message too large");
        message.append(payload.begin(), payload.end());
        if (fin) return message;
        break;
      case 8:
        // The closing handshake: answer with the peer's status code (its first two
        // bytes, when it gave one), then end. A failed answer changes nothing.
        if (payload.size() == 1) return Fail("WebSocket protocol error: invalid close frame");
        // Only the status code is echoed; any reason text is dropped.
        if (payload.size() > 2) payload.resize(2);
        (void)WriteFrame(kOpClose, payload);
        // A close from the peer is reported as the end of the stream.
        return Fail(platform::kEndOfStream);
      // A ping is answered with a pong carrying the same payload; a failed answer ends the read.
      case 9: DV_TRY(WriteFrame(kOpPong, payload)); break;
      default: break;  // binary, pong and reserved frames are skipped
    }
  }
}

Result<void> Send(Link& link,
                  std::int64_t id,
                  std::string_view method,
                  const std::optional<core::OrderedJson>& params) {
  core::OrderedJson request = core::OrderedJson::object();
  request["id"] = id;
  request["method"] = method;
  // "params" is always present: an empty object when none is given.
  request["params"] = params ? *params : core::OrderedJson::object();
  return link.WriteJSON(request);
}

Result<std::string> Receive(Link& link, std::int64_t id) {
  while (true) {
    auto message = link.ReadMessage();
    if (!message) return Fail(message.error());
    auto doc = core::ParseJSON(*message);
    if (!doc) return Fail(doc.error());
    if (!doc->is_object()) return Fail("json: cannot read a non-object response");
    const auto found = doc->find("id");
    // A message without an id, or with a null id, is skipped.
    if (found == doc->end() || found->is_null()) continue;  // a notification or a server request
    if (!found->is_number_integer()) return Fail("json: response id is not an integer");
    // Responses to other ids are dropped, not kept for a later call.
    if (found->get<std::int64_t>() != id) continue;
    if (const auto error = doc->find("error"); error != doc->end() && !error->is_null()) {
      std::string text;
      if (error->is_object()) (void)core::ReadText(*error, "message", text);
      // A non-object error, or one without a message, still fails, with the text "Codex
      // app-server: ".
      return Failf("Codex app-server: {}", text);
    }
    const auto result = doc->find("result");
    // A "result" that is null is present, so the call returns "null".
    if (result == doc->end()) return Fail("empty Codex app-server response");
    return core::DumpCompact(*result);
  }
}

}  // namespace dv::codexusage
