/*
 * Holds one source's last remote snapshot as a local status and usage behind a shared mutex, so
 * readers share the lock while apply and offline take it alone. apply replaces everything, tagging
 * sessions with the source id and epoch split from the generation and re-basing running tasks onto
 * the local clock. offline keeps the sessions but marks them offline and folds running time into
 * TaskSeconds. Readers get deep copies.
 */
#include "sources/projection.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace dv::sources {
namespace {

// TaskSeconds saturates at this cap instead of wrapping.
constexpr std::uint32_t kMaxTaskSeconds = std::numeric_limits<std::uint32_t>::max();

model::Status Idle() {
  model::Status s;
  s.OverallState = "idle";
  return s;
}

}  // namespace

// Replaces each shared pointee with a fresh copy, so the caller shares nothing with the stored
// status.
model::Status CopyStatus(const model::Status& status) {
  model::Status out = status;
  for (auto& s : out.Sessions) {
    if (s.ContextUsage) s.ContextUsage = std::make_shared<const model::ContextUsage>(*s.ContextUsage);
    if (s.LastTask) s.LastTask = std::make_shared<const model::TaskResult>(*s.LastTask);
  }
  return out;
}

Projection::Projection() : status_(Idle()) {}

// A null snapshot resets to idle with empty usage but still stores the generation. Generation
// "abc:7" yields id "abc" and epoch "7"; without a colon, the whole string is the id and the epoch
// is empty.
void Projection::apply(const remote::Snapshot* snapshot, std::string generation, core::Time now) {
  std::unique_lock lock(mu_);
  generation_ = std::move(generation);
  status_ = Idle();
  usage_ = {};
  if (snapshot == nullptr) return;

  status_.OverallState = snapshot->Status.OverallState;
  status_.Total = snapshot->Status.Total;
  status_.Counts = snapshot->Status.Counts;
  const std::size_t colon = generation_.find(':');
  const std::string source_id = generation_.substr(0, colon);
  const std::string epoch = colon == std::string::npos ? std::string() : generation_.substr(colon + 1);
  status_.Sessions.reserve(snapshot->Sessions.size());
  for (const auto& wire : snapshot->Sessions) {
    model::Session s = wire.Session;
    s.SourceID = source_id;
    s.SourceEpoch = epoch;
    s.TaskSeconds = wire.TaskSeconds;
    s.TaskRunningAt = {};
    if (!wire.TaskRunningAt.IsZero()) {
      // Elapsed time as the remote clock saw it, re-based on ours.
      const core::Duration ran = std::max(core::Duration::zero(), snapshot->At.Sub(wire.TaskRunningAt));
      s.TaskRunningAt = now.Add(-ran);
    }
    status_.Sessions.push_back(std::move(s));
  }
  usage_ = snapshot->Usage;
}

// Counts are rebuilt from the new states. TaskSeconds 100 with 25 seconds running becomes 125, and
// TaskRunningAt is cleared so a second call adds nothing; sub-second or negative time adds
// nothing.
void Projection::offline(core::Time now) {
  std::unique_lock lock(mu_);
  status_.OverallState = "offline";
  status_.Counts.clear();
  for (auto& s : status_.Sessions) {
    if (s.State != "ended") s.State = "offline";
    if (!s.TaskRunningAt.IsZero()) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(s.TaskRunningAt)).count();
      if (seconds > 0) {
        const std::uint64_t sum = static_cast<std::uint64_t>(s.TaskSeconds) + static_cast<std::uint64_t>(seconds);
        s.TaskSeconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kMaxTaskSeconds));
      }
      s.TaskRunningAt = {};
    }
    ++status_.Counts[s.State];
  }
  usage_ = {};
}

model::Status Projection::status() const {
  std::shared_lock lock(mu_);
  return CopyStatus(status_);
}

codexusage::Snapshot Projection::usage() const {
  std::shared_lock lock(mu_);
  return usage_;
}

std::string Projection::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

}  // namespace dv::sources
