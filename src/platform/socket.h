// A connected stream socket (Unix-domain or TCP) with deadlines, for peers that
// speak their own protocol over it and for one-shot exchanges that need no
// event loop. Every read and write waits at most until the deadline in force
// for it and then fails with kTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>

#include "core/error.h"

namespace dv::platform {

inline constexpr ErrorCode kTimeout{"i/o timeout"};
// The peer closed its end.
inline constexpr ErrorCode kEndOfStream{"EOF"};
// The stop token given to the stream was triggered.
inline constexpr ErrorCode kCanceled{"operation canceled"};

// Turns on keep-alive probes on a connected TCP socket: the first after `idle`
// of silence, then one every `idle`. Best effort: a refusal changes nothing.
void SetTCPKeepAlive(int fd, std::chrono::seconds idle);

class Stream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  // Connects to the socket at `path` before `deadline`. Errors read
  // "dial unix PATH: connect: REASON".
  static Result<Stream> DialUnix(const std::filesystem::path& path, Deadline deadline);
  // Connects to `host` (an IP address, or a name to look up; no brackets) and
  // `port` before `deadline`, trying each address of a name in turn. Errors
  // read "dial tcp HOST:PORT: connect: REASON", "dial tcp HOST:PORT: i/o
  // timeout" or "dial tcp: lookup HOST: no such host".
  static Result<Stream> DialTCP(std::string_view host, std::string_view port, Deadline deadline);

  // Takes over a connected stream socket (one end of a socket pair, say) and
  // makes it non-blocking, as every wait here expects.
  static Stream Adopt(int fd);

  Stream() = default;
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  // Reads at least one byte; kEndOfStream when the peer has closed.
  Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Writes everything or fails.
  Result<void> Write(std::span<const std::uint8_t> data);

  void SetDeadline(Deadline d) { read_deadline_ = write_deadline_ = d; }
  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  // Waits also end, with kCanceled, soon after `stop` is triggered.
  void SetStopToken(std::stop_token stop) { stop_ = std::move(stop); }
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  explicit Stream(int fd) : fd_(fd) {}
  Result<void> Wait(short events, Deadline deadline) const;
  // Waits for a non-blocking connect to finish; the socket's own error after.
  Result<void> finishConnect(Deadline deadline) const;

  int fd_ = -1;
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
  std::stop_token stop_;
};

}  // namespace dv::platform
