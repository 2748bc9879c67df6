// The files of a self-update and the operations on them that the daemon and
// the updater share. Everything lives in the update folder,
// <home>/.deskvigil/updates:
//
//   update.lock          taken by whichever side changes the journal
//   state.json           the journal (update/journal.h)
//   <id>/                one transaction: "package", "candidate", "updater"
//                        and the updater's acknowledgement "ready"
//   previous             the executable the last upgrade replaced
//   update.log           the updater's log
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/files.h"
#include "platform/host.h"
#include "update/operation.h"

namespace dv::update {

// The program's file name on this system ("deskvigil" or "deskvigil.exe").
std::string ExecutableName(std::string_view base = "deskvigil");

std::filesystem::path InstalledPath(const std::filesystem::path& home);
std::filesystem::path UpdateFolder(const std::filesystem::path& home);

// The paths of one transaction.
struct TransactionPaths {
  std::filesystem::path folder;
  std::filesystem::path package;
  std::filesystem::path candidate;
  std::filesystem::path updater;
  std::filesystem::path ready;
};
TransactionPaths Transaction(const std::filesystem::path& update_folder, std::string_view id);

// "http://HOST:PORT/healthz" for the panel's listen address; a wildcard host
// becomes the loopback address of its family. Fails with "invalid update
// health address".
Result<std::string> HealthURL(std::string_view listen);

// Creates `path` and its parents owner-only and checks it is a folder of ours,
// not a link ("update directory must not be a symlink").
Result<void> PrivateDir(const std::filesystem::path& path);

// 16 secure random bytes as 32 lower-case hexadecimal digits.
std::string OperationID();
bool ValidOperationID(std::string_view id);

// SHA-256 of the file's content, 64 lower-case hexadecimal digits.
Result<std::string> FileHash(const std::filesystem::path& path);

// Takes the update lock without waiting: kConflict when another holder has
// it, "invalid update lock" when something other than a regular file is there.
Result<platform::FileLock> Acquire(const std::filesystem::path& path);

// How AtomicFile leaves the file: private, or private and runnable by its owner.
enum class FileKind { kPrivate, kExecutable };

// Replaces `path` with `bytes` through a temporary ".update-*" file beside it,
// flushed before it is moved into place. Fails with "destination is not a
// regular file" when something else is at `path`.
Result<void> AtomicFile(const std::filesystem::path& path, std::string_view bytes, FileKind kind = FileKind::kPrivate);
// The same with the content of the file `source`, copied in pieces.
Result<void> AtomicCopy(const std::filesystem::path& path,
                        const std::filesystem::path& source,
                        FileKind kind = FileKind::kExecutable);

// Moves `source` over `destination` and returns once the move is on disk.
Result<void> Replace(const std::filesystem::path& source, const std::filesystem::path& destination);

// Both paths, links resolved, name the same file path (letter case counts on
// this system). Any resolution error: false.
bool SamePath(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs `executable version` from its own folder, with no shell, no input, a
// minimal environment and 4 KiB of output at most, its process group killed
// after 5 s; its trimmed output must be `version`. Errors: "candidate version
// check: ...", "candidate version mismatch".
Result<void> VerifyVersion(std::stop_token stop, const std::filesystem::path& executable, std::string_view version);

}  // namespace dv::update
