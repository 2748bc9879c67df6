#include "process/process.h"

#include <fmt/core.h>

#include <chrono>
#include <map>
#include <mutex>

#include "adapter/adapter.h"
#include "platform/process.h"

namespace dv::process {

std::string StartText(std::uint64_t start_time) {
  return fmt::format(
      "{:08x}{:08x}", static_cast<std::uint32_t>(start_time >> 32), static_cast<std::uint32_t>(start_time));
}

Result<Details> details(std::int64_t pid) {
  auto info = platform::ReadProcess(pid);
  if (!info) return Fail(std::move(info).error());
  if (info->Arguments.empty()) return Fail("process command line is unavailable");

  Details d;
  d.ParentPID = info->ParentPID;
  d.Start = StartText(info->StartTime);
  const std::string& first = info->Arguments.front();
  const std::size_t slash = first.rfind('/');
  d.CommandLine = slash == std::string::npos ? first : first.substr(slash + 1);
  for (std::size_t i = 1; i < info->Arguments.size(); ++i) {
    d.CommandLine.push_back(' ');
    d.CommandLine += info->Arguments[i];
  }
  return d;
}

Result<bool> Alive(std::int64_t pid, std::string_view start) {
  if (pid <= 1 || start.empty()) return false;
  // Only the start time matters here, so a process whose arguments cannot be
  // read still answers.
  auto started = platform::ProcessStartTime(pid);
  if (!started) {
    if (started.error().Is(platform::kProcessNotFound)) return false;
    return Fail(std::move(started).error());
  }
  return StartText(*started) == start;
}

std::optional<Identity> Discover(std::string_view provider, std::string_view /*working_directory*/) {
  if (adapter::Get(provider) == nullptr) return std::nullopt;
  // The walk depends only on the provider and on this process's ancestors, which
  // an expiry pass over thousands of sessions would otherwise read once per
  // session. A walk's answer is kept for a second, and for as long as the parent
  // is the same process.
  struct Walk {
    std::int64_t parent = 0;
    std::chrono::steady_clock::time_point at;
    std::optional<Identity> found;
  };
  static std::mutex mu;
  static std::map<std::string, Walk, std::less<>> walks;
  const std::int64_t parent = platform::ParentPID();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (auto it = walks.find(provider);
        it != walks.end() && it->second.parent == parent && now - it->second.at < std::chrono::seconds(1)) {
      return it->second.found;
    }
  }
  auto found = DiscoverFrom(provider, parent, details);
  std::lock_guard lock(mu);
  walks[std::string(provider)] = Walk{parent, now, found};
  return found;
}

std::optional<Identity> DiscoverFrom(std::string_view provider, std::int64_t pid, const DetailsFunc& details) {
  const adapter::Adapter* a = adapter::Get(provider);
  if (a == nullptr) return std::nullopt;
  for (int step = 0; step < 16 && pid > 1; ++step) {
    auto d = details(pid);
    if (!d) return std::nullopt;
    if (a->IsProcessBoundary(d->CommandLine)) return std::nullopt;
    if (a->IsCLI(d->CommandLine)) return Identity{pid, d->Start};
    if (d->ParentPID == pid) return std::nullopt;
    pid = d->ParentPID;
  }
  return std::nullopt;
}

}  // namespace dv::process
