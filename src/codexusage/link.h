// The link to the Codex app-server: a small WebSocket client (RFC 6455) over the
// app-server's Unix-domain control socket. Only what the app-server needs is
// spoken: one opening handshake, masked final text frames out, text messages in
// (fragments assembled, pings answered, binary frames skipped), and JSON requests
// with caller-chosen ids. Messages are bounded at 2 MiB before anything is
// allocated for them. A link belongs to one worker; it never logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/socket.h"

namespace dv::codexusage {

inline constexpr std::size_t kMaxMessage = 2 * 1024 * 1024;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPong = 10;

// adapter::CodexHome() joined with "app-server-control" and
// "app-server-control.sock".
Result<std::filesystem::path> SocketPath();

class Link {
 public:
  using Deadline = platform::Stream::Deadline;

  // Connects to the app-server's socket and opens the WebSocket; `deadline`
  // bounds both and stays on the socket until a caller changes it.
  // `stop` ends every wait on the link early.
  static Result<Link> Dial(Deadline deadline, std::stop_token stop = {});
  // The opening handshake over an already connected stream.
  static Result<Link> Open(platform::Stream stream, Deadline deadline);
  // A stream whose handshake is already done (tests and fuzzing of the frames).
  static Link Opened(platform::Stream stream) { return Link(std::move(stream)); }

  Result<void> WriteJSON(const core::OrderedJson& value);
  Result<void> WriteFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  // The payload of the next complete text message. Pings are answered on the
  // way; a close frame is answered with one and ends the link (platform's end
  // of stream); a frame with reserved bits, a control frame that is fragmented
  // or longer than 125 bytes, or a close frame of one byte is a protocol error.
  Result<std::string> ReadMessage();

  platform::Stream& socket() { return stream_; }
  void Close() { stream_.Close(); }

 private:
  explicit Link(platform::Stream stream) : stream_(std::move(stream)) {}
  Result<void> readExact(std::span<std::uint8_t> out);
  Result<std::string> readLine();

  platform::Stream stream_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(4096);
  std::size_t start_ = 0, end_ = 0;
};

// One request: {"id": id, "method": method, "params": params or {}}.
Result<void> Send(Link& link,
                  std::int64_t id,
                  std::string_view method,
                  const std::optional<core::OrderedJson>& params = std::nullopt);
// Waits for the response to request `id` and returns its raw "result" text;
// notifications and other responses are discarded.
Result<std::string> Receive(Link& link, std::int64_t id);

}  // namespace dv::codexusage
