/*
 * Answers Releases through a ReleaseFetcher. Latest resolves the main branch's commit and reads
 * everything else at that one commit: the model's version folders, the newest version's folder and
 * its SHA256SUMS. The result is a Release pinned to commit, size and checksum. Download accepts
 * only such a fully pinned Release. It fetches the image from that commit and rejects any byte
 * count or SHA-256 that differs from the pinned values.
 */
#include "firmware/repository.h"

#include "core/text.h"
#include "crypto/crypto.h"

namespace dv::firmware {
namespace {

// The model's folder, or a version's folder in it.
std::string Folder(std::string_view model, std::string_view version = {}) {
  std::string folder = "device/" + net::PathSegment(model);
  if (!version.empty()) folder += "/" + net::PathSegment(version);
  return folder;
}

// Every field Download uses to build the path or check the result must pass the same checks that
// Latest's own values pass.
bool Pinned(const Release& r) {
  return ValidModel(r.Model) && ValidVersion(r.Version) && ValidCommit(r.Commit) && ValidChecksum(r.SHA256) &&
         r.Filename == AssetName(r.Model, r.Version) && r.Size >= kMinImageSize && r.Size <= kMaxImageSize;
}

}  // namespace

Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options) {
  const net::FetchWords words{.fetch = "fetch firmware release",
                              .server = "firmware server",
                              .read = "read firmware release",
                              .redirect = kUntrustedRedirect,
                              .too_large = kTooLarge,
                              .decode = "decode firmware metadata"};
  auto fetch = net::ReleaseFetcher::New(std::move(options.source), words, {.timeout = options.timeout});
  if (!fetch) return Fail(fetch.error());
  return std::unique_ptr<RepositoryClient>(new RepositoryClient(std::move(*fetch)));
}

Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment() {
  auto source = ReleaseSourceFromEnvironment();
  if (!source) return Fail(source.error());
  RepositoryOptions options;
  options.source = std::move(*source);
  return NewRepositoryClient(std::move(options));
}

std::string RepositoryClient::rawPath(std::string_view file,
                                      std::string_view model,
                                      std::string_view version,
                                      std::string_view commit) {
  return net::ReleaseFetcher::RawPath(commit, Folder(model, version), file);
}

Result<Release> RepositoryClient::Latest(std::stop_token stop, std::string_view model) {
  if (!ValidModel(model)) return Fail(kInvalidModel);

  // A missing main branch is reported as kNoRelease, not as a fetch failure.
  auto branch = fetch_.MainCommit(stop, &kNoRelease);
  if (!branch) return Fail(branch.error());
  const std::string commit = std::move(*branch);
  if (!ValidCommit(commit)) return Fail(kInvalidCommit);

  auto versions = fetch_.List(stop, Folder(model), commit, &kNoRelease);
  if (!versions) return Fail(versions.error());
  std::string newest;
  for (const net::RepositoryEntry& e : *versions) {
    if (e.Type != "dir" || !ValidVersion(e.Name)) continue;
    // Both names are already valid, so Compare cannot fail here. Among v1.9, v1.10 and v2.0, the
    // result is v2.0.
    if (newest.empty() || Compare(e.Name, newest).value_or(0) > 0) newest = e.Name;
  }
  if (newest.empty()) return Fail(kNoRelease);

  Release release;
  release.Model = model;
  release.Version = newest;
  release.Commit = commit;
  release.Filename = AssetName(model, newest);

  // A missing version folder or image at a commit that lists the version means
  // the release is incomplete, not absent.
  auto assets = fetch_.List(stop, Folder(model, newest), commit, &kAssetUnavailable);
  if (!assets) return Fail(assets.error());
  int found = 0;
  for (const net::RepositoryEntry& e : *assets) {
    // A file of the right name but outside the allowed sizes is ignored as if absent, so it ends
    // in kAssetUnavailable rather than a size error.
    if (e.Type != "file" || e.Name != release.Filename || e.Size < kMinImageSize || e.Size > kMaxImageSize) continue;
    // A second matching file fails the lookup instead of picking one.
    if (++found > 1) return Fail(kDuplicateAsset);
    release.Size = e.Size;
  }
  if (found == 0) return Fail(kAssetUnavailable);

  // A missing SHA256SUMS is reported as kChecksumMissing, the same error as a sums file with no
  // line for the image.
  auto sums = fetch_.Text(stop, rawPath("SHA256SUMS", model, newest, commit), kMaxChecksumBytes, &kChecksumMissing);
  if (!sums) return Fail(sums.error());
  auto checksum = FindChecksum(*sums, release.Filename);
  if (!checksum) return Fail(checksum.error());
  release.SHA256 = std::move(*checksum);
  // The notes URL is built from the same pinned commit and is not fetched here.
  release.NotesURL = fetch_.Origin() + rawPath("README.md", model, newest, commit);
  return release;
}

Result<std::string> RepositoryClient::Download(std::stop_token stop, const Release& release, const Progress& progress) {
  if (!Pinned(release)) return Fail(kInvalidPinned);
  std::string image;
  DV_TRY(fetch_.Get(
      std::move(stop),
      rawPath(release.Filename, release.Model, release.Version, release.Commit),
      release.Size,
      [&](std::string_view piece) -> Result<void> {
        image.append(piece);
        // Progress reports the running total of bytes received, not the size of each piece.
        if (progress) progress(static_cast<std::int64_t>(image.size()));
        return {};
      },
      &kAssetUnavailable));
  // Both size and digest are checked after the whole transfer. On any mismatch the image is not
  // returned.
  if (static_cast<std::int64_t>(image.size()) != release.Size) return Fail(kSizeMismatch);
  // The digest is compared as hex text against the pinned checksum.
  if (core::HexEncode(crypto::SHA256(core::AsBytes(image))) != release.SHA256) return Fail(kChecksumMismatch);
  return image;
}

}  // namespace dv::firmware
