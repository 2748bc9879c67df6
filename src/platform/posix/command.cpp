/*
 * Runs a command through /bin/sh -c in a child process, writes the given input to the child's
 * standard input through a pipe, and reports a failed start, a nonzero exit status or a death by
 * signal as an error.
 */
#include "platform/command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace dv::platform {

Result<void> RunShell(std::string_view command, std::string_view input) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return Failf("pipe: {}", std::strerror(errno));
  // The copy gives execl in the child a NUL-terminated string, made before fork.
  const std::string cmd(command);
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return Failf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    dup2(pipefd[0], STDIN_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the caller's blocked signals; clearing the mask lets the shell and its
    // commands receive them.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 is the shell's status for a command that could not run.
    _exit(127);
  }
  close(pipefd[0]);
  // A child that does not read its input must not block us: a closed pipe is fine.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = write(pipefd[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero write, such as EPIPE once the child closed its end, stops sending; the rest
    // of the input is dropped.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(pipefd[1]);
  sigaction(SIGPIPE, &previous, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("wait: {}", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Failf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Failf("signal: {}", strsignal(WTERMSIG(status)));
  return {};
}

}  // namespace dv::platform
