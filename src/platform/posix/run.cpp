#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "platform/posix/reason.h"

extern char** environ;

namespace dv::platform {
namespace {

// Closes its descriptor when it goes out of scope.
struct OwnedFD {
  int fd = -1;
  ~OwnedFD() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What a fresh program must not inherit from a daemon: the signals its threads
// block and the dispositions it changed.
Result<void> PrepareAttributes(posix_spawnattr_t& attr) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc != 0) return Failf("spawn attributes: {}", Reason(rc));
  return {};
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Result<pid_t> result = Failf("start {}: {}", argv[0], Reason(rc));
  if (rc == 0) {
    if (auto prepared = PrepareAttributes(attr); !prepared) {
      result = Fail(std::move(prepared).error());
    } else {
      pid_t pid = -1;
      rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
      result = rc == 0 ? Result<pid_t>(pid) : Failf("start {}: {}", argv[0], Reason(rc));
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// A descriptor that becomes readable when the process exits; -1 where the
// kernel has none. Called directly: glibc 2.36 declares its wrapper without C
// linkage for C++.
int OpenProcessFD(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PollRetry(pollfd* fds, nfds_t n, int timeout_ms) {
  int rc;
  do {
    rc = ::poll(fds, n, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<std::string> RunProgram(const std::vector<std::string>& argv, std::stop_token stop, std::size_t max_output) {
  if (argv.empty() || argv[0].empty()) return Fail("start: no program");
  if (stop.stop_requested()) return Fail(kProgramStopped);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", Reason(errno));
  OwnedFD out{fds[0]};
  OwnedFD out_write{fds[1]};
  OwnedFD wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return Failf("eventfd: {}", Reason(errno));
  auto spawned = Spawn(argv, out_write.fd);
  if (!spawned) return Fail(std::move(spawned).error());
  const pid_t pid = *spawned;
  out_write.Close();  // the program holds the only writing end now

  std::optional<Error> failure;
  {
    // Declared after the descriptor it writes to, so it is gone before that closes.
    std::stop_callback on_stop(stop, [fd = wake.fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    });
    std::string output;
    char buffer[65536];
    bool open = true;
    while (open) {
      pollfd p[2] = {{out.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      if (PollRetry(p, 2, -1) < 0) {
        failure = Error(fmt::format("poll: {}", Reason(errno)));
        break;
      }
      if (p[1].revents != 0) {
        failure = Error(kProgramStopped);
        break;
      }
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(out.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        failure = Error(fmt::format("read output: {}", Reason(errno)));
        break;
      }
      if (n == 0) {
        open = false;
      } else if (output.size() + static_cast<std::size_t>(n) > max_output) {
        failure = Error(fmt::format("output exceeds {} bytes", max_output));
        break;
      } else {
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
    out.Close();

    // A program may close its output and go on running: the wait for its end
    // still answers the stop token.
    // Without a process descriptor (an old kernel) the wait looks again every 20 ms.
    OwnedFD exited{failure ? -1 : OpenProcessFD(pid)};
    int status = 0;
    for (;;) {
      if (failure) ::kill(-pid, SIGKILL);  // before the reap, while the group's id cannot be reused
      const pid_t done = ::waitpid(pid, &status, failure ? 0 : WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return Failf("wait: {}", Reason(errno));
      if (done == 0) {
        pollfd p[2] = {{wake.fd, POLLIN, 0}, {exited.fd, POLLIN, 0}};
        if (PollRetry(p, exited.fd >= 0 ? 2 : 1, exited.fd >= 0 ? -1 : 20) > 0 && p[0].revents != 0) {
          failure = Error(kProgramStopped);
        }
      }
    }
    if (failure) return Fail(std::move(*failure));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return Failf("signal: {}", ::strsignal(WTERMSIG(status)));
    return output;
  }
}

}  // namespace dv::platform
