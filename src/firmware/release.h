// Firmware releases of the desk devices as the release repository publishes
// them: one folder per device model, one sub-folder "v<major>.<minor>" per
// version, holding the application image, its SHA256SUMS and release notes.
//
// A Release names one image completely (commit, size, checksum), so that what
// is downloaded later can be held to exactly what was found. Releases is what
// the device manager asks of the repository; RepositoryClient
// (firmware/repository.h) answers it over HTTPS, and tests answer it with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace dv::firmware {

// The repository publishes no release for the model; the device manager shows
// this as "no release", not as a failed check.
inline constexpr ErrorCode kNoRelease{"no stable firmware release published for device model"};

inline constexpr ErrorCode kInvalidModel{"invalid device model"};
inline constexpr ErrorCode kInvalidVersion{"firmware version must be v<major>.<minor>"};
inline constexpr ErrorCode kInvalidCommit{"invalid firmware release commit"};
inline constexpr ErrorCode kDuplicateAsset{"duplicate firmware application asset"};
inline constexpr ErrorCode kAssetUnavailable{"firmware application asset unavailable"};
inline constexpr ErrorCode kBadChecksum{"invalid or duplicate firmware checksum"};
inline constexpr ErrorCode kChecksumMissing{"firmware checksum missing"};
inline constexpr ErrorCode kInvalidPinned{"invalid pinned firmware release"};
inline constexpr ErrorCode kSizeMismatch{"downloaded firmware size mismatch"};
inline constexpr ErrorCode kChecksumMismatch{"downloaded firmware checksum mismatch"};

// The sizes an application image may have, in bytes.
inline constexpr std::int64_t kMinImageSize = 288;
inline constexpr std::int64_t kMaxImageSize = 4 * 1024 * 1024;

struct Release {
  std::string Model;
  std::string Version;   // "v<major>.<minor>"
  std::string Commit;    // the main branch's commit the release was read at
  std::string Filename;  // AssetName(Model, Version)
  std::string SHA256;    // of the image, lower-case hex
  std::int64_t Size = 0;
  std::string NotesURL;  // the version's README.md at that commit

  friend bool operator==(const Release&, const Release&) = default;
};

constexpr auto RecordOf(std::type_identity<Release>) {
  using R = Release;
  return core::Describe("Release",
                        core::Field{"model", &R::Model},
                        core::Field{"version", &R::Version},
                        core::Field{"commit", &R::Commit},
                        core::Field{"filename", &R::Filename},
                        core::Field{"sha256", &R::SHA256},
                        core::Field{"size", &R::Size},
                        core::Field{"notes_url", &R::NotesURL});
}

using core::ToJSON;

// 1 to 32 letters, digits, "_", "." and "-", the first a letter or digit.
bool ValidModel(std::string_view model);
// "v<major>.<minor>", both numbers without leading zeros, shorter than 32 bytes.
bool ValidVersion(std::string_view version);
// 40 to 64 lower-case hexadecimal digits.
bool ValidCommit(std::string_view commit);
// 64 lower-case hexadecimal digits.
bool ValidChecksum(std::string_view checksum);

// Orders two versions by major, then minor number, as numbers of any length:
// -1, 0 or 1. Fails with kInvalidVersion unless both are valid.
Result<int> Compare(std::string_view a, std::string_view b);

// The application image's name: "deskvigil-<model>-<version>.bin".
std::string AssetName(std::string_view model, std::string_view version);

// The checksum of `filename` in a SHA256SUMS text: of the lines (split at line
// feeds) that are exactly two fields separated by white space, the one whose
// second field is `filename`, with or without one leading "*" (binary mode).
// Lines of other shapes, or for other files, are skipped. Fails with
// kBadChecksum when the checksum of that line is not valid or a second line
// names the file, with kChecksumMissing when no line does.
Result<std::string> FindChecksum(std::string_view sums, std::string_view filename);

// Called with the number of bytes received so far.
using Progress = std::function<void(std::int64_t received)>;

// The release repository as the device manager uses it. Implementations may be
// called from several threads at once; each call ends early, failing, once
// `stop` is triggered.
class Releases {
 public:
  virtual ~Releases() = default;
  // The newest release published for `model`.
  virtual Result<Release> Latest(std::stop_token stop, std::string_view model) = 0;
  // The image of a release found by Latest (its bytes, in a string as the image
  // checks take them), verified against its size and checksum; `progress`
  // (optional) follows the transfer.
  virtual Result<std::string> Download(std::stop_token stop, const Release& release, const Progress& progress) = 0;
};

}  // namespace dv::firmware
