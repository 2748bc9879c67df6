// Test-only helpers that run the OpenSSL command line: one-shot commands with
// their output, and servers that live until the test drops them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dv::testing {

struct CommandResult {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

namespace detail {

inline pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int devnull = open("/dev/null", O_RDONLY);
  dup2(devnull, 0);
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Appends what arrives on `fd` until it closes, `until` appears or the deadline
// passes; true when the stop condition (close or `until`) was met in time.
inline bool ReadUntil(int fd,
                      std::string& out,
                      std::chrono::steady_clock::time_point deadline,
                      const std::string& until = {}) {
  char buffer[4096];
  for (;;) {
    if (!until.empty() && out.find(until) != std::string::npos) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return until.empty();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace detail

// Runs a command to its end (killed after `timeout`).
inline CommandResult Run(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = detail::Spawn(argv, fds[1]);
  close(fds[1]);
  CommandResult result;
  if (!detail::ReadUntil(fds[0], result.output, std::chrono::steady_clock::now() + timeout)) kill(pid, SIGKILL);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A process that runs until this object goes away.
class Server {
 public:
  // Starts `argv` and waits until its output shows `ready`, then reads the
  // port from the text that follows the last ':' of that line.
  static std::optional<Server> Start(const std::vector<std::string>& argv, const std::string& ready) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    Server server(detail::Spawn(argv, fds[1]), fds[0]);
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string& out = server.output_;
    if (!detail::ReadUntil(fds[0], out, deadline, ready)) return std::nullopt;
    // The ready line must be complete before its port can be read.
    if (!detail::ReadUntil(fds[0], out, deadline, "\n")) return std::nullopt;
    const std::size_t line = out.find(ready);
    const std::size_t end = out.find('\n', line);
    const std::size_t colon = out.rfind(':', end);
    server.port_ = static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1, end - colon - 1)));
    return server;
  }

  Server(Server&& other) noexcept
      : pid_(other.pid_), fd_(other.fd_), port_(other.port_), output_(std::move(other.output_)) {
    other.pid_ = -1;
    other.fd_ = -1;
  }
  Server& operator=(Server&&) = delete;
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  std::uint16_t port() const { return port_; }
  const std::string& output() const { return output_; }

 private:
  Server(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = -1;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string output_;
};

// A test certificate made with OpenSSL's command line: an EC P-256 key in
// `key` and a certificate for the common name `name` in `cert`, valid for two
// days, self-signed unless `extra` names an issuer ("-CA", "-CAkey").
inline CommandResult MakeCertificate(const std::string& name,
                                     const std::string& cert,
                                     const std::string& key,
                                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key, "-out", cert};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Run(argv);
}

}  // namespace dv::testing
