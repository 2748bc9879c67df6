#include "firmware/repository.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/core.h>

#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "platform/files.h"
#include "platform/host.h"

namespace dv::firmware {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRepository = "deskvigil/deskvigil_release";

// What the repository's REST interface answers; other members are ignored.
struct BranchCommit {
  std::string ID;
};
struct Branch {
  BranchCommit Commit;
};
struct Entry {
  std::string Name;
  std::string Type;
  std::int64_t Size = 0;
};
using Listing = std::vector<Entry>;

constexpr auto RecordOf(std::type_identity<BranchCommit>) {
  return core::Describe("BranchCommit", core::Field{"id", &BranchCommit::ID});
}
constexpr auto RecordOf(std::type_identity<Branch>) {
  return core::Describe("Branch", core::Field{"commit", &Branch::Commit});
}
constexpr auto RecordOf(std::type_identity<Entry>) {
  return core::Describe(
      "Entry", core::Field{"name", &Entry::Name}, core::Field{"type", &Entry::Type}, core::Field{"size", &Entry::Size});
}

Result<void> Decode(const core::Json& document, Branch& out) { return core::ReadFields(document, out); }

Result<void> Decode(const core::Json& document, Listing& out) {
  if (!document.is_array()) {
    return Failf("json: cannot read {} into folder listing", core::detail::TypeName(document.type()));
  }
  out.reserve(document.size());
  for (const auto& item : document) {
    Entry entry;
    DV_TRY(core::ReadFields(item, entry, core::NullIs::kEmpty));
    out.push_back(std::move(entry));
  }
  return {};
}

// A path segment keeps the unreserved characters and the delimiters a segment
// may hold (RFC 3986, section 3.3); the rest, the slash among it, is
// percent-encoded.
bool KeptInSegment(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}
std::string Segment(std::string_view text) { return core::PercentEncode(text, KeptInSegment); }

std::string ContentsPath(std::string_view model, std::string_view version, std::string_view commit) {
  std::string path = fmt::format("/api/v1/repos/{}/contents/device/{}", kRepository, Segment(model));
  if (!version.empty()) path += "/" + Segment(version);
  return path + "?ref=" + std::string(commit);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string EffectivePort(const net::URL& url) { return url.port.empty() ? "443" : url.port; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

bool Pinned(const Release& r) {
  return ValidModel(r.Model) && ValidVersion(r.Version) && ValidCommit(r.Commit) && ValidChecksum(r.SHA256) &&
         r.Filename == AssetName(r.Model, r.Version) && r.Size >= kMinImageSize && r.Size <= kMaxImageSize;
}

}  // namespace

Result<std::string> ParseReleaseOrigin(std::string_view text) {
  auto invalid = [text](std::string_view why) {
    return Failf("invalid release origin {}: {}", core::Quote(text), why);
  };
  auto url = net::ParseURL(text);
  if (!url) return invalid(url.error().message());
  if (url->scheme != "https") return invalid("the scheme must be https");
  if (url->has_user) return invalid("user information is not allowed");
  if (text.find_first_of("?#") != std::string_view::npos || (!url->path.empty() && url->path != "/")) {
    return invalid("only scheme, host and port are allowed");
  }
  const bool ipv6 = url->host.find(':') != std::string::npos;
  const bool host_ok = ipv6 ? url->host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos
                            : !url->host.empty() && std::all_of(url->host.begin(), url->host.end(), HostChar);
  if (!host_ok) return invalid("invalid host");
  std::string origin = "https://" + (ipv6 ? "[" + Lower(url->host) + "]" : Lower(url->host));
  // "host:" parses as an empty port; an origin names a port or none.
  const std::size_t start = text.find("//") + 2;
  const std::string_view authority = text.substr(start, text.size() - start - url->path.size());
  if (!url->port.empty() || authority.ends_with(':')) {
    const auto port = core::ParseUint(url->port);
    if (!port || *port == 0 || *port > 65535) return invalid("invalid port");
    origin += ":" + std::to_string(*port);
  }
  return origin;
}

Result<ReleaseSource> ReleaseSourceFromEnvironment() {
  ReleaseSource source;
  const std::string origin = platform::Environment("DESKVIGIL_RELEASE_ORIGIN");
  if (!origin.empty()) {
    auto parsed = ParseReleaseOrigin(origin);
    if (!parsed) return Fail(parsed.error().Wrap("DESKVIGIL_RELEASE_ORIGIN"));
    source.origin = std::move(*parsed);
  }
  const std::string ca_file = platform::Environment("DESKVIGIL_RELEASE_CA_FILE");
  if (!ca_file.empty()) {
    const auto context = fmt::format("DESKVIGIL_RELEASE_CA_FILE {}", core::Quote(ca_file));
    // Trust stores are often links into the system's folders.
    auto pem = platform::ReadWholeFile(ca_file, platform::FinalLink::kFollow);
    if (!pem) return Fail(pem.error().Wrap(context));
    auto certificates = crypto::Certificate::ParsePEM(*pem);
    if (!certificates) return Fail(certificates.error().Wrap(context));
    source.authorities = std::move(*certificates);
  }
  return source;
}

Result<std::unique_ptr<RepositoryClient>> NewRepositoryClient(RepositoryOptions options) {
  auto origin = ParseReleaseOrigin(options.source.origin);
  if (!origin) return Fail(origin.error());
  auto url = net::ParseURL(*origin);
  if (!url) return Fail(url.error());
  auto tls = crypto::TLSClientContext::CreateVerifying(options.source.authorities);
  if (!tls) return Fail(tls.error());
  return std::unique_ptr<RepositoryClient>(
      new RepositoryClient(std::move(*origin), std::move(*url), std::move(*tls), options.timeout));
}

Result<std::unique_ptr<RepositoryClient>> RepositoryClientFromEnvironment() {
  auto source = ReleaseSourceFromEnvironment();
  if (!source) return Fail(source.error());
  RepositoryOptions options;
  options.source = std::move(*source);
  return NewRepositoryClient(std::move(options));
}

bool RepositoryClient::trustedRedirect(const net::URL& next) const {
  return next.scheme == "https" && !next.has_user && Lower(next.host) == origin_url_.host &&
         EffectivePort(next) == EffectivePort(origin_url_);
}

Result<std::unique_ptr<net::ResponseStream>> RepositoryClient::open(std::stop_token stop,
                                                                    std::string url,
                                                                    Clock::time_point deadline) const {
  for (int requests = 1;; ++requests) {
    net::ClientOptions o;
    o.timeout = std::max<core::Duration>(std::chrono::milliseconds(1), deadline - Clock::now());
    o.tls_context = tls_.native_handle();
    o.tls_check = crypto::VerifyPeer;
    o.stop = stop;
    net::ClientRequest request;
    request.url = url;
    auto response = net::OpenStream(request, o);
    if (!response) return Fail(response.error().Wrap("fetch firmware release"));
    (*response)->SetDeadline(deadline);
    const std::string_view location = (*response)->headers.Get("Location");
    if (!IsRedirect((*response)->status) || location.empty()) return response;

    auto next = net::ResolveReference(url, location);
    auto parsed = next ? net::ParseURL(*next) : Result<net::URL>(Fail(next.error()));
    if (requests >= kMaxRequests || !parsed || !trustedRedirect(*parsed)) {
      return Fail(Error(kUntrustedRedirect).Wrap("fetch firmware release"));
    }
    url = std::move(*next);
  }
}

Result<void> RepositoryClient::get(std::stop_token stop,
                                   std::string_view path,
                                   std::int64_t limit,
                                   const ErrorCode& missing,
                                   std::string& out,
                                   const Progress& progress) const {
  out.clear();
  auto response = open(stop, origin_ + std::string(path), Clock::now() + timeout_);
  if (!response) return Fail(response.error());
  net::ResponseStream& body = **response;
  if (body.status == 404) return Fail(missing);
  if (body.status != 200) return Failf("firmware server returned HTTP {}", body.status);

  const auto cap = static_cast<std::size_t>(limit);
  if (const std::string_view declared = body.headers.Get("Content-Length"); !declared.empty()) {
    // A length past any integer is past the limit too.
    const auto length = core::ParseUint(declared);
    if (!length || *length > cap) return Fail(kTooLarge);
  }
  for (;;) {
    auto piece = body.Read();
    if (!piece) {
      if (piece.error().Is(net::kStreamEnd)) return {};
      return Fail(piece.error().Wrap("read firmware release"));
    }
    // One byte past the limit is enough to know the answer is too long.
    out.append(piece->substr(0, cap + 1 - out.size()));
    if (out.size() > cap) return Fail(kTooLarge);
    if (progress) progress(static_cast<std::int64_t>(out.size()));
  }
}

template <typename T>
Result<T> RepositoryClient::json(std::stop_token stop, std::string_view path, const ErrorCode& missing) const {
  std::string text;
  DV_TRY(get(std::move(stop), path, kMaxMetadataBytes, missing, text));
  auto document = core::ParseJSON(text);
  if (!document) return Fail(document.error().Wrap("decode firmware metadata"));
  T out{};
  if (auto decoded = Decode(*document, out); !decoded) return Fail(decoded.error().Wrap("decode firmware metadata"));
  return out;
}

std::string RepositoryClient::rawPath(std::string_view file,
                                      std::string_view model,
                                      std::string_view version,
                                      std::string_view commit) {
  return fmt::format(
      "/{}/raw/commit/{}/device/{}/{}/{}", kRepository, commit, Segment(model), Segment(version), Segment(file));
}

Result<Release> RepositoryClient::Latest(std::stop_token stop, std::string_view model) {
  if (!ValidModel(model)) return Fail(kInvalidModel);

  auto branch = json<Branch>(stop, fmt::format("/api/v1/repos/{}/branches/main", kRepository), kNoRelease);
  if (!branch) return Fail(branch.error());
  const std::string commit = branch->Commit.ID;
  if (!ValidCommit(commit)) return Fail(kInvalidCommit);

  auto versions = json<Listing>(stop, ContentsPath(model, {}, commit), kNoRelease);
  if (!versions) return Fail(versions.error());
  std::string newest;
  for (const Entry& e : *versions) {
    if (e.Type != "dir" || !ValidVersion(e.Name)) continue;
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
  auto assets = json<Listing>(stop, ContentsPath(model, newest, commit), kAssetUnavailable);
  if (!assets) return Fail(assets.error());
  int found = 0;
  for (const Entry& e : *assets) {
    if (e.Type != "file" || e.Name != release.Filename || e.Size < kMinImageSize || e.Size > kMaxImageSize) continue;
    if (++found > 1) return Fail(kDuplicateAsset);
    release.Size = e.Size;
  }
  if (found == 0) return Fail(kAssetUnavailable);

  std::string sums;
  DV_TRY(get(stop, rawPath("SHA256SUMS", model, newest, commit), kMaxChecksumBytes, kChecksumMissing, sums));
  auto checksum = FindChecksum(sums, release.Filename);
  if (!checksum) return Fail(checksum.error());
  release.SHA256 = std::move(*checksum);
  release.NotesURL = origin_ + rawPath("README.md", model, newest, commit);
  return release;
}

Result<std::string> RepositoryClient::Download(std::stop_token stop,
                                               const Release& release,
                                               const Progress& progress) {
  if (!Pinned(release)) return Fail(kInvalidPinned);
  std::string image;
  DV_TRY(get(std::move(stop),
             rawPath(release.Filename, release.Model, release.Version, release.Commit),
             release.Size,
             kAssetUnavailable,
             image,
             progress));
  if (static_cast<std::int64_t>(image.size()) != release.Size) return Fail(kSizeMismatch);
  if (core::HexEncode(crypto::SHA256(core::AsBytes(image))) != release.SHA256) return Fail(kChecksumMismatch);
  return image;
}

}  // namespace dv::firmware
