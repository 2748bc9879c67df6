/*
 * Path and file helpers for the update machinery. They say where the installed executable, the
 * update folder and each transaction's files live, and they make operation IDs, SHA-256 hashes and
 * the update lock. AtomicFile and AtomicCopy both go through WriteThroughTemporary, which fills a
 * temporary file in the target's folder. That file replaces the target only once it is complete
 * and synced. VerifyVersion runs an executable's version command and compares what it prints.
 */
#include "update/files.h"

#include <array>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "core/random.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "net/client.h"
#include "net/http.h"
#include "platform/run.h"

namespace dv::update {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 256 * 1024;

// Fails unless nothing, or a regular file, is at `path`.
Result<void> CheckDestination(const fs::path& path) {
  auto type = platform::LinkType(path);
  if (!type) {
    if (type.error().Is(platform::kNotExist)) return {};
    return Fail(type.error());
  }
  if (*type != platform::FileType::kRegular) return Fail("destination is not a regular file");
  return {};
}

// Writes what `fill` puts into a temporary file beside `path`, then moves it
// over `path`.
template <typename Fill>
Result<void> WriteThroughTemporary(const fs::path& path, FileKind kind, Fill&& fill) {
  DV_TRY(CheckDestination(path));
  // The temporary file sits beside the target, so the final replace stays within one folder.
  auto file = platform::WritableFile::CreateTemp(path.parent_path(), ".update-");
  if (!file) return Fail(file.error());
  // Removes the temporary file on every early return; Keep is called only after the replace has
  // moved it away.
  platform::RemoveOnExit guard(file->path());
  // Permissions are narrowed before any content is written.
  DV_TRY(platform::RestrictToOwner(
      file->path(), kind == FileKind::kExecutable ? platform::OwnerAccess::kExecutable : platform::OwnerAccess::kFile));
  DV_TRY(fill(*file));
  // Synced and closed before the replace, so the target only ever names a complete file.
  DV_TRY(file->Sync());
  DV_TRY(file->Close());
  DV_TRY(Replace(file->path(), path));
  guard.Keep();
  return {};
}

}  // namespace

std::string ExecutableName(std::string_view base) {
  // On Windows "candidate" becomes "candidate.exe"; elsewhere names stay as given.
  return platform::kWindowsHost ? std::string(base) + ".exe" : std::string(base);
}

fs::path InstalledPath(const fs::path& home) { return home / ".deskvigil" / "bin" / ExecutableName(); }

fs::path UpdateFolder(const fs::path& home) { return home / ".deskvigil" / "updates"; }

TransactionPaths Transaction(const fs::path& update_folder, std::string_view id) {
  // The id is joined as it is; Apply builds these paths only after ValidOperationID has accepted
  // the id.
  const fs::path folder = update_folder / std::string(id);
  return {
      .folder = folder,
      .package = folder / "package",
      .candidate = folder / ExecutableName("candidate"),
      .updater = folder / ExecutableName("updater"),
      .ready = folder / "ready",
  };
}

Result<std::string> HealthURL(std::string_view listen) {
  auto url = net::ParseURL(fmt::format("http://{}", listen));
  if (!url || url->host.empty()) return Fail("invalid update health address");
  std::string host = url->host;
  if (host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (host == "::") {
    host = "[::1]";
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return fmt::format("http://{}:{}/healthz", host, url->port);
}

Result<void> PrivateDir(const fs::path& path) {
  DV_TRY(platform::CreateFolders(path));
  auto type = platform::LinkType(path);
  if (!type) return Fail(type.error());
  // Checked after creation, so a path that already existed as something other than a directory is
  // rejected.
  if (*type != platform::FileType::kDirectory) return Fail("update directory must not be a symlink");
  return platform::RestrictToOwner(path, platform::OwnerAccess::kFolder);
}

std::string OperationID() {
  std::array<std::uint8_t, 16> bytes{};
  // 16 random bytes, hex-encoded into the 32 characters ValidOperationID requires.
  core::SecureRandomBytes(bytes);
  return core::HexEncode(bytes);
}

bool ValidOperationID(std::string_view id) {
  // Exactly 32 characters, all lowercase hex digits.
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> FileHash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read file", path.string());
  crypto::SHA256Stream hash;
  std::vector<char> buffer(kCopyPiece);
  // The last short read sets eof and fail but still reports its bytes through gcount; only bad
  // marks a read error. An empty file hashes as empty input.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return Failf("read {}: input error", path.string());
  return core::HexEncode(hash.Finish());
}

Result<platform::FileLock> Acquire(const fs::path& path) {
  // A lock path that exists as anything other than a regular file is refused before locking.
  if (auto type = platform::LinkType(path); type) {
    if (*type != platform::FileType::kRegular) return Fail("invalid update lock");
  } else if (!type.error().Is(platform::kNotExist)) {
    return Fail(type.error());
  }
  auto lock = platform::FileLock::Acquire(path);
  if (!lock) {
    // A lock held elsewhere becomes kConflict, the one error Apply waits on and retries.
    if (lock.error().Is(platform::kLockHeld)) return Fail(kConflict);
    return Fail(lock.error());
  }
  DV_TRY(platform::RestrictToOwner(path, platform::OwnerAccess::kFile));
  return lock;
}

Result<void> AtomicFile(const fs::path& path, std::string_view bytes, FileKind kind) {
  return WriteThroughTemporary(path, kind, [&](platform::WritableFile& file) { return file.Write(bytes); });
}

Result<void> AtomicCopy(const fs::path& path, const fs::path& source, FileKind kind) {
  return WriteThroughTemporary(path, kind, [&](platform::WritableFile& file) -> Result<void> {
    std::ifstream in(source, std::ios::binary);
    if (!in) return Failf("open {}: cannot read file", source.string());
    std::vector<char> buffer(kCopyPiece);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      DV_TRY(file.Write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))));
    }
    if (in.bad()) return Failf("read {}: input error", source.string());
    return {};
  });
}

Result<void> Replace(const fs::path& source, const fs::path& destination) {
  // A rename never meets the sharing violations a Windows host retries on.
  return platform::ReplaceFile(source, destination);
}

bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  // canonical resolves links and needs the path to exist, so a missing path makes the two paths
  // count as different.
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  // On Windows the comparison ignores case.
  if constexpr (platform::kWindowsHost) return net::EqualFold(ca.string(), cb.string());
  return ca == cb;
}

Result<void> VerifyVersion(std::stop_token stop, const fs::path& executable, std::string_view version) {
  auto wrap = [](Error e) { return Fail(e.Wrap("candidate version check")); };
  platform::ProgramPlace place;
  place.folder = executable.parent_path();
  // Enough for the program to find its own way, nothing of the daemon's.
  place.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"};
  // Runs "<executable> version" from its own folder, keeping at most 4096 bytes of output and
  // stopping after 5 s.
  auto ran = platform::RunProgramFor(
      {executable.string(), "version"}, std::move(stop), 4096, std::chrono::seconds(5), place);
  if (!ran) return wrap(std::move(ran).error());
  if (ran->exit_status != 0) return wrap(Error(fmt::format("exit status {}", ran->exit_status)));
  // The trimmed output must equal version exactly. A mismatch is reported without the wrapping
  // that run failures get.
  if (core::TrimSpace(ran->out) != version) return Fail("candidate version mismatch");
  return {};
}

}  // namespace dv::update
