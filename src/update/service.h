// What the update manager and the updater need of the login task that runs the
// daemon: which process it runs, stopping and starting it, and running the
// updater of a transaction as a task of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "core/error.h"

namespace dv::update {

class Service {
 public:
  virtual ~Service() = default;
  // The login task's daemon process, 0 when the task is not running.
  virtual Result<std::int64_t> Running(std::stop_token stop) = 0;
  // Succeeds only when `pid` is the daemon the user's login task started from
  // the installed executable.
  virtual Result<void> Managed(std::stop_token stop, std::int64_t pid) = 0;
  // Stops the login task and waits until its daemon process is gone.
  virtual Result<void> Stop(std::stop_token stop) = 0;
  virtual Result<void> Start(std::stop_token stop) = 0;
  // Runs `updater` for transaction `id` as a task of its own, outside the
  // daemon's: stopping the daemon must not end the updater.
  virtual Result<void> Launch(std::stop_token stop, const std::filesystem::path& updater, std::string_view id) = 0;
  // Removes the transaction's updater task; one already gone is no failure.
  virtual Result<void> Cleanup(std::stop_token stop, std::string_view id) = 0;
};

}  // namespace dv::update
