#include "platform/serial.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "platform/posix/poll_wait.h"
#include "platform/posix/reason.h"

namespace dv::platform {
namespace {

using Clock = std::chrono::steady_clock;

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~PosixSerialPort() override { (void)Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) override {
    std::lock_guard lock(io_mu_);
    if (closing_) return Fail(kPortClosed);
    if (next_ == end_) {
      DV_TRY(fill(wait));
      if (next_ == end_) return 0;
    }
    const std::size_t n = std::min(out.size(), end_ - next_);
    std::memcpy(out.data(), buffer_.data() + next_, n);
    next_ += n;
    return n;
  }

  Result<void> Write(std::span<const std::uint8_t> data, Deadline deadline) override {
    std::lock_guard lock(io_mu_);
    while (!data.empty()) {
      if (closing_) return Fail(kPortClosed);
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Fail(Reason(errno));
      // The device does not take more now: wait for room, or for the deadline.
      if (Clock::now() >= deadline) return Fail("i/o timeout");
      DV_TRY(wait(POLLOUT, PollMillis(deadline)));
    }
    return {};
  }

  Result<void> Discard() override {
    std::lock_guard lock(io_mu_);
    if (closing_) return Fail(kPortClosed);
    next_ = end_ = 0;
    // Output still queued goes too: after a failed exchange, the rest of its
    // command must not reach the device as the start of the next one.
    if (::tcflush(fd_, TCIOFLUSH) != 0) return Fail(Reason(errno));
    return {};
  }

  Result<void> Close() override {
    std::call_once(closed_, [this] {
      closing_ = true;
      // Wakes a Read or Write waiting in poll, so that the lock comes free.
      const std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      std::lock_guard lock(io_mu_);
      // Output still queued for a device that stopped reading would hold up
      // close; a hung-up port fails the flush and is closed all the same.
      (void)::tcflush(fd_, TCIOFLUSH);
      if (::close(fd_) != 0) close_result_ = Fail(Reason(errno));
      ::close(wake_);
    });
    return close_result_;
  }

 private:
  // Waits for `events` on the port, the close signal or `millis`; a port that
  // hung up is an error.
  Result<bool> wait(short events, int millis) {
    std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{wake_, POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds.data(), fds.size(), millis);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Reason(errno));
      if (closing_ || fds[1].revents != 0) return Fail(kPortClosed);
      if (n == 0) return false;
      if ((fds[0].revents & events) != 0) return true;
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Fail("device hung up");
      return false;
    }
  }

  Result<void> fill(std::chrono::milliseconds wait_for) {
    auto ready = wait(POLLIN, static_cast<int>(wait_for.count()));
    if (!ready) return Fail(ready.error());
    if (!*ready) return {};
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n > 0) {
        next_ = 0;
        end_ = static_cast<std::size_t>(n);
        return {};
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return {};
      // Ready but nothing to read: a hung-up terminal (it would say so at once
      // forever), or an error such as EIO after an unplug.
      if (n == 0) return Fail("device hung up");
      return Fail(Reason(errno));
    }
  }

  const int fd_;
  const int wake_;
  std::mutex io_mu_;  // held while the descriptor is in use
  std::atomic<bool> closing_ = false;
  std::once_flag closed_;
  Result<void> close_result_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path) {
  // Refused before it is opened: a pipe would block the open, and a disk or
  // any other file must never receive a command.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("open {}: {}", path, Reason(errno));
  if (!S_ISCHR(st.st_mode)) return Failf("open {}: not a serial port", path);
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) return Fail(Error(kPermissionDenied, fmt::format("open {}: {}", path, Reason(errno))));
  if (fd < 0) return Failf("open {}: {}", path, Reason(errno));
  auto fail = [&](std::string_view step, int err) -> Result<std::unique_ptr<SerialPort>> {
    ::close(fd);
    return Failf("{} {}: {}", step, path, Reason(err));
  };
  if (!::isatty(fd)) return fail("open", ENOTTY);
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("lock", errno);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("configure", errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return fail("configure", errno);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("configure", errno);

  // Some devices reset while DTR or RTS is asserted. A pseudo-terminal has no
  // modem lines (ENOTTY or EINVAL), which is fine.
  const int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) return fail("configure", errno);

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("open", errno);
  return std::unique_ptr<SerialPort>(std::make_unique<PosixSerialPort>(fd, wake));
}

Result<std::vector<std::string>> ListSerialPorts() {
  std::vector<std::string> out;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    char* message = sp_last_error_message();
    Error error(fmt::format("list serial ports: {}", message != nullptr ? message : "unknown error"));
    sp_free_error_message(message);
    return Fail(std::move(error));
  }
  for (sp_port** p = ports; *p != nullptr; ++p) {
    if (const char* name = sp_get_port_name(*p)) out.emplace_back(name);
  }
  sp_free_port_list(ports);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace dv::platform
