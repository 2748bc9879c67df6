/*
 * Turns an operation into the journal's JSON text and back, and reads and writes the journal file.
 * Read refuses anything but a regular file within kMaxJournalBytes before and after loading it,
 * then leaves the checks on content to DecodeJournal. Write stamps UpdatedAt and replaces the file
 * whole through AtomicFile, and Phase is the one path that logs a phase change and stores it
 * together.
 */
#include "update/journal.h"

#include <system_error>

#include "core/json.h"
#include "platform/files.h"
#include "update/files.h"

namespace dv::update {

std::string EncodeJournal(const Operation& op) {
  // HealthURL and OldPID go into the record's own fields because Operation's record description
  // leaves them out; DecodeJournal moves them back into the operation.
  return core::ToJSONText(JournalRecord{.Op = op, .HealthURL = op.HealthURL, .OldPID = op.OldPID});
}

Result<Operation> DecodeJournal(std::string_view text) {
  auto document = core::ParseJSON(text);
  if (!document) return Fail(document.error().Wrap("read update journal"));
  JournalRecord record;
  if (auto read = core::ReadFields(*document, record); !read) return Fail(read.error().Wrap("read update journal"));
  // A record that parses but has a malformed ID or a non-stable target version is rejected, since
  // the ID later names the transaction folder through Transaction.
  if (!ValidOperationID(record.Op.ID) || !ValidStable(record.Op.TargetVersion)) {
    return Fail("invalid update journal identity");
  }
  record.Op.HealthURL = std::move(record.HealthURL);
  record.Op.OldPID = record.OldPID;
  return std::move(record.Op);
}

Result<std::optional<Operation>> Journal::Read() const {
  auto type = platform::LinkType(path_);
  if (!type) {
    if (type.error().Is(platform::kNotExist)) return std::optional<Operation>();
    return Fail(type.error());
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // Checked before reading, so an oversized or non-regular file is never loaded; a failure to get
  // the size also counts as invalid.
  if (*type != platform::FileType::kRegular || ec || size > static_cast<std::uintmax_t>(kMaxJournalBytes)) {
    return Fail("invalid update journal");
  }
  auto text = platform::ReadWholeFile(path_);
  if (!text) {
    // The file can vanish between the type check and the read; that is treated as no journal, not
    // as an error.
    if (text.error().Is(platform::kNotExist)) return std::optional<Operation>();
    return Fail(text.error().Wrap("read update journal"));
  }
  // Checked again because the file can grow between file_size and the read.
  if (text->size() > static_cast<std::size_t>(kMaxJournalBytes)) return Fail("invalid update journal");
  auto op = DecodeJournal(*text);
  if (!op) return Fail(op.error());
  return std::optional<Operation>(std::move(*op));
}

Result<void> Journal::Write(Operation& op) const {
  // reconcileLocked compares this stamp with timings.idle to tell work in progress from an
  // abandoned operation.
  op.UpdatedAt = clock_();
  return AtomicFile(path_, EncodeJournal(op));
}

Result<void> Journal::Phase(Operation& op, std::string_view phase) const {
  op.Phase = phase;
  logger_.Info("service update phase changed", {{"version", op.TargetVersion}, {"phase", op.Phase}});
  return Write(op);
}

}  // namespace dv::update
