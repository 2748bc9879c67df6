/*
 * Implements the owner-only file store declared in the header. The read path runs Check and then
 * parses JSON. Every write path funnels through writeWith: it makes and protects the folder, and
 * copies any existing target to a timestamped backup via writeNew. It then fills a temporary file
 * in the same folder, restricts it, writes it, syncs it and closes it, and only then moves it over
 * the target with replaceFile. No state is shared between calls.
 */
#include "securestore/securestore.h"

#include <fmt/core.h>

#include "platform/files.h"

namespace dv::securestore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryPrefix = ".deskvigil-config-";

// A bare file name has an empty parent path. Returning "." lets CreateFolders and Protect work on
// a real folder: "settings.json" gives ".", while "/a/b.json" gives "/a".
fs::path FolderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

Result<void> Protect(const fs::path& path, bool folder) {
  return platform::RestrictToOwner(path, folder ? platform::OwnerAccess::kFolder : platform::OwnerAccess::kFile);
}

Result<void> Check(const fs::path& path) {
  auto type = platform::LinkType(path);
  if (!type) return Fail(std::move(type).error());
  // LinkType does not follow links, so a symbolic link is refused here rather than having its
  // target's access changed.
  if (*type != platform::FileType::kRegular) return Fail("configuration must be a regular file");
  return Protect(path, false);
}

Result<void> Read(const fs::path& path, core::Json& destination) {
  // Reading also re-imposes owner-only access, so a file whose mode was loosened is tightened
  // before its content is used.
  DV_TRY(Check(path));
  auto content = platform::ReadWholeFile(path);
  if (!content) return Fail(std::move(content).error());
  auto document = core::ParseJSON(*content);
  if (!document) return Fail(std::move(document).error().Wrap("read configuration"));
  // The destination is assigned only after a successful parse, so it is left untouched on any
  // failure.
  destination = std::move(*document);
  return {};
}

Result<void> Write(const fs::path& path, const core::OrderedJson& value) {
  return writeBytes(path, core::DumpFile(value));
}

Result<void> Write(const fs::path& path, const core::Json& value) { return writeBytes(path, core::DumpFile(value)); }

Result<void> ProtectExecutable(const fs::path& path) {
  auto type = platform::LinkType(path);
  if (!type) return Fail(std::move(type).error());
  if (*type != platform::FileType::kRegular) return Fail("executable must be a regular file");
  return platform::RestrictToOwner(path, platform::OwnerAccess::kExecutable);
}

Result<void> WriteLogDirectory(const fs::path& log_path) {
  const fs::path folder = FolderOf(log_path);
  DV_TRY(platform::CreateFolders(folder));
  DV_TRY(Protect(folder, true));
  auto type = platform::LinkType(log_path);
  // A log file that does not exist yet is fine, but any other LinkType error is passed on.
  if (!type) {
    if (type.error().Is(platform::kNotExist)) return {};
    return Fail(std::move(type).error());
  }
  return Check(log_path);
}

namespace {

// writeBytes, the new file given `access` before it is moved into place.
Result<void> writeWith(const fs::path& path, std::string_view bytes, platform::OwnerAccess access) {
  const fs::path folder = FolderOf(path);
  DV_TRY(platform::CreateFolders(folder));
  auto folder_type = platform::LinkType(folder);
  if (!folder_type) return Fail(std::move(folder_type).error());
  if (*folder_type != platform::FileType::kDirectory) return Fail("configuration directory must be a directory");
  DV_TRY(Protect(folder, true));

  // An existing target must pass Check and be backed up before anything else is written. If the
  // backup fails, the function returns before a temporary file exists and the target is unchanged.
  if (auto type = platform::LinkType(path); type) {
    if (*type != platform::FileType::kRegular) return Fail("destination must be a regular file");
    DV_TRY(Check(path));
    auto previous = platform::ReadWholeFile(path);
    if (!previous) return Fail(std::move(previous).error());
    // writeNew refuses an existing name, so a backup name that is already taken at the same
    // nanosecond fails the whole write instead of overwriting it.
    if (auto backup = writeNew(BackupPath(path, core::Time::Now()), *previous); !backup) {
      return Fail(std::move(backup).error().Wrap("backup configuration"));
    }
  } else if (!type.error().Is(platform::kNotExist)) {
    return Fail(std::move(type).error());
  }

  auto temporary = platform::WritableFile::CreateTemp(folder, kTemporaryPrefix);
  if (!temporary) return Fail(std::move(temporary).error());
  // From here on, an early return removes the temporary file, so no partial copy is left in the
  // folder.
  platform::RemoveOnExit guard(temporary->path());
  // Access is restricted before any byte is written, so the content is never readable by others.
  DV_TRY(platform::RestrictToOwner(temporary->path(), access));
  DV_TRY(temporary->Write(bytes));
  // The sync comes before the replace, so the bytes are on the device before they appear at the
  // path.
  DV_TRY(temporary->Sync());
  DV_TRY(temporary->Close());
  if (auto replaced = replaceFile(temporary->path(), path); !replaced) {
    return Fail(std::move(replaced).error().Wrap("replace configuration"));
  }
  return {};
}

}  // namespace

Result<void> writeBytes(const fs::path& path, std::string_view bytes) {
  return writeWith(path, bytes, platform::OwnerAccess::kFile);
}

Result<void> writeExecutable(const fs::path& path, std::string_view bytes) {
  return writeWith(path, bytes, platform::OwnerAccess::kExecutable);
}

Result<void> writeNew(const fs::path& path, std::string_view bytes) {
  auto file = platform::WritableFile::CreateNew(path);
  if (!file) return Fail(std::move(file).error());
  // Protection is applied before the bytes are written, so the backup is private from its first
  // byte.
  DV_TRY(Protect(path, false));
  DV_TRY(file->Write(bytes));
  DV_TRY(file->Sync());
  return file->Close();
}

Result<void> replaceFile(const fs::path& source, const fs::path& target) {
  return platform::ReplaceFile(source, target);
}

fs::path BackupPath(const fs::path& target, core::Time at) {
  // Using UTC keeps names independent of the local zone. The zero-padded fields (month 3 becomes
  // 03) make the names sort in time order.
  const core::Time utc = at.UTC();
  const core::Time::Civil c = utc.ToCivil();
  return fs::path(fmt::format("{}.deskvigil-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}.bak",
                              target.string(),
                              c.year,
                              c.month,
                              c.day,
                              c.hour,
                              c.minute,
                              c.second,
                              utc.Nanosecond()));
}

}  // namespace dv::securestore
