// Reads from the release repository: the origin it is configured by and the
// fetch that every release client (the firmware's, the program's own) makes of
// it.
//
// The server is trusted only through a fully verified TLS connection (chain,
// dates, host name) to the configured origin; redirects are followed only to
// that same origin over HTTPS, a few at most. Answers are limited in size while
// they arrive: a declared length over the limit is refused before its body is
// read, and no more than the limit and one byte is ever taken in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "crypto/tls.h"
#include "crypto/x509.h"
#include "net/client.h"

namespace dv::net {

// Where releases are published unless DESKVIGIL_RELEASE_ORIGIN says otherwise.
inline constexpr std::string_view kDefaultReleaseOrigin = "https://git.deskvigil.com";

// Requests made for one read, the first included; a redirect that would need
// more is refused.
inline constexpr int kMaxReleaseRequests = 5;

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

// The checksum of `filename` in a SHA256SUMS text: of the lines (split at line
// feeds) that are exactly two fields separated by white space, the one whose
// second field is `filename`, with or without one leading "*" (binary mode).
// Lines of other shapes, or for other files, are skipped. Fails with `bad`
// when the checksum of that line is not 64 lower-case hexadecimal digits or a
// second line names the file, with `missing` when no line does.
Result<std::string> FindChecksum(std::string_view sums,
                                 std::string_view filename,
                                 const ErrorCode& bad,
                                 const ErrorCode& missing);

// How a client words the failures of its reads.
struct FetchWords {
  std::string_view fetch;   // "fetch release": the request failed
  std::string_view server;  // "release server": "<server> returned HTTP <status>"
  std::string_view read;    // "read release": the body could not be read
  // The failures that callers tell apart by identity: a redirect the policy
  // does not allow, an answer over its limit.
  const ErrorCode& redirect;
  const ErrorCode& too_large;
  std::string_view decode;  // "decode release metadata": a JSON answer that is not what it should be
};

// The limit of the repository's JSON answers, in bytes.
inline constexpr std::int64_t kMaxMetadataBytes = 2 * 1024 * 1024;

// An entry of a folder listing of the repository's REST interface.
struct RepositoryEntry {
  std::string Name;
  std::string Type;  // "dir", "file", ...
  std::int64_t Size = 0;
};

// `text` escaped as one URL path segment: the unreserved characters and the
// delimiters a segment may hold (RFC 3986, section 3.3) stay, the rest, the
// slash among it, is percent-encoded.
std::string PathSegment(std::string_view text);

struct FetchOptions {
  // The whole of one read: connecting, redirects and the body; zero: none,
  // the caller's stop token bounds it.
  core::Duration timeout{};
  // The TLS handshake of each connection; zero: only `timeout` bounds it.
  core::Duration handshake_timeout{};
};

// Where a body goes as it arrives; a failure ends the read with that failure.
using FetchSink = std::function<Result<void>(std::string_view piece)>;

// GETs paths of one origin. Safe to use from several threads at once: it holds
// nothing that a request changes.
class ReleaseFetcher {
 public:
  // Fails when the origin is not an https origin, or the TLS context cannot be made.
  static Result<ReleaseFetcher> New(ReleaseSource source, FetchWords words, FetchOptions options = {});

  // GETs origin + `path` and hands its body to `sink`, at most `limit` bytes.
  // A 404 fails with `missing` when one is given; any other status but 200
  // fails as "<server> returned HTTP <status>".
  Result<void> Get(std::stop_token stop,
                   std::string_view path,
                   std::int64_t limit,
                   const FetchSink& sink,
                   const ErrorCode* missing = nullptr) const;
  // Get into memory.
  Result<std::string> Text(std::stop_token stop,
                           std::string_view path,
                           std::int64_t limit,
                           const ErrorCode* missing = nullptr) const;

  // The repository that holds every release ("deskvigil/deskvigil_release"):
  // the commit id of its main branch, as the branch record gives it (unchecked).
  Result<std::string> MainCommit(std::stop_token stop, const ErrorCode* missing = nullptr) const;
  // The entries of `folder` (path segments already escaped, "service/v1.0.0")
  // at `commit`.
  Result<std::vector<RepositoryEntry>> List(std::stop_token stop,
                                            std::string_view folder,
                                            std::string_view commit,
                                            const ErrorCode* missing = nullptr) const;
  // The path of `file` (escaped here) in `folder` at `commit`, as the
  // repository serves it raw.
  static std::string RawPath(std::string_view commit, std::string_view folder, std::string_view file);

  const std::string& Origin() const { return origin_; }

 private:
  ReleaseFetcher(
      std::string origin, URL origin_url, crypto::TLSClientContext tls, FetchWords words, FetchOptions options)
      : origin_(std::move(origin)),
        origin_url_(std::move(origin_url)),
        tls_(std::make_shared<crypto::TLSClientContext>(std::move(tls))),
        words_(words),
        options_(options) {}

  // The answer's head for `url`, following the redirects the policy allows.
  Result<std::unique_ptr<ResponseStream>> open(std::stop_token stop, std::string url) const;
  bool trustedRedirect(const URL& next) const;

  std::string origin_;
  URL origin_url_;
  std::shared_ptr<const crypto::TLSClientContext> tls_;
  FetchWords words_;
  FetchOptions options_;
};

}  // namespace dv::net
