// Process queries of the operating system, in the raw form the process
// identity code builds on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The process does not exist (never did, or exited and was reaped).
inline constexpr ErrorCode kProcessNotFound{"process not found"};

struct ProcessInfo {
  std::int64_t ParentPID = 0;
  // When the process started, in a unit native to the host, stable for the life
  // of the process and different for a later process that reuses the id.
  std::uint64_t StartTime = 0;
  // The arguments as the process holds them; empty when they cannot be read.
  std::vector<std::string> Arguments;
};

// Reads one process. A process that does not exist, or that has exited and
// waits to be reaped, fails with kProcessNotFound.
Result<ProcessInfo> ReadProcess(std::int64_t pid);
// Only the start time (ProcessInfo::StartTime), without the arguments.
Result<std::uint64_t> ProcessStartTime(std::int64_t pid);

// The running processes started from the file `executable` (compared with links
// resolved; one whose file has since been replaced or removed still counts) that
// hold `word` as one of their arguments after the program, in ascending order.
// Processes this user may not inspect are left out.
Result<std::vector<std::int64_t>> FindProcesses(const std::filesystem::path& executable, std::string_view word);

std::int64_t CurrentPID();
std::int64_t ParentPID();

}  // namespace dv::platform
