// The private file store: the one way the program reads and writes files that
// hold settings, credentials or state.
//
// Every file and folder it touches is made owner-only. Writes go through a
// temporary file in the target's folder that is flushed to the storage device and
// then moved over the target, so a reader (or the program after a crash or power
// loss) sees the old content or the new one, never a mix. Each overwrite first
// keeps the previous content next to the target as
// "<target>.deskvigil-<UTC yyyymmddThhmmss.nnnnnnnnn>.bak"; backups are never
// removed here.
//
// The store keeps no state and takes no locks: callers that may write one file
// from several threads serialise those writes themselves.
//
// A missing file fails with the platform's not-exist error (platform::kNotExist),
// unchanged, so that callers can treat "absent" specially.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "platform/files.h"

namespace dv::securestore {

// True when `error` (however wrapped) says that the file does not exist.
inline bool IsNotExist(const Error& error) { return error.Is(platform::kNotExist); }

// Gives `path` owner-only access: a file, or a folder when `folder` is true.
Result<void> Protect(const std::filesystem::path& path, bool folder);

// Fails with "configuration must be a regular file" unless `path` itself (a link
// is not followed) is a regular file, then re-imposes owner-only access on it.
Result<void> Check(const std::filesystem::path& path);

// Checks `path`, reads it and parses it as JSON into `destination`. A parse
// failure is "read configuration: <parser's message>".
Result<void> Read(const std::filesystem::path& path, core::Json& destination);

// As above, then decodes the document into a record with
// `decode(const core::Json&, T&) -> Result<void>`; a decoding failure is
// "read configuration: <decoder's message>" and leaves `destination` as the
// decoder left it.
template <typename T, typename Decode>
Result<void> Read(const std::filesystem::path& path, T& destination, Decode&& decode) {
  core::Json document;
  DV_TRY(Read(path, document));
  if (auto decoded = std::forward<Decode>(decode)(document, destination); !decoded) {
    return Fail(std::move(decoded).error().Wrap("read configuration"));
  }
  return {};
}

// Writes `value` as JSON with two-space indentation and a final line feed.
Result<void> Write(const std::filesystem::path& path, const core::OrderedJson& value);
Result<void> Write(const std::filesystem::path& path, const core::Json& value);

// Fails with "executable must be a regular file" unless `path` itself is a
// regular file, then makes it owner-only (its owner may still run it).
Result<void> ProtectExecutable(const std::filesystem::path& path);

// Prepares the folder of a log file (created owner-only with its parents) and,
// when the log file exists, checks it as a private file.
Result<void> WriteLogDirectory(const std::filesystem::path& log_path);

// The steps Write is made of, for callers that store bytes that are not JSON.

// Replaces the content of `path` with `bytes`, crash-safely and with a backup of
// any previous content. Errors: "configuration directory must be a directory",
// "destination must be a regular file", "backup configuration: <error>",
// "replace configuration: <error>".
Result<void> writeBytes(const std::filesystem::path& path, std::string_view bytes);

// writeBytes for a program: the new file may be run by its owner (octal 700 on
// POSIX hosts) from the moment it appears at `path`; its backup, a copy kept
// only to be restored by hand, stays a private file that cannot be run.
Result<void> writeExecutable(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` (failing when it exists) owner-only, holding `bytes`, flushed
// to the storage device.
Result<void> writeNew(const std::filesystem::path& path, std::string_view bytes);

// Moves `source` over `target` and returns once the move is durable.
Result<void> replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// The name of the backup of `target` taken at instant `at`.
std::filesystem::path BackupPath(const std::filesystem::path& target, core::Time at);

}  // namespace dv::securestore
