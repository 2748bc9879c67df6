// A connected Unix-domain stream socket with deadlines, for peers that speak
// their own protocol over it. Every read and write waits at most until the
// deadline in force for it and then fails with kTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>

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

class UnixStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  // Connects to the socket at `path` before `deadline`. Errors read
  // "dial unix PATH: connect: REASON".
  static Result<UnixStream> Dial(const std::filesystem::path& path, Deadline deadline);

  // Takes over a connected stream socket (one end of a socket pair, say) and
  // makes it non-blocking, as every wait here expects.
  static UnixStream Adopt(int fd);

  UnixStream() = default;
  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  ~UnixStream();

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
  explicit UnixStream(int fd) : fd_(fd) {}
  Result<void> Wait(short events, Deadline deadline) const;

  int fd_ = -1;
  Deadline read_deadline_ = kNoDeadline;
  Deadline write_deadline_ = kNoDeadline;
  std::stop_token stop_;
};

}  // namespace dv::platform
