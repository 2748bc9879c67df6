// Owner-only files and folders, and the few file operations that a crash-safe
// replacement needs: exclusive creation, unique temporary files, flushing to the
// storage device and an atomic replace that is itself made durable.
//
// Errors carry the operating system's own text in the form "<op> <path>:
// <reason>"; a path that does not exist fails with the identity kNotExist so that
// callers can tell "absent" from every other failure through any wrapping.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace dv::platform {

inline constexpr ErrorCode kNotExist{"file does not exist"};

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// The type of the path itself; a final link is reported as kSymlink, never
// followed.
Result<FileType> LinkType(const std::filesystem::path& path);

// Who may do what with an owner-only path. Executables keep the right to be run
// by their owner.
enum class OwnerAccess { kFile, kFolder, kExecutable };

// Leaves `path` accessible to the current user (and, on Windows, the local
// system account) and to nobody else, with nothing inherited from its folder.
// On POSIX hosts: octal 600 for files, 700 for folders and executables. A final
// link is never followed.
Result<void> RestrictToOwner(const std::filesystem::path& path, OwnerAccess access);

// The Windows security descriptor text that RestrictToOwner sets: a protected
// access list granting full access to `user_sid` and to the local system
// account, inherited by children ("OICI") when `folder` is true.
std::string OwnerOnlySDDL(std::string_view user_sid, bool folder);

// Creates `path` and its missing parents, each new folder owner-only.
Result<void> CreateFolders(const std::filesystem::path& path);

// Whether a read goes through a final symbolic link or refuses it.
enum class FinalLink { kRefuse, kFollow };

// The whole content of a regular file (anything else is refused, a device or a
// FIFO among them); by default a final link is refused.
Result<std::string> ReadWholeFile(const std::filesystem::path& path, FinalLink link = FinalLink::kRefuse);

// Opens `path` for appending, creating it owner-only when absent (an existing
// file keeps its permission). Errors read "open <path>: <reason>".
Result<std::FILE*> OpenForAppend(const std::filesystem::path& path);

// Removes a file; one that is already gone is not an error.
Result<void> RemoveFile(const std::filesystem::path& path);

// Removes a file when the scope ends, unless Keep was called: the temporary
// file of a write that did not reach its place.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty()) (void)RemoveFile(path_);
  }
  void Keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Whether both paths name one file (same device and inode), links followed. A
// path that does not exist names no file: false, not an error.
Result<bool> SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates the symbolic link `link` pointing at `target`; fails when anything is
// at `link` already.
Result<void> CreateSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// A file opened for writing. Closing happens at the latest on destruction, where
// its error is lost; call Close to see it.
class WritableFile {
 public:
  // Creates `path` exclusively (failing when anything exists there, a link
  // included) with owner-only permission.
  static Result<WritableFile> CreateNew(const std::filesystem::path& path);
  // Creates a new owner-only file in `folder` whose name is `prefix` followed by
  // a unique random suffix.
  static Result<WritableFile> CreateTemp(const std::filesystem::path& folder, std::string_view prefix);

  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  const std::filesystem::path& path() const { return path_; }

  Result<void> Write(std::string_view bytes);
  // Returns once the content is on the storage device.
  Result<void> Sync();
  Result<void> Close();

 private:
  WritableFile(int handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

  int handle_ = -1;
  std::filesystem::path path_;
};

// The lock is held through another open of the file, in this process or another.
inline constexpr ErrorCode kLockHeld{"file is locked by another holder"};

// An exclusive lock on a whole file, for processes (and threads of one process)
// that take turns. Two opens of the file conflict even inside one process, and
// the lock stays until this object lets it go, whatever other descriptors of
// the file are closed meanwhile. It ends with the process at the latest.
class FileLock {
 public:
  // Opens `path` for reading and writing (created owner-only when missing; a
  // final link is refused) and locks it without waiting: kLockHeld when
  // another holder has it.
  static Result<FileLock> Acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Close(); }

  // Unlocks and closes; a second call does nothing.
  void Close();

 private:
  explicit FileLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Moves `source` over `target` (same folder), replacing it atomically, and
// returns once the move itself is on the storage device.
Result<void> ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace dv::platform
