// The client of the release repository for the desk devices' firmware.
//
// Every read of one release is made at one commit of the main branch, so that
// the version found, its asset listing, its checksum and later its image all
// come from the same state of the repository however it changes meanwhile.
// How the repository is reached and trusted is net/release_fetch.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "firmware/release.h"
#include "net/release_fetch.h"

namespace dv::firmware {

using net::kDefaultReleaseOrigin;
using net::ParseReleaseOrigin;
using net::ReleaseSource;
using net::ReleaseSourceFromEnvironment;

inline constexpr ErrorCode kUntrustedRedirect{"untrusted firmware redirect"};
inline constexpr ErrorCode kTooLarge{"firmware response exceeds size limit"};

// The limits of the repository's answers, in bytes.
using net::kMaxMetadataBytes;
inline constexpr std::int64_t kMaxChecksumBytes = 64 * 1024;

struct RepositoryOptions {
  ReleaseSource source;
  // The whole of one read: connecting, redirects and the body.
  core::Duration timeout = std::chrono::seconds(300);
};

// Reads releases from the repository at `source.origin`. Safe to use from
// several threads at once: it holds nothing that a request changes.
class RepositoryClient final : public Releases {
 public:
  RepositoryClient(const RepositoryClient&) = delete;
  RepositoryClient& operator=(const RepositoryClient&) = delete;

  // The main branch's commit, the model's newest version folder at that commit,
  // the image listed in it and its line of SHA256SUMS. Fails with kNoRelease
  // when the repository has no main branch, no folder for the model or no
  // valid version in it.
  Result<Release> Latest(std::stop_token stop, std::string_view model) override;
  // Fails with kInvalidPinned unless `release` names one image completely.
  Result<std::string> Download(std::stop_token stop, const Release& release, const Progress& progress) override;

  const std::string& Origin() const { return fetch_.Origin(); }

 private:
  friend Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options);
  explicit RepositoryClient(net::ReleaseFetcher fetch) : fetch_(std::move(fetch)) {}

  // The path of a file of a version at a commit, as the repository serves it raw.
  static std::string rawPath(std::string_view file,
                             std::string_view model,
                             std::string_view version,
                             std::string_view commit);

  const net::ReleaseFetcher fetch_;
};

// Fails when the origin is not an https origin, or the TLS context cannot be made.
Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options);

// NewRepositoryClient with ReleaseSourceFromEnvironment.
Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment();

}  // namespace dv::firmware
