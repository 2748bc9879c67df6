// lrzsz's `rx` as the receiver of an XMODEM-1K transfer, on pipes behind a
// relay to a pseudo-terminal that the sender opens as its serial port. On a
// pty of its own, rx flushes its input after every ACK (losing a fast sender's
// packets) and its output at exit (losing its last ACK); on pipes it does not.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dv::testing {

bool HaveRx() { return ::access("/usr/bin/rx", X_OK) == 0; }

// rx in `dir`, receiving into "image.bin", its standard input and output
// relayed to the master side of a pty; our port opens the slave side.
class Receiver {
 public:
  Receiver(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    // The relay may still write to rx's input after rx has exited.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0 && ::pipe2(in, O_CLOEXEC) == 0 &&
          ::pipe2(out, O_CLOEXEC) == 0;
    if (!ok_) return;
    slave_path_ = ::ttyname(slave_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> args{"rx", "-c", "-b", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("image.bin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok_ = ::posix_spawn(&pid_, "/usr/bin/rx", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_rx_ = in[1];
    from_rx_ = out[0];
    relay_ = std::thread([this] { relay(); });
  }
  ~Receiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    done_ = true;
    if (relay_.joinable()) relay_.join();
    for (int fd : {master_, slave_, to_rx_, from_rx_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Whether the pty, the pipes and rx all came up.
  bool ok() const { return ok_; }
  const std::string& port() const { return slave_path_; }
  void Terminate() { ::kill(pid_, SIGTERM); }
  // rx's exit status (once it has exited; at most 10 s).
  int Wait() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  void relay() {
    char buf[8192];
    while (!done_) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {from_rx_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) WriteAll(to_rx_, buf, static_cast<std::size_t>(n));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(from_rx_, buf, sizeof buf);
        if (n > 0) WriteAll(master_, buf, static_cast<std::size_t>(n));
      }
      if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static void WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w <= 0) return;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int master_ = -1, slave_ = -1, to_rx_ = -1, from_rx_ = -1;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::string slave_path_;
  std::atomic<bool> done_ = false;
  std::thread relay_;
};

}  // namespace dv::testing
