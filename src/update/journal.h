// The journal: one file, "state.json" in the update folder, holding the one
// transaction there is, rewritten whole at every step by whichever side holds
// the update lock. It is the record of what happened; the panel shows it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "plainlog/log.h"
#include "update/operation.h"

namespace dv::update {

inline constexpr std::int64_t kMaxJournalBytes = 65536;

class Journal {
 public:
  Journal(std::filesystem::path update_folder,
          plainlog::Logger logger,
          std::function<core::Time()> clock = core::Time::Now)
      : path_(update_folder / "state.json"), logger_(std::move(logger)), clock_(std::move(clock)) {}

  // The operation, or none when there is no journal. Errors: "invalid update
  // journal" (not a regular file, or larger than 64 KiB), "read update journal:
  // ...", "invalid update journal identity".
  Result<std::optional<Operation>> Read() const;
  // Sets the operation's UpdatedAt to now and stores it.
  Result<void> Write(Operation& op) const;
  // Sets the phase, logs it and writes.
  Result<void> Phase(Operation& op, std::string_view phase) const;

  const std::filesystem::path& Path() const { return path_; }
  core::Time Now() const { return clock_(); }

 private:
  std::filesystem::path path_;
  plainlog::Logger logger_;
  std::function<core::Time()> clock_;
};

// The journal's bytes for an operation, and the operation of journal bytes,
// checked as Read checks them.
std::string EncodeJournal(const Operation& op);
Result<Operation> DecodeJournal(std::string_view text);

}  // namespace dv::update
