// The per-user daemon: options, logging, configuration, and the assembly of
// every service in one run; a restart request rebuilds the run in place.
#pragma once

#include <span>
#include <string>

namespace dv::app {

// Returns the exit status: 0 after a stop signal, 1 for start-up and run-time
// failures, 2 for command-line errors.
int RunDaemon(std::span<const std::string> args);

}  // namespace dv::app
