/*
 * Wraps POSIX file calls for type checks, owner-only permissions, folder creation, whole-file
 * reads, appends, locking and atomic replacement. Failures become errors worded "<op> <path>:
 * <reason>", and a missing path keeps the kNotExist identity. Calls that can be interrupted are
 * repeated on EINTR through Retry. WritableFile and FileLock each own one descriptor, set to -1
 * once moved from or closed. The order CreateTemp, Write, Sync, Close, ReplaceFile gets both a
 * file's content and its new name onto the disk.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "platform/posix/reason.h"

namespace dv::platform {
namespace {

namespace fs = std::filesystem;

// "<op> <path>: <reason>"; a missing path keeps the kNotExist identity.
Error SystemError(std::string_view op, const fs::path& path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path.string(), Reason(err));
  if (err == ENOENT) return Error(kNotExist, std::move(message));
  return Error(std::move(message));
}

// Repeats call while it fails with EINTR; any other result, including other errors with errno set,
// is returned as is.
int Retry(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Flushes a folder's entry list by calling fsync on a read-only folder descriptor; errno is saved
// before close can overwrite it.
Result<void> SyncFolder(const fs::path& folder) {
  const int fd = Retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(SystemError("open", folder, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError("sync", folder, err));
  return {};
}

}  // namespace

// Uses lstat, so a symlink reports kSymlink, not its target's type; FIFOs, sockets and devices are
// kOther.
Result<FileType> LinkType(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SystemError("lstat", path, errno));
  if (S_ISREG(st.st_mode)) return FileType::kRegular;
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileType::kSymlink;
  return FileType::kOther;
}

Result<void> RestrictToOwner(const fs::path& path, OwnerAccess access) {
  // Files get 0600 (owner read and write), folders 0700 (adds search).
  const mode_t mode = access == OwnerAccess::kFile ? 0600 : 0700;
  // An O_PATH handle pins the object we looked at, so the mode lands on it and
  // not on whatever a link swapped in afterwards would point to.
  const int fd = Retry([&] { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("stat", path, err));
  }
  // With O_PATH and O_NOFOLLOW a final symlink is opened as the link itself, so fstat sees it here
  // and it is refused with ELOOP.
  if (S_ISLNK(st.st_mode)) {
    ::close(fd);
    return Fail(SystemError("chmod", path, ELOOP));
  }
  // Already so: nothing to change. A chmod that changes nothing still writes
  // the inode's change time, and the hook reads the configuration on every event.
  if ((st.st_mode & 07777) == mode) {
    ::close(fd);
    return {};
  }
  // chmod through the /proc/self/fd entry reaches the pinned inode; fchmod does not accept O_PATH
  // descriptors.
  const std::string handle_path = fmt::format("/proc/self/fd/{}", fd);
  int rc = ::chmod(handle_path.c_str(), mode);
  int err = errno;
  if (rc != 0 && err == ENOENT) {
    // No /proc: fall back to the name; the type was checked just above.
    rc = ::fchmodat(AT_FDCWD, path.c_str(), mode, 0);
    err = errno;
  }
  ::close(fd);
  if (rc != 0) return Fail(SystemError("chmod", path, err));
  return {};
}

// Walks up from path to the first existing folder, collecting missing levels, then creates them
// top-down with mode 0700. For a/b/c where only a exists, missing is [a/b/c, a/b] and mkdir runs
// on a/b, then a/b/c. A non-folder on the way fails with ENOTDIR; EEXIST is accepted, so a folder
// created meanwhile does not fail the call.
Result<void> CreateFolders(const fs::path& path) {
  if (path.empty()) return {};
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SystemError("mkdir", p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return Fail(SystemError("stat", p, errno));
    missing.push_back(p);
    // The root is its own parent; stop there instead of looping.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", *it, errno));
  }
  return {};
}

// Reads a regular file to its end in 16 KiB chunks; with kRefuse, a final symlink makes open fail
// instead of being followed.
Result<std::string> ReadWholeFile(const fs::path& path, FinalLink link) {
  // Not blocking on the open of a FIFO, which the type check below then refuses.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == FinalLink::kRefuse ? O_NOFOLLOW : 0);
  const int fd = Retry([&] { return ::open(path.c_str(), flags); });
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat info {};
  // fstat on the descriptor checks the very object being read, not a name that could change
  // meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Failf("read {}: not a regular file", path.string());
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Creates the file owner-only if missing; O_APPEND puts every write at the end. On success the
// FILE owns the descriptor, so fclose closes it.
Result<std::FILE*> OpenForAppend(const fs::path& path) {
  const int fd = Retry([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("open", path, err));
  }
  return file;
}

Result<void> RemoveFile(const fs::path& path) {
  // A path that is already absent counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SystemError("remove", path, errno));
  return {};
}

// The paths are the same file when device and inode match after following links; if either is
// missing the answer is false, not an error.
Result<bool> SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  for (const auto& [path, st] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
    if (::stat(path->c_str(), st) != 0) {
      if (errno == ENOENT) return false;
      return Fail(SystemError("stat", *path, errno));
    }
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<void> CreateSymlink(const fs::path& target, const fs::path& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return Fail(SystemError("symlink", link, errno));
  return {};
}

// Opens or creates the lock file without following a final symlink and takes an exclusive lock
// without waiting; a lock held elsewhere gives kLockHeld. From here lock owns the descriptor, so
// every early return closes it.
Result<FileLock> FileLock::Acquire(const fs::path& path) {
  const int fd = Retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return Fail(SystemError("open", path, errno));
  FileLock lock(fd);
  // flock locks belong to the open file description: a second open in this
  // process conflicts, and closing some other descriptor of the file keeps it.
  if (Retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return Fail(kLockHeld);
    return Fail(SystemError("lock", path, errno));
  }
  return lock;
}

// Releases this lock before taking over other's descriptor, which leaves other empty.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Unlocks, then closes; does nothing on an empty lock, so it can run more than once.
void FileLock::Close() {
  if (handle_ < 0) return;
  ::flock(handle_, LOCK_UN);
  ::close(handle_);
  handle_ = -1;
}

// O_EXCL makes creation fail if anything, even a dangling link, already has the name.
Result<WritableFile> WritableFile::CreateNew(const fs::path& path) {
  const int fd =
      Retry([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return WritableFile(fd, path);
}

// mkostemp replaces the six X's in name in place with a unique suffix, so name becomes the file's
// path.
Result<WritableFile> WritableFile::CreateTemp(const fs::path& folder, std::string_view prefix) {
  std::string name = (folder / fmt::format("{}XXXXXX", prefix)).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create temporary file in", folder, errno));
  return WritableFile(fd, fs::path(name));
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (handle_ >= 0) ::close(handle_);
}

Result<void> WritableFile::Write(std::string_view bytes) {
  if (handle_ < 0) return Fail(SystemError("write", path_, EBADF));
  while (!bytes.empty()) {
    // Short writes continue from where they stopped until every byte is out.
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> WritableFile::Sync() {
  if (handle_ < 0) return Fail(SystemError("sync", path_, EBADF));
  if (Retry([&] { return ::fsync(handle_); }) != 0) return Fail(SystemError("sync", path_, errno));
  return {};
}

Result<void> WritableFile::Close() {
  if (handle_ < 0) return {};
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  const int rc = ::close(std::exchange(handle_, -1));
  // EINTR from close counts as success, since the descriptor is gone either way.
  if (rc != 0 && errno != EINTR) return Fail(SystemError("close", path_, errno));
  return {};
}

Result<void> ReplaceFile(const fs::path& source, const fs::path& target) {
  // rename replaces target in one step when both are on the same file system.
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Fail(Error(fmt::format("rename {} {}: {}", source.string(), target.string(), Reason(errno))));
  }
  // The rename is durable only once the folder's entry list is.
  fs::path folder = target.parent_path();
  // A bare file name lives in the current folder.
  if (folder.empty()) folder = ".";
  return SyncFolder(folder);
}

}  // namespace dv::platform
