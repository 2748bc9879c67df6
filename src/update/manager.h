// The daemon's side of a self-update. It checks the release repository,
// downloads and verifies a newer package, prepares a transaction folder with
// the new executable and a copy of its own as the updater, and hands over to
// that updater, which runs as a task of its own (update/apply.h) because the
// daemon must never overwrite itself. Both sides record the transaction in the
// journal and take turns through the update lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/threads.h"
#include "core/time.h"
#include "plainlog/log.h"
#include "platform/files.h"
#include "platform/host.h"
#include "update/controller.h"
#include "update/journal.h"
#include "update/release.h"
#include "update/service.h"

namespace dv::update {

inline constexpr std::string_view kNotOfficial = "run the official user-installed service to enable automatic upgrades";

// How long each step may take; tests shorten them.
struct ManagerTimings {
  std::chrono::milliseconds check{std::chrono::seconds(45)};
  std::chrono::milliseconds managed{std::chrono::seconds(3)};
  std::chrono::milliseconds begin{std::chrono::seconds(10)};
  std::chrono::milliseconds prepare{std::chrono::minutes(5)};
  std::chrono::milliseconds acknowledge{std::chrono::seconds(15)};
  std::chrono::milliseconds acknowledge_poll{100};
  std::chrono::milliseconds relaunch{std::chrono::seconds(20)};
  std::chrono::milliseconds cleanup{std::chrono::seconds(5)};
  // An active journal younger than this belongs to work in progress.
  std::chrono::milliseconds idle{std::chrono::seconds(20)};
};

struct ManagerOptions {
  std::filesystem::path home;
  std::string version;  // of the running daemon
  std::string listen;   // the panel's listen address, for the health address
  plainlog::Logger logger = plainlog::Logger::Discard();
  std::shared_ptr<Releases> releases;  // required
  std::shared_ptr<Service> service;    // required
  std::string system{platform::kHostOS};
  std::string processor{platform::kHostProcessor};
  // Replaces the check that this daemon is the one the login task runs from
  // the installed executable.
  std::function<Result<void>(std::stop_token)> managed;
  std::function<core::Time()> clock = core::Time::Now;
  ManagerTimings timings;
};

class Manager final : public Controller {
 public:
  // Checks the home and listen address, makes the update folder private and
  // reconciles the journal left by an earlier daemon (relaunching the updater
  // of an interrupted installation). Errors: "update home must be absolute",
  // "invalid update health address", the folder's and the journal's.
  static Result<std::unique_ptr<Manager>> New(ManagerOptions options);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops and joins the background worker; an unfinished preparation is left
  // to the next start's reconcile.
  ~Manager() override;

  View Snapshot() override;
  std::pair<View, Result<void>> Check(std::stop_token stop) override;
  Result<Started> Start(std::stop_token stop, std::string_view target_version) override;

 private:
  Manager(ManagerOptions options, std::string health_url);

  Result<void> reconcileLocked(bool startup);
  View viewLocked();
  Result<void> checkLocked(std::stop_token stop);
  Result<void> managed(std::stop_token stop);
  // The worker's: waits for begin, prepares, hands over.
  void work(platform::FileLock lock, Operation op, std::shared_ptr<struct BeginSignal> signal);
  Result<void> prepare(std::stop_token stop, Operation& op);
  Result<void> launch(std::stop_token stop, const Operation& op);

  const ManagerOptions options_;
  const std::filesystem::path folder_;
  const std::string health_url_;
  const Journal journal_;

  // Serialises Snapshot, Check and Start, network and process calls included:
  // one update action at a time.
  std::mutex mu_;
  View view_;
  std::string cleaned_id_;  // the last finished transaction cleaned up here

  std::stop_source shutdown_;
  core::ThreadSet workers_;
};

}  // namespace dv::update
