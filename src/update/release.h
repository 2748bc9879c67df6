// The program's own releases as the release repository publishes them: one
// folder "service/v<version>" per stable version, holding one package per
// system and processor, its SHA256SUMS and release notes.
//
// A Release names one package completely (commit, file name, checksum), so that
// what is downloaded later is held to exactly what was found. Releases is what
// the update manager asks of the repository; RepositoryClient
// (update/repository.h) answers it over HTTPS, and tests answer it with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace dv::update {

inline constexpr ErrorCode kNoRelease{"no stable service release published"};
inline constexpr ErrorCode kInvalidCommit{"invalid release commit"};
inline constexpr ErrorCode kBadChecksum{"invalid or duplicate package checksum"};
inline constexpr ErrorCode kChecksumMissing{"package checksum missing"};
inline constexpr ErrorCode kInvalidPinned{"invalid pinned release"};
inline constexpr ErrorCode kInvalidStable{"invalid stable version"};
inline constexpr ErrorCode kStableRequired{"stable semantic version required"};
inline constexpr ErrorCode kUntrustedRedirect{"untrusted release redirect"};
inline constexpr ErrorCode kTooLarge{"release response exceeds size limit"};

// The limits of the repository's answers, in bytes.
inline constexpr std::int64_t kMaxMetadataBytes = 2 * 1024 * 1024;
inline constexpr std::int64_t kMaxChecksumBytes = 64 * 1024;
inline constexpr std::int64_t kMaxPackageBytes = 64 * 1024 * 1024;

struct Release {
  std::string Version;  // stable, without a leading "v"
  std::string Commit;   // the main branch's commit the release was read at
  std::string Archive;  // the package's file name
  std::string SHA256;   // of the package, lower-case hex
  std::string NotesURL; // the version's README.md at that commit

  friend bool operator==(const Release&, const Release&) = default;
};

constexpr auto RecordOf(std::type_identity<Release>) {
  using R = Release;
  return core::Describe("Release",
                        core::Field{"version", &R::Version},
                        core::Field{"commit", &R::Commit},
                        core::Field{"archive", &R::Archive},
                        core::Field{"sha256", &R::SHA256},
                        core::Field{"notes_url", &R::NotesURL});
}

// "MAJOR.MINOR.PATCH", no leading zeros, optional "+build" metadata, no
// pre-release part.
bool ValidStable(std::string_view version);
// 40 to 64 lower-case hexadecimal digits.
bool ValidCommit(std::string_view commit);
// 64 lower-case hexadecimal digits.
bool ValidChecksum(std::string_view checksum);

// -1, 0 or 1 as `a` is older than, as old as or newer than `b`; build metadata
// never counts. Fails with kStableRequired unless both are stable.
Result<int> CompareStable(std::string_view a, std::string_view b);

// "deskvigil-v<version>-<system>-<processor>" and ".zip" for windows,
// ".tar.gz" for darwin and linux. Fails with "unsupported platform S/P" or
// kInvalidStable.
Result<std::string> ArchiveName(std::string_view version, std::string_view system, std::string_view processor);

// Where a release's bytes go as they arrive; a failure ends the download.
using Sink = std::function<Result<void>(std::string_view piece)>;

class Releases {
 public:
  virtual ~Releases() = default;
  // The newest stable release with a package for the system and processor.
  virtual Result<Release> Latest(std::stop_token stop, std::string_view system, std::string_view processor) = 0;
  // Writes the package's bytes to `sink` as they arrive; fails with
  // kInvalidPinned unless `release` names one package completely.
  virtual Result<void> Download(std::stop_token stop, const Release& release, const Sink& sink) = 0;
};

}  // namespace dv::update
