// The records of one self-update: the transaction (Operation) that the daemon
// and the updater both write to the journal, and the view the panel reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "update/release.h"

namespace dv::update {

// The update lock is held elsewhere, or the journal or the last check stands in
// the way of what was asked; the panel answers 409.
inline constexpr ErrorCode kConflict{"update conflict"};

// The phases of an operation. An operation is active until it reaches one of
// the last three.
namespace phase {
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kRestarting = "restarting";
inline constexpr std::string_view kRecovering = "recovering";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kFailed = "failed";
}  // namespace phase

bool ActivePhase(std::string_view phase);

struct Operation {
  std::string ID;  // 32 lower-case hexadecimal digits
  std::string TargetVersion;
  std::string PreviousVersion;
  std::string Phase;
  core::Time StartedAt;
  core::Time UpdatedAt;  // every journal write sets it
  std::string Error;     // kept in "rolled_back"
  update::Release Release;
  std::string BinaryHash;  // of the prepared executable, once prepared
  // Journal only, never shown: where the updater checks the new daemon's
  // health, and the daemon process that started the operation.
  std::string HealthURL;
  std::int64_t OldPID = 0;

  bool Active() const { return ActivePhase(Phase); }
};

constexpr auto RecordOf(std::type_identity<Operation>) {
  using O = Operation;
  return core::Describe("Operation",
                        core::Field{"id", &O::ID},
                        core::Field{"target_version", &O::TargetVersion},
                        core::Field{"previous_version", &O::PreviousVersion},
                        core::Field{"phase", &O::Phase},
                        core::Field{"started_at", &O::StartedAt},
                        core::Field{"updated_at", &O::UpdatedAt},
                        core::Field{"error", &O::Error, core::Omit::kEmpty},
                        core::Field{"release", &O::Release},
                        core::Field{"binary_hash", &O::BinaryHash, core::Omit::kEmpty});
}

// The journal's one object: the operation's members, then what only the
// updater needs (update/journal.h converts).
struct JournalRecord {
  Operation Op;
  std::string HealthURL;
  std::int64_t OldPID = 0;
};
constexpr auto RecordOf(std::type_identity<JournalRecord>) {
  using J = JournalRecord;
  return core::Describe("Journal",
                        core::Flatten{&J::Op},
                        core::Field{"health_url", &J::HealthURL},
                        core::Field{"old_pid", &J::OldPID});
}

struct View {
  std::string CurrentVersion;
  std::string Platform;
  std::optional<core::Time> CheckedAt;
  std::optional<Release> Latest;
  bool Available = false;
  bool CanUpgrade = false;
  std::string UnsupportedReason;
  std::string CheckError;
  std::optional<Operation> Op;
};

constexpr auto RecordOf(std::type_identity<View>) {
  using V = View;
  return core::Describe("View",
                        core::Field{"current_version", &V::CurrentVersion},
                        core::Field{"platform", &V::Platform},
                        core::Field{"checked_at", &V::CheckedAt, core::Omit::kEmpty},
                        core::Field{"latest", &V::Latest, core::Omit::kEmpty},
                        core::Field{"available", &V::Available},
                        core::Field{"can_upgrade", &V::CanUpgrade},
                        core::Field{"unsupported_reason", &V::UnsupportedReason, core::Omit::kEmpty},
                        core::Field{"check_error", &V::CheckError, core::Omit::kEmpty},
                        core::Field{"operation", &V::Op, core::Omit::kEmpty});
}

}  // namespace dv::update
