// The login task: what starts the daemon at every login of the user and brings
// it back when it fails, under the host's own service manager. Install and
// configure-service drive it through this interface; tests put a recorder in
// its place.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace dv::install {

class LoginTask {
 public:
  virtual ~LoginTask() = default;

  // The name users see and give their service manager.
  virtual std::string_view Name() const = 0;

  // Refuses, before anything changes, a task for `executable` that the service
  // manager would refuse or run differently, and a task definition in the way
  // that is not the kind of file it writes. Reads, writes nothing.
  virtual Result<void> Check(const std::filesystem::path& home, const std::filesystem::path& executable) = 0;

  // Stops the task an earlier installation left running and returns once its
  // daemon has ended, so that nothing holds or runs the installed program while
  // it changes. Stops, never disables: nothing starts it again meanwhile, and a
  // failed installation leaves it starting at the next login as before. A host
  // whose service manager is not running has nothing to stop.
  virtual Result<void> Stop(const std::filesystem::path& home) = 0;

  // Registers the task for `executable` (keeping a copy of a definition it
  // changes), starts it, and succeeds only when its daemon keeps running. Prints
  // the task's name and the log path to `out` on success.
  virtual Result<void> Configure(const std::filesystem::path& home,
                                 const std::filesystem::path& executable,
                                 std::FILE* out) = 0;

  // After a failed change: starts the task again when Stop stopped a running
  // task and nothing has tried to start it since. Answers whether it started it.
  virtual Result<bool> Resume() = 0;
};

}  // namespace dv::install
