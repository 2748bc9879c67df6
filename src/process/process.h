// Agent process identity: a process id paired with a start text that survives
// reuse of the id, and the walk up the process tree that finds the agent's own
// process from a hook command it started.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::process {

struct Identity {
  std::int64_t PID = 0;  // 0 and 1 never identify an agent
  std::string Start;     // 16 lower-case hexadecimal digits

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Details {
  std::int64_t ParentPID = 0;
  std::string Start;
  // Arguments with the first replaced by its base name, joined by single spaces.
  std::string CommandLine;
};

using DetailsFunc = std::function<Result<Details>(std::int64_t pid)>;

// Fails with platform::kProcessNotFound when the process does not exist, with
// "process command line is unavailable" when its arguments cannot be read.
Result<Details> details(std::int64_t pid);

// Whether the process `pid` still runs and is the one that had `start`. An id
// of 1 or less, or an empty start text, is not alive and asks nothing.
Result<bool> Alive(std::int64_t pid, std::string_view start);

// The agent process of `provider` above this process, when there is one. The
// working directory is accepted for callers' symmetry and not used.
std::optional<Identity> Discover(std::string_view provider, std::string_view working_directory);

// The walk behind Discover: from `pid` upwards, at most 16 processes, stopping
// at the provider's process boundary.
std::optional<Identity> DiscoverFrom(std::string_view provider, std::int64_t pid, const DetailsFunc& details);

// "%08x%08x" of a 64-bit start time.
std::string StartText(std::uint64_t start_time);

}  // namespace dv::process
