// The program's own releases read from the release repository over HTTPS:
// every read of one release is made at one commit of the main branch, and a
// release is returned only once its name, size and checksum line have all been
// checked. How the repository is reached and trusted is net/release_fetch.h.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/release_fetch.h"
#include "update/release.h"

namespace dv::update {

// Each TLS handshake's bound; nothing else bounds a read but the caller's stop
// token.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(20);

// Reads releases from the repository at `source.origin`. Safe to use from
// several threads at once: it holds nothing that a request changes.
class RepositoryClient final : public Releases {
 public:
  static Result<std::unique_ptr<RepositoryClient>> New(net::ReleaseSource source);

  // The newest stable version folder at the main branch's commit, its package
  // for the system and processor, and the package's line of SHA256SUMS.
  Result<Release> Latest(std::stop_token stop, std::string_view system, std::string_view processor) override;
  // The package's bytes, at most kMaxPackageBytes, as they arrive.
  Result<void> Download(std::stop_token stop, const Release& release, const Sink& sink) override;

  const std::string& Origin() const { return fetch_.Origin(); }

  // The raw path of `file` in the folder of `version` at `commit`.
  static std::string RawPath(std::string_view commit, std::string_view version, std::string_view file);

 private:
  explicit RepositoryClient(net::ReleaseFetcher fetch) : fetch_(std::move(fetch)) {}

  const net::ReleaseFetcher fetch_;
};

// RepositoryClient::New with net::ReleaseSourceFromEnvironment.
Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment();

}  // namespace dv::update
