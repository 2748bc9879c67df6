/*
 * Wraps a non-blocking socket descriptor: dialing a Unix or TCP peer under a deadline, then
 * reading and writing. Each call that meets EAGAIN polls through Wait, bounded by the read or
 * write deadline and the stop token, and then retries. Moving a Stream passes ownership of the
 * descriptor, and Close may be called more than once.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "platform/posix/poll_wait.h"
#include "platform/posix/reason.h"

namespace dv::platform {
// Sets O_NONBLOCK so that Read and Write take their EAGAIN-then-Wait path; if F_GETFL fails, the
// flags are left as they are.
Stream Stream::Adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return Stream(fd);
}

// A non-blocking connect has finished once the socket is writable, and SO_ERROR then gives its
// outcome, where 0 means connected.
Result<void> Stream::finishConnect(Deadline deadline) const {
  DV_TRY(Wait(POLLOUT, deadline));
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Failf("connect: {}", Reason(err));
  return {};
}

Result<Stream> Stream::DialUnix(const std::filesystem::path& path, Deadline deadline) {
  const std::string where = fmt::format("dial unix {}", path.string());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A path of sizeof sun_path bytes or more leaves no room for the terminating NUL copied below.
  if (text.size() >= sizeof addr.sun_path) return Failf("{}: connect: invalid argument", where);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("{}: socket: {}", where, Reason(errno));
  Stream stream(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Either errno means the connection is not finished, so finishConnect waits for it.
    if (errno != EINPROGRESS && errno != EAGAIN) return Failf("{}: connect: {}", where, Reason(errno));
    if (auto r = stream.finishConnect(deadline); !r) {
      return Failf("{}: {}", where, r.error().Is(kTimeout) ? "connect: i/o timeout" : r.error().message());
    }
  }
  return stream;
}

Result<Stream> Stream::DialTCP(std::string_view host, std::string_view port, Deadline deadline) {
  // A colon marks an IPv6 literal, which is bracketed in messages, as in "dial tcp [::1]:80".
  const bool v6 = host.find(':') != std::string_view::npos;
  const std::string where = fmt::format("dial tcp {}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
  const std::string name(host), service(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // An address is taken as it is, without consulting the resolver.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  // The numeric-only lookup gives EAI_NONAME for a host name, which is then looked up through the
  // resolver.
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  }
  if (rc != 0 || found == nullptr) return Failf("dial tcp: lookup {}: no such host", host);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  std::string last = "connect: no address";
  // Each address is tried in turn, and `last` keeps the latest failure for the final message.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = fmt::format("socket: {}", Reason(errno));
      continue;
    }
    Stream stream(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return stream;
    if (errno != EINPROGRESS) {
      last = fmt::format("connect: {}", Reason(errno));
      continue;
    }
    auto r = stream.finishConnect(deadline);
    if (r) return stream;
    // The deadline is shared by every address, so after a timeout later addresses would have no
    // time left.
    if (r.error().Is(kTimeout)) return Failf("{}: i/o timeout", where);
    last = r.error().message();
  }
  return Failf("{}: {}", where, last);
}

// Delegates to move assignment, which leaves `other` holding -1 so that only one object closes the
// descriptor.
Stream::Stream(Stream&& other) noexcept { *this = std::move(other); }

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    read_deadline_ = other.read_deadline_;
    write_deadline_ = other.write_deadline_;
    stop_ = other.stop_;
  }
  return *this;
}

Stream::~Stream() { Close(); }

void Stream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> Stream::Wait(short events, Deadline deadline) const {
  // In slices, so that a stop request ends the wait promptly.
  constexpr int kSlice = 100;
  while (true) {
    if (stop_.stop_requested()) return Fail(kCanceled);
    int wait = PollMillis(deadline);
    // Example: with 350 ms left and a stop token, polls run 100, 100 and 100 ms, each followed by
    // a stop check; the last ~50 ms are not sliced, so a quiet poll there returns kTimeout.
    const bool sliced = stop_.stop_possible() && (wait < 0 || wait > kSlice);
    if (sliced) wait = kSlice;
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, wait);
    // POLLERR or POLLHUP also count here; the recv or send that follows reports them.
    if (n > 0) return {};
    if (n == 0 && !sliced) return Fail(kTimeout);
    if (n < 0 && errno != EINTR) return Fail(Reason(errno));
  }
}

Result<std::size_t> Stream::Read(std::span<std::uint8_t> out) {
  if (fd_ < 0) return Fail("use of closed network connection");
  while (true) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returning 0 is the peer's orderly shutdown.
    if (n == 0) return Fail(kEndOfStream);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("read: {}", Reason(errno));
    DV_TRY(Wait(POLLIN, read_deadline_));
  }
}

Result<void> Stream::Write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return Fail("use of closed network connection");
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail("short write");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("write: {}", Reason(errno));
    DV_TRY(Wait(POLLOUT, write_deadline_));
  }
  return {};
}

// The same value serves as idle time and probe interval, and setsockopt failures are ignored.
void SetTCPKeepAlive(int fd, std::chrono::seconds idle) {
  const int on = 1;
  const int seconds = static_cast<int>(idle.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

}  // namespace dv::platform
