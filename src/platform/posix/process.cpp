// Processes through the process file system (/proc).
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace dv::platform {
namespace {

constexpr std::size_t kMaxCommandLine = 1 << 20;

Result<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return Fail(kProcessNotFound);
    return Failf("open {}: {}", path, std::strerror(errno));
  }
  // Grown as the text arrives: most files here are a few hundred bytes.
  std::string content;
  char buf[4096];
  while (content.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      if (err == ESRCH) return Fail(kProcessNotFound);
      return Failf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The fields of /proc/<pid>/stat after the command name: the parent and the
// start time.
Result<ProcessInfo> ReadStat(const std::string& dir) {
  // The name in parentheses may hold spaces and parentheses itself, so the
  // fields are counted from the last closing parenthesis.
  auto stat = ReadSmallFile(dir + "/stat", 4096);
  if (!stat) return Fail(stat.error());
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return Failf("malformed {}/stat", dir);
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;  // fields[0] is the state (third field of the line)
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return Failf("malformed {}/stat", dir);
  if (fields[0] == "Z" || fields[0] == "X") return Fail(kProcessNotFound);  // exited, not yet reaped

  ProcessInfo info;
  auto number = [](std::string_view text, auto& out) {
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  if (!number(fields[1], info.ParentPID) || !number(fields[19], info.StartTime)) {
    return Failf("malformed {}/stat", dir);
  }
  return info;
}

}  // namespace

Result<std::uint64_t> ProcessStartTime(std::int64_t pid) {
  if (pid <= 0) return Fail(kProcessNotFound);
  auto info = ReadStat("/proc/" + std::to_string(pid));
  if (!info) return Fail(std::move(info).error());
  return info->StartTime;
}

Result<ProcessInfo> ReadProcess(std::int64_t pid) {
  if (pid <= 0) return Fail(kProcessNotFound);
  const std::string dir = "/proc/" + std::to_string(pid);
  auto info = ReadStat(dir);
  if (!info) return Fail(std::move(info).error());

  auto cmdline = ReadSmallFile(dir + "/cmdline", kMaxCommandLine);
  if (!cmdline) return Fail(cmdline.error());
  if (cmdline->size() <= kMaxCommandLine) {
    std::string_view text = *cmdline;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\0'), text.size());
      info->Arguments.emplace_back(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  return info;
}

Result<std::vector<std::int64_t>> FindProcesses(const std::filesystem::path& executable, std::string_view word) {
  // The kernel names a process's file by its resolved path, and adds
  // " (deleted)" once that file has been replaced or removed.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(executable, ec);
  if (!ec) target = std::filesystem::weakly_canonical(target, ec);
  if (ec) return Failf("resolve {}: {}", executable.string(), ec.message());
  const std::string wanted = target.string();
  const std::string replaced = wanted + " (deleted)";

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Failf("open /proc: {}", std::strerror(errno));
  std::vector<std::int64_t> found;
  std::string link(4096, '\0');
  while (const dirent* entry = ::readdir(proc)) {
    std::int64_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(name);
    // Kernel threads have no file; other users' processes cannot be read.
    const ssize_t n = ::readlink((dir + "/exe").c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) continue;
    const std::string_view exe(link.data(), static_cast<std::size_t>(n));
    if (exe != wanted && exe != replaced) continue;
    auto info = ReadProcess(pid);
    if (!info) continue;  // ended meanwhile
    const auto& args = info->Arguments;
    if (args.size() > 1 && std::find(args.begin() + 1, args.end(), word) != args.end()) found.push_back(pid);
  }
  ::closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}

std::int64_t CurrentPID() { return getpid(); }
std::int64_t ParentPID() { return getppid(); }

}  // namespace dv::platform
