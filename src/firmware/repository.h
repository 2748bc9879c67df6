// The client of the release repository: a Git hosting service's REST interface
// and raw files, read over HTTPS.
//
// Every read of one release is made at one commit of the main branch, so that
// the version found, its asset listing, its checksum and later its image all
// come from the same state of the repository however it changes meanwhile. The
// server is trusted only through a fully verified TLS connection (chain, dates,
// host name) to the configured origin; redirects are followed only to that same
// origin over HTTPS, a few at most. Answers are limited in size while they
// arrive: a declared length over the limit is refused before its body is read,
// and no more than the limit and one byte is ever taken in.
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
#include "crypto/tls.h"
#include "crypto/x509.h"
#include "firmware/release.h"
#include "net/client.h"

namespace dv::firmware {

// Where releases are published unless DESKVIGIL_RELEASE_ORIGIN says otherwise.
inline constexpr std::string_view kDefaultReleaseOrigin = "https://git.deskvigil.com";

inline constexpr ErrorCode kUntrustedRedirect{"untrusted firmware redirect"};
inline constexpr ErrorCode kTooLarge{"firmware response exceeds size limit"};

// The limits of the repository's answers, in bytes.
inline constexpr std::int64_t kMaxMetadataBytes = 2 * 1024 * 1024;
inline constexpr std::int64_t kMaxChecksumBytes = 64 * 1024;

// Requests made for one read, the first included; a redirect that would need
// more is refused.
inline constexpr int kMaxRequests = 5;

// The release repository, for the firmware and for the program's own releases.
struct ReleaseSource {
  std::string origin = std::string(kDefaultReleaseOrigin);  // "https://host" or "https://host:port"
  // Trusted for the origin instead of the system's authorities; none: the system's.
  std::vector<crypto::Certificate> authorities;
};

// Checks that `text` is an https origin: scheme and host, an optional port,
// nothing else (no user information, path, query or fragment; a lone "/" is
// dropped). Returns it with the scheme and host in lower case.
Result<std::string> ParseReleaseOrigin(std::string_view text);

// DESKVIGIL_RELEASE_ORIGIN (unset or empty: kDefaultReleaseOrigin) and the
// certificates of the PEM file DESKVIGIL_RELEASE_CA_FILE (unset or empty: the
// system's authorities). An origin that is not an https origin, or a file that
// cannot be read or holds no certificate, is an error naming the variable; the
// caller then has no release client.
Result<ReleaseSource> ReleaseSourceFromEnvironment();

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

  const std::string& Origin() const { return origin_; }

 private:
  friend Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options);
  RepositoryClient(std::string origin, net::URL origin_url, crypto::TLSClientContext tls, core::Duration timeout)
      : origin_(std::move(origin)), origin_url_(std::move(origin_url)), tls_(std::move(tls)), timeout_(timeout) {}

  // GETs Origin + `path` into `out`, at most `limit` bytes; `missing` is the
  // failure a 404 answer means for this path. `progress` hears of every piece.
  Result<void> get(std::stop_token stop,
                   std::string_view path,
                   std::int64_t limit,
                   const ErrorCode& missing,
                   std::string& out,
                   const Progress& progress = {}) const;
  // get, limited to kMaxMetadataBytes, decoded as JSON.
  template <typename T>
  Result<T> json(std::stop_token stop, std::string_view path, const ErrorCode& missing) const;
  // The answer's head for `url`, following the redirects the policy allows.
  Result<std::unique_ptr<net::ResponseStream>> open(std::stop_token stop,
                                                    std::string url,
                                                    std::chrono::steady_clock::time_point deadline) const;
  bool trustedRedirect(const net::URL& next) const;
  // The path of a file of a version at a commit, as the repository serves it raw.
  static std::string rawPath(std::string_view file,
                             std::string_view model,
                             std::string_view version,
                             std::string_view commit);

  const std::string origin_;
  const net::URL origin_url_;
  const crypto::TLSClientContext tls_;
  const core::Duration timeout_;
};

// Fails when the origin is not an https origin, or the TLS context cannot be made.
Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options);

// NewRepositoryClient with ReleaseSourceFromEnvironment.
Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment();

}  // namespace dv::firmware
