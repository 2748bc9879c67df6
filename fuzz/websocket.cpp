// What the Codex app-server sends after the handshake: WebSocket frames, read
// message by message until the link fails.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "codexusage/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Inputs larger than the socket buffer are cut: the reader sees the stream end.
  std::size_t written = 0;
  while (written < size && written < (64u << 10)) {
    const ssize_t n = ::send(fds[1], data + written, std::min<std::size_t>(size - written, 4096), MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto stream = dv::platform::Stream::Adopt(fds[0]);
  // Answers to pings go unread: a full socket gives up at this deadline.
  stream.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  auto link = dv::codexusage::Link::Opened(std::move(stream));
  for (int i = 0; i < 64; ++i) {
    if (!link.ReadMessage()) break;
  }
  ::close(fds[1]);
  return 0;
}
