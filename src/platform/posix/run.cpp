#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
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

// Standard error goes to `err_fd`, or to /dev/null when that is negative.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, const ProgramPlace& place) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (rc == 0) {
    rc = err_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO)
                     : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !place.folder.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, place.folder.c_str());
  }
  std::vector<char*> env;
  if (place.environment) {
    for (const auto& e : *place.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  Result<pid_t> result = Failf("start {}: {}", argv[0], Reason(rc));
  if (rc == 0) {
    if (auto prepared = PrepareAttributes(attr); !prepared) {
      result = Fail(std::move(prepared).error());
    } else {
      pid_t pid = -1;
      rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), place.environment ? env.data() : environ);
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

using Clock = std::chrono::steady_clock;

// Milliseconds a poll may wait: until the deadline, or without end (-1).
int PollWait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// The bounds of one run: its stop token, its deadline, if any, and what it may write.
struct Bounds {
  std::stop_token stop;
  std::size_t max_output;
  std::optional<Clock::time_point> deadline;
  std::chrono::milliseconds timeout{0};
};

// A program's wait status and what it wrote.
struct Ended {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the program to its end; standard error is kept when `keep_err`.
Result<Ended> Execute(const std::vector<std::string>& argv,
                      const Bounds& bounds,
                      bool keep_err,
                      const ProgramPlace& place = {}) {
  if (argv.empty() || argv[0].empty()) return Fail("start: no program");
  if (bounds.stop.stop_requested()) return Fail(kProgramStopped);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", Reason(errno));
  OwnedFD out{fds[0]};
  OwnedFD out_write{fds[1]};
  OwnedFD err, err_write;
  if (keep_err) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", Reason(errno));
    err.fd = fds[0];
    err_write.fd = fds[1];
  }
  OwnedFD wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return Failf("eventfd: {}", Reason(errno));
  auto spawned = Spawn(argv, out_write.fd, err_write.fd, place);
  if (!spawned) return Fail(std::move(spawned).error());
  const pid_t pid = *spawned;
  out_write.Close();  // the program holds the only writing ends now
  err_write.Close();

  const auto timed_out = [&] {
    return Error(kProgramTimedOut, fmt::format("did not finish within {} ms", bounds.timeout.count()));
  };
  std::optional<Error> failure;
  {
    // Declared after the descriptor it writes to, so it is gone before that closes.
    std::stop_callback on_stop(bounds.stop, [fd = wake.fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    });
    Ended ended;
    struct Stream {
      OwnedFD& fd;
      std::string& text;
    };
    Stream streams[2] = {{out, ended.out}, {err, ended.err}};
    char buffer[65536];
    while (!failure && (out.fd >= 0 || err.fd >= 0)) {
      pollfd p[3] = {{wake.fd, POLLIN, 0}, {out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};  // poll skips a closed -1
      const int ready = PollRetry(p, 3, PollWait(bounds.deadline));
      if (ready < 0) {
        failure = Error(fmt::format("poll: {}", Reason(errno)));
      } else if (p[0].revents != 0) {
        failure = Error(kProgramStopped);
      } else if (ready == 0) {
        failure = timed_out();
      }
      for (int i = 0; i < 2 && !failure; ++i) {
        if (p[i + 1].revents == 0) continue;
        const ssize_t n = ::read(streams[i].fd.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          failure = Error(fmt::format("read output: {}", Reason(errno)));
        } else if (n == 0) {
          streams[i].fd.Close();
        } else if (streams[i].text.size() + static_cast<std::size_t>(n) > bounds.max_output) {
          failure = Error(fmt::format("output exceeds {} bytes", bounds.max_output));
        } else {
          streams[i].text.append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    out.Close();
    err.Close();

    // A program may close its output and go on running: the wait for its end
    // still answers the stop token and the deadline.
    // Without a process descriptor (an old kernel) the wait looks again every 20 ms.
    OwnedFD exited{failure ? -1 : OpenProcessFD(pid)};
    for (;;) {
      if (failure) ::kill(-pid, SIGKILL);  // before the reap, while the group's id cannot be reused
      const pid_t done = ::waitpid(pid, &ended.status, failure ? 0 : WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return Failf("wait: {}", Reason(errno));
      if (done == 0) {
        int wait_ms = PollWait(bounds.deadline);
        if (exited.fd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
        pollfd p[2] = {{wake.fd, POLLIN, 0}, {exited.fd, POLLIN, 0}};
        const int ready = PollRetry(p, exited.fd >= 0 ? 2 : 1, wait_ms);
        if (ready > 0 && p[0].revents != 0) {
          failure = Error(kProgramStopped);
        } else if (ready == 0 && bounds.deadline && Clock::now() >= *bounds.deadline) {
          failure = timed_out();
        }
      }
    }
    if (failure) return Fail(std::move(*failure));
    return ended;
  }
}

}  // namespace

Result<std::string> RunProgram(const std::vector<std::string>& argv, std::stop_token stop, std::size_t max_output) {
  auto ended = Execute(argv, Bounds{.stop = std::move(stop), .max_output = max_output, .deadline = {}}, false);
  if (!ended) return Fail(std::move(ended).error());
  if (WIFEXITED(ended->status) && WEXITSTATUS(ended->status) != 0) {
    return Failf("exit status {}", WEXITSTATUS(ended->status));
  }
  if (WIFSIGNALED(ended->status)) return Failf("signal: {}", ::strsignal(WTERMSIG(ended->status)));
  return std::move(ended->out);
}

Result<ProgramResult> RunProgramFor(const std::vector<std::string>& argv,
                                    std::stop_token stop,
                                    std::size_t max_output,
                                    std::chrono::milliseconds timeout) {
  return RunProgramFor(argv, std::move(stop), max_output, timeout, ProgramPlace{});
}

Result<ProgramResult> RunProgramFor(const std::vector<std::string>& argv,
                                    std::stop_token stop,
                                    std::size_t max_output,
                                    std::chrono::milliseconds timeout,
                                    const ProgramPlace& place) {
  const Bounds bounds{
      .stop = std::move(stop), .max_output = max_output, .deadline = Clock::now() + timeout, .timeout = timeout};
  auto ended = Execute(argv, bounds, true, place);
  if (!ended) return Fail(std::move(ended).error());
  if (WIFSIGNALED(ended->status)) return Failf("signal: {}", ::strsignal(WTERMSIG(ended->status)));
  return ProgramResult{
      .exit_status = WEXITSTATUS(ended->status), .out = std::move(ended->out), .err = std::move(ended->err)};
}

}  // namespace dv::platform
