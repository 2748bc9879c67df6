/*
 * Answers Releases from the release repository through one net::ReleaseFetcher, which New builds
 * with this module's error words and handshake bound. Latest first reads the main branch's commit.
 * It then lists the service folder, the chosen version's folder and its SHA256SUMS, all at that
 * commit, so the version, package and checksum it returns come from one state of the repository.
 * Download later fetches the package by the same commit and version through RawPath, bounded at
 * kMaxPackageBytes.
 */
#include "update/repository.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

namespace dv::update {
namespace {

// The folder of a version: "service/v<version>".
std::string VersionFolder(std::string_view version) {
  // Only "v<version>" passes through net::PathSegment; the "service/" prefix is fixed.
  return "service/" + net::PathSegment("v" + std::string(version));
}

}  // namespace

Result<std::unique_ptr<RepositoryClient>> RepositoryClient::New(net::ReleaseSource source) {
  const net::FetchWords words{.fetch = "fetch release",
                              .server = "release server",
                              .read = "read release",
                              .redirect = kUntrustedRedirect,
                              .too_large = kTooLarge,
                              .decode = "decode release metadata"};
  auto fetch = net::ReleaseFetcher::New(std::move(source), words, {.handshake_timeout = kHandshakeTimeout});
  if (!fetch) return Fail(fetch.error());
  return std::unique_ptr<RepositoryClient>(new RepositoryClient(std::move(*fetch)));
}

Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment() {
  auto source = net::ReleaseSourceFromEnvironment();
  if (!source) return Fail(source.error());
  return RepositoryClient::New(std::move(*source));
}

std::string RepositoryClient::RawPath(std::string_view commit, std::string_view version, std::string_view file) {
  return net::ReleaseFetcher::RawPath(commit, VersionFolder(version), file);
}

Result<Release> RepositoryClient::Latest(std::stop_token stop, std::string_view system, std::string_view processor) {
  auto commit = fetch_.MainCommit(stop);
  if (!commit) return Fail(commit.error());
  // The commit is checked before it goes into the path of any later request.
  if (!ValidCommit(*commit)) return Fail(kInvalidCommit);

  auto folders = fetch_.List(stop, "service", *commit);
  if (!folders) return Fail(folders.error());
  std::vector<std::string> versions;
  for (const net::RepositoryEntry& e : *folders) {
    // Only directories named "v" plus a valid stable version count, so "v1.2" or a file named
    // "v1.2.3" is skipped. The "v" is dropped from the stored version.
    if (e.Type == "dir" && e.Name.starts_with('v') && ValidStable(std::string_view(e.Name).substr(1))) {
      versions.push_back(e.Name.substr(1));
    }
  }
  if (versions.empty()) return Fail(kNoRelease);
  // Newest first; of two that differ only in build metadata, the later text.
  const auto newest = std::min_element(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    // Every version here passed ValidStable, so the comparison cannot fail and value_or only
    // unwraps. Treating a newer a as "less" makes min_element pick the newest. With equal numbers,
    // such as "1.2.0+b" and "1.2.0+a", the greater text "1.2.0+b" wins.
    const int c = CompareStable(a, b).value_or(0);
    return c != 0 ? c > 0 : a > b;
  });

  Release release;
  release.Version = *newest;
  release.Commit = *commit;
  // The platform is checked only after a version is found, so with no releases an unsupported
  // platform still fails with kNoRelease.
  auto archive = ArchiveName(release.Version, system, processor);
  if (!archive) return Fail(archive.error());
  release.Archive = std::move(*archive);

  auto files = fetch_.List(stop, VersionFolder(release.Version), release.Commit);
  if (!files) return Fail(files.error());
  const bool listed = std::any_of(files->begin(), files->end(), [&](const net::RepositoryEntry& e) {
    // The package must be listed as a file of 1 to kMaxPackageBytes bytes, the same bound Download
    // enforces on the bytes.
    return e.Type == "file" && e.Name == release.Archive && e.Size >= 1 && e.Size <= kMaxPackageBytes;
  });
  if (!listed) return Failf("release package unavailable for {}/{}", system, processor);

  auto sums = fetch_.Text(stop, RawPath(release.Commit, release.Version, "SHA256SUMS"), kMaxChecksumBytes);
  if (!sums) return Fail(sums.error());
  // The SHA256SUMS line is looked up by the exact archive name. The two codes passed here are the
  // failures FindChecksum reports.
  auto checksum = net::FindChecksum(*sums, release.Archive, kBadChecksum, kChecksumMissing);
  if (!checksum) return Fail(checksum.error());
  release.SHA256 = std::move(*checksum);
  release.NotesURL = fetch_.Origin() + RawPath(release.Commit, release.Version, "README.md");
  return release;
}

Result<void> RepositoryClient::Download(std::stop_token stop, const Release& release, const Sink& sink) {
  const bool pinned = ValidCommit(release.Commit) && ValidStable(release.Version) &&
                      release.Archive.find_first_of("/\\") == std::string::npos;
  if (!pinned) return Fail(kInvalidPinned);
  return fetch_.Get(std::move(stop), RawPath(release.Commit, release.Version, release.Archive), kMaxPackageBytes, sink);
}

}  // namespace dv::update
