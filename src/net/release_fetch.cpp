/*
 * Sets up and performs GETs against a single HTTPS release origin. The origin comes from the
 * environment or the default, is normalized by ParseReleaseOrigin, and is checked again by
 * ReleaseFetcher::New, which also builds a verifying TLS context from the source's authorities.
 * Every read goes through open, which follows redirects only to the same host and port over https,
 * up to kMaxReleaseRequests. Get then checks the status and size and streams the body to a sink.
 * Text collects the body into a string, while MainCommit and List decode JSON through the record
 * descriptions declared here.
 */
#include "net/release_fetch.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/core.h>

#include "core/json.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/host.h"

namespace dv::net {

// This describes the JSON members "name", "type" and "size" that ReadFields fills into a
// RepositoryEntry.
constexpr auto RecordOf(std::type_identity<RepositoryEntry>) {
  using E = RepositoryEntry;
  return core::Describe(
      "Entry", core::Field{"name", &E::Name}, core::Field{"type", &E::Type}, core::Field{"size", &E::Size});
}

namespace {

using Clock = std::chrono::steady_clock;

// A read without a bound of its own still gets one for the answer's head, far
// past any real wait; the caller's stop token ends it sooner.
constexpr core::Duration kUnbounded = std::chrono::hours(24);

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string EffectivePort(const URL& url) { return url.port.empty() ? "443" : url.port; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// This is the character set for host names that are not IPv6 literals: letters, digits, '-' and
// '.'.
bool HostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

constexpr std::string_view kRepository = "deskvigil/deskvigil_release";

// What the repository's REST interface answers; other members are ignored.
struct BranchCommit {
  std::string ID;
};
struct Branch {
  BranchCommit Commit;
};

constexpr auto RecordOf(std::type_identity<BranchCommit>) {
  return core::Describe("BranchCommit", core::Field{"id", &BranchCommit::ID});
}
constexpr auto RecordOf(std::type_identity<Branch>) {
  return core::Describe("Branch", core::Field{"commit", &Branch::Commit});
}

// Only commit.id is read from a branch record.
Result<void> Decode(const core::Json& document, Branch& out) { return core::ReadFields(document, out); }

// A document that is not an array fails before any entry is read. Each item is read with
// NullIs::kEmpty.
Result<void> Decode(const core::Json& document, std::vector<RepositoryEntry>& out) {
  if (!document.is_array()) {
    return Failf("json: cannot read {} into folder listing", core::detail::TypeName(document.type()));
  }
  out.reserve(document.size());
  for (const auto& item : document) {
    RepositoryEntry entry;
    DV_TRY(core::ReadFields(item, entry, core::NullIs::kEmpty));
    out.push_back(std::move(entry));
  }
  return {};
}

// The white space that separates the fields of a checksum line.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line is split on runs of white space, and empty fields are dropped. For example, "abc  *f\r"
// gives "abc" and "*f", so lines ending in CRLF still split into two fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The characters kept are letters, digits and the listed marks. Every other byte, including '/'
// and the space, is percent-encoded by PathSegment.
bool KeptInSegment(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string PathSegment(std::string_view text) { return core::PercentEncode(text, KeptInSegment); }

Result<std::string> FindChecksum(std::string_view sums,
                                 std::string_view filename,
                                 const ErrorCode& bad,
                                 const ErrorCode& missing) {
  std::optional<std::string_view> found;
  for (const std::string_view line : core::Split(sums, '\n')) {
    const auto fields = Fields(line);
    // Blank lines and lines with any other number of fields are passed over.
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name != filename) continue;
    const bool valid =
        fields[0].size() == 64 && fields[0].find_first_not_of("0123456789abcdef") == std::string_view::npos;
    // A second line for the same file fails with `bad` even when both checksums are valid, so
    // duplicates are never resolved. Upper-case hexadecimal digits also count as invalid.
    if (found || !valid) return dv::Fail(bad);
    found = fields[0];
  }
  if (!found) return dv::Fail(missing);
  return std::string(*found);
}

Result<std::string> ParseReleaseOrigin(std::string_view text) {
  auto invalid = [text](std::string_view why) {
    return Failf("invalid release origin {}: {}", core::Quote(text), why);
  };
  auto url = ParseURL(text);
  if (!url) return invalid(url.error().message());
  if (url->scheme != "https") return invalid("the scheme must be https");
  if (url->has_user) return invalid("user information is not allowed");
  if (text.find_first_of("?#") != std::string_view::npos || (!url->path.empty() && url->path != "/")) {
    return invalid("only scheme, host and port are allowed");
  }
  // A colon in the host marks an IPv6 literal, which may hold only hexadecimal digits, colons and
  // dots. Other hosts need at least one character.
  const bool ipv6 = url->host.find(':') != std::string::npos;
  const bool host_ok = ipv6 ? url->host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos
                            : !url->host.empty() && std::all_of(url->host.begin(), url->host.end(), HostChar);
  if (!host_ok) return invalid("invalid host");
  // The rebuilt origin is in lower case, and an IPv6 host gets its brackets back.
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
  // An unset or empty variable keeps the default origin that ReleaseSource holds.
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
    // The file's certificates replace the system's authorities rather than adding to them.
    source.authorities = std::move(*certificates);
  }
  return source;
}

Result<ReleaseFetcher> ReleaseFetcher::New(ReleaseSource source, FetchWords words, FetchOptions options) {
  // The origin is parsed again, so a ReleaseSource built in code is held to the same rules as one
  // taken from the environment.
  auto origin = ParseReleaseOrigin(source.origin);
  if (!origin) return Fail(origin.error());
  auto url = ParseURL(*origin);
  if (!url) return Fail(url.error());
  auto tls = crypto::TLSClientContext::CreateVerifying(source.authorities);
  if (!tls) return Fail(tls.error());
  return ReleaseFetcher(std::move(*origin), std::move(*url), std::move(*tls), words, options);
}

// origin_url_ is parsed from the already lower-cased origin, so lowering the next host is enough
// for the comparison. Ports are compared through EffectivePort.
bool ReleaseFetcher::trustedRedirect(const URL& next) const {
  return next.scheme == "https" && !next.has_user && Lower(next.host) == origin_url_.host &&
         EffectivePort(next) == EffectivePort(origin_url_);
}

Result<std::unique_ptr<ResponseStream>> ReleaseFetcher::open(std::stop_token stop, std::string url) const {
  // One deadline is fixed for the whole read, including every redirect. Each request gets the time
  // that remains, floored at 1ms so that a spent deadline still passes a positive timeout. When no
  // timeout is configured, 24h stands in and the stop token is the real bound.
  const bool bounded = options_.timeout > core::Duration::zero();
  const auto deadline = Clock::now() + (bounded ? options_.timeout : kUnbounded);
  for (int requests = 1;; ++requests) {
    ClientOptions o;
    o.timeout = std::max<core::Duration>(std::chrono::milliseconds(1), deadline - Clock::now());
    o.handshake_timeout = options_.handshake_timeout;
    // As a platform's default transport does: idle connections are probed.
    o.keep_alive = std::chrono::seconds(30);
    o.tls_context = tls_->native_handle();
    o.tls_check = crypto::VerifyPeer;
    o.stop = stop;
    ClientRequest request;
    request.url = url;
    auto response = OpenStream(request, o);
    if (!response) return Fail(response.error().Wrap(words_.fetch));
    // Reading the body is held to the same deadline only when a timeout is configured.
    if (bounded) (*response)->SetDeadline(deadline);
    const std::string_view location = (*response)->headers.Get("Location");
    // A redirect status that has no Location header is returned like any other answer.
    if (!IsRedirect((*response)->status) || location.empty()) return response;

    // Location is resolved against the current URL. A reference that cannot be resolved or parsed
    // is refused as an untrusted redirect.
    auto next = ResolveReference(url, location);
    auto parsed = next ? ParseURL(*next) : Result<URL>(Fail(next.error()));
    // `requests` counts the request just made. With a limit of 5, a redirect in the fifth answer
    // is refused, so at most 5 requests are ever sent.
    if (requests >= kMaxReleaseRequests || !parsed || !trustedRedirect(*parsed)) {
      return dv::Fail(dv::Error(words_.redirect).Wrap(words_.fetch));
    }
    url = std::move(*next);
  }
}

Result<void> ReleaseFetcher::Get(std::stop_token stop,
                                 std::string_view path,
                                 std::int64_t limit,
                                 const FetchSink& sink,
                                 const ErrorCode* missing) const {
  auto response = open(stop, origin_ + std::string(path));
  if (!response) return Fail(response.error());
  ResponseStream& body = **response;
  // Without `missing`, a 404 falls through to the generic status error.
  if (body.status == 404 && missing != nullptr) return dv::Fail(*missing);
  if (body.status != 200) return Failf("{} returned HTTP {}", words_.server, body.status);

  // A negative limit is clamped to 0, which makes any byte of body too large.
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  if (const std::string_view declared = body.headers.Get("Content-Length"); !declared.empty()) {
    // A length past any integer is past the limit too.
    const auto length = core::ParseUint(declared);
    // A Content-Length that does not parse as an unsigned integer is also treated as too large.
    if (!length || *length > cap) return dv::Fail(words_.too_large);
  }
  std::uint64_t received = 0;
  for (;;) {
    auto piece = body.Read();
    if (!piece) {
      // kStreamEnd marks the normal end of the body.
      if (piece.error().Is(kStreamEnd)) return {};
      return Fail(piece.error().Wrap(words_.read));
    }
    // One byte past the limit is enough to know the answer is too long.
    const std::string_view kept = piece->substr(0, cap + 1 - received);
    received += kept.size();
    if (received > cap) return dv::Fail(words_.too_large);
    DV_TRY(sink(kept));
  }
}

Result<std::string> ReleaseFetcher::Text(std::stop_token stop,
                                         std::string_view path,
                                         std::int64_t limit,
                                         const ErrorCode* missing) const {
  std::string out;
  DV_TRY(Get(
      std::move(stop),
      path,
      limit,
      [&out](std::string_view piece) -> Result<void> {
        out.append(piece);
        return {};
      },
      missing));
  return out;
}

// A failed Text result is passed on unwrapped. Parse and decode failures are wrapped with
// `context`.
template <typename T>
static Result<T> DecodeJSON(const Result<std::string>& text, std::string_view context) {
  if (!text) return Fail(text.error());
  auto document = core::ParseJSON(*text);
  if (!document) return Fail(document.error().Wrap(context));
  // T is value-initialized before Decode fills it.
  T out{};
  if (auto decoded = Decode(*document, out); !decoded) return Fail(decoded.error().Wrap(context));
  return out;
}

Result<std::string> ReleaseFetcher::MainCommit(std::stop_token stop, const ErrorCode* missing) const {
  auto branch = DecodeJSON<Branch>(
      Text(std::move(stop), fmt::format("/api/v1/repos/{}/branches/main", kRepository), kMaxMetadataBytes, missing),
      words_.decode);
  if (!branch) return Fail(branch.error());
  // The commit id is returned as the record gives it, with no check on its format.
  return std::move(branch->Commit.ID);
}

Result<std::vector<RepositoryEntry>> ReleaseFetcher::List(std::stop_token stop,
                                                          std::string_view folder,
                                                          std::string_view commit,
                                                          const ErrorCode* missing) const {
  // `folder` and `commit` are inserted exactly as given; only RawPath escapes anything here.
  const std::string path = fmt::format("/api/v1/repos/{}/contents/{}?ref={}", kRepository, folder, commit);
  return DecodeJSON<std::vector<RepositoryEntry>>(Text(std::move(stop), path, kMaxMetadataBytes, missing),
                                                  words_.decode);
}

std::string ReleaseFetcher::RawPath(std::string_view commit, std::string_view folder, std::string_view file) {
  // Only `file` is escaped here; the commit and folder must already be path-safe.
  return fmt::format("/{}/raw/commit/{}/{}/{}", kRepository, commit, folder, PathSegment(file));
}

}  // namespace dv::net
