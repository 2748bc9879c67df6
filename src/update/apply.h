// The updater: the program itself, copied by the daemon into the transaction
// folder and run as a task of its own with `update-apply`. It acknowledges the
// hand-over, takes the update lock once the daemon lets it go, and installs the
// new executable as one transaction: everything checked again, the installed
// executable backed up, the login task stopped, the new executable put in
// place, the task started and the new daemon's health and version verified.
// Any failure once the daemon was stopped restores the backup the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/time.h"
#include "plainlog/log.h"
#include "platform/host.h"
#include "update/service.h"

namespace dv::update {

inline constexpr ErrorCode kInvalidHandoff{"invalid update handoff"};

struct ApplyTimings {
  std::chrono::milliseconds total{std::chrono::seconds(120)};
  std::chrono::milliseconds lock_poll{100};
  std::chrono::milliseconds rollback{std::chrono::seconds(60)};
  std::chrono::milliseconds healthy{std::chrono::seconds(30)};
  std::chrono::milliseconds healthy_poll{250};
  std::chrono::milliseconds health_request{std::chrono::seconds(2)};
};

struct ApplyOptions {
  std::filesystem::path home;
  std::string id;
  plainlog::Logger logger = plainlog::Logger::Discard();
  std::shared_ptr<Service> service;  // required
  std::string system{platform::kHostOS};
  // The running program, which must be the transaction's updater.
  std::function<Result<std::filesystem::path>()> executable;
  std::function<core::Time()> clock = core::Time::Now;
  ApplyTimings timings;
};

// Carries out the transaction `id`. An upgrade that was rolled back is no
// failure here: the journal tells the outcome.
Result<void> Apply(const ApplyOptions& options);

// One GET of the daemon's health address, redirects refused: its status must be
// "ok" and its version `version`.
Result<void> Healthy(std::stop_token stop,
                     std::string_view url,
                     std::string_view version,
                     std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace dv::update
