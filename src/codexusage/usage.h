// Codex usage: the account's rate limits as the app-server reports them, and
// the collector that reads them once a minute over a fresh link.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"

namespace dv::codexusage {

// One window of a limit. Its keys are the app-server's own camel-case ones and
// are always written, null for an absent value.
struct Window {
  std::optional<double> UsedPercent;
  std::optional<std::int64_t> WindowDurationMins;
  std::optional<std::int64_t> ResetsAt;  // seconds since the Unix epoch

  friend bool operator==(const Window&, const Window&) = default;
};

struct Limit {
  std::string ID;
  std::string Name;
  std::optional<Window> Primary;
  std::optional<Window> Secondary;

  friend bool operator==(const Limit&, const Limit&) = default;
};

struct Snapshot {
  bool Available = false;
  core::Time UpdatedAt;  // the zero time when not available
  // Ascending by ID; never changed once stored, so readers may keep it.
  std::shared_ptr<const std::vector<Limit>> Limits;
};

constexpr auto RecordOf(std::type_identity<Window>) {
  return core::Describe("Window",
                        core::Field{"usedPercent", &Window::UsedPercent},
                        core::Field{"windowDurationMins", &Window::WindowDurationMins},
                        core::Field{"resetsAt", &Window::ResetsAt});
}

constexpr auto RecordOf(std::type_identity<Limit>) {
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("Limit",
                        core::Field{"id", &Limit::ID},
                        core::Field{"name", &Limit::Name, kEmpty},
                        core::Field{"primary", &Limit::Primary, kEmpty},
                        core::Field{"secondary", &Limit::Secondary, kEmpty});
}

constexpr auto RecordOf(std::type_identity<Snapshot>) {
  return core::Describe("Snapshot",
                        core::Field{"available", &Snapshot::Available},
                        core::Field{"updated_at", &Snapshot::UpdatedAt},
                        core::Field{"limits", &Snapshot::Limits, core::Omit::kEmpty});
}

using core::ToJSON;
inline Result<Window> WindowFromJSON(const core::Json& v) { return core::ReadRecord<Window>(v); }
// The limits are never null once read.
Result<Snapshot> SnapshotFromJSON(const core::Json& v);

// The limits of an "account/rateLimits/read" result, sorted by id. Fails with
// "no rate limit data" when it holds none.
Result<std::vector<Limit>> ParseRateLimits(std::string_view result);

class Collector {
 public:
  // Reads once at once, then every 60 seconds until `stop`.
  void Run(std::stop_token stop);
  codexusage::Snapshot Snapshot() const;

  // One pass; a failure clears what was known.
  void refresh(std::stop_token stop = {});

 private:
  mutable std::shared_mutex mu_;
  codexusage::Snapshot current_;
};

// One read over a fresh link that must finish before `deadline`; `stop` ends it
// early.
Result<std::vector<Limit>> readLimits(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

}  // namespace dv::codexusage
