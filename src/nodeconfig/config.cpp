/*
 * Loads, creates and validates the node configuration file. Load reads the file through
 * securestore and falls back to Create only when it does not exist. Create builds defaults from
 * the access credentials and the host name, and Migrate folds in the sources from a legacy file.
 * Create validates the result and only then writes it. Validate checks the fields in order and
 * uses UpperLabel, ValidLabel, HTTPSOrigin and NormalizeURL to keep source IDs, names and URLs
 * unique. Listener addresses are checked by splitting them into host and port and classifying the
 * host.
 */
#include "nodeconfig/config.h"

#include <set>

#include <fmt/core.h>

#include "core/hostport.h"
#include "credentials/credentials.h"
#include "platform/hostname.h"
#include "platform/ipaddress.h"
#include "securestore/securestore.h"

namespace dv::nodeconfig {
namespace {

namespace fs = std::filesystem;

// Validate enforces these: exact lengths for node IDs and tokens, and maximum byte counts for
// names and source IDs.
constexpr std::size_t kNodeIDLength = 64;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxSourceIDBytes = 64;
constexpr std::size_t kTokenLength = 64;
constexpr std::string_view kAccessFile = "server.json";
constexpr std::string_view kLegacyFile = "proxy.json";
constexpr std::string_view kUniquenessRule =
    "source IDs, names and URLs must be unique; names must contain 3\u20138 uppercase letters, digits or "
    "underscores and cannot be LOCAL";

// Only ASCII capitals are folded; every other byte, UTF-8 included, is kept as it is.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The configuration file this program used before it had sources of its own.
struct Legacy {
  std::string ProxyID;
  std::string Name;
  std::vector<Source> Servers;
  std::string Selected;
};

constexpr auto RecordOf(std::type_identity<Legacy>) {
  return core::Describe("an object",
                        core::Field{"proxy_id", &Legacy::ProxyID},
                        core::Field{"name", &Legacy::Name},
                        core::Field{"servers", &Legacy::Servers},
                        core::Field{"selected", &Legacy::Selected});
}

Result<void> DecodeLegacy(const core::Json& value, Legacy& out) {
  return core::ReadFields(value, out, core::NullIs::kEmpty);
}

// Legacy servers become sources. Their names were free text, so a name that is
// not a usable label (or repeats one) is replaced by "NODE" and the first free
// three-digit number from the server's position on.
void Migrate(const Legacy& legacy, Config& config) {
  if (!legacy.Name.empty()) config.Name = legacy.Name;
  // LOCAL starts out as taken, so no migrated source can claim it.
  std::set<std::string> used = {std::string(kLocalLabel)};
  int position = 0;
  for (const Source& server : legacy.Servers) {
    ++position;
    Source source = server;
    source.Name = UpperLabel(server.Name);
    if (!ValidLabel(source.Name) || used.contains(source.Name)) {
      // Numbering starts at the server's 1-based position. For example, the third server with an
      // unusable name becomes NODE003, or NODE004 when an earlier source already took NODE003.
      for (int n = position;; ++n) {
        std::string candidate = fmt::format("NODE{:03d}", n);
        if (!used.contains(candidate)) {
          source.Name = std::move(candidate);
          break;
        }
      }
    }
    used.insert(source.Name);
    // Only the server whose ID equals the legacy selection starts out enabled.
    source.Enabled = server.ID == legacy.Selected;
    // The flag belongs to views; the file never holds it.
    source.HasToken = false;
    config.Sources.push_back(std::move(source));
  }
}

Result<Config> Create(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // A missing or unreadable credentials file stops creation before anything is written.
  auto access = credentials::LoadAccess(folder / kAccessFile);
  if (!access) return Fail(std::move(access).error());

  Config config;
  config.Schema = 1;
  config.NodeID = access->Record.ServerID;
  config.Name = platform::HostName();
  config.Listen = kDefaultListen;
  config.HookListen = kDefaultHookListen;
  config.RemoteListen = kDefaultRemoteListen;
  config.DevicesEnabled = true;

  Legacy legacy;
  // A missing legacy file is normal; any other read error aborts creation.
  if (auto read = securestore::Read(folder / kLegacyFile, legacy, DecodeLegacy); read) {
    Migrate(legacy, config);
  } else if (!securestore::IsNotExist(read.error())) {
    return Fail(std::move(read).error().Wrap("read legacy configuration"));
  }

  // Validation runs before the write, so a configuration that fails it is never stored.
  DV_TRY(Validate(config));
  DV_TRY(securestore::Write(path, ToJSON(config)));
  return config;
}

bool ValidSourceID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSourceIDBytes && id.find_first_of("/\\ \r\n") == std::string_view::npos;
}

bool IsDigits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

// Characters a host name may carry in a URL (percent escapes included); bytes
// of UTF-8 names pass as they are.
bool ValidHostText(std::string_view host) {
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// An HTTPS origin: "https://host[:port]" with nothing after it but an optional
// "/". Users, queries and fragments are refused outright rather than ignored,
// because a subscriber would otherwise send them somewhere unexpected.
bool HTTPSOrigin(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // A control character anywhere rejects the whole URL before any splitting.
    if (u < 0x20 || u == 0x7f) return false;
  }
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (const char c : url.substr(0, colon)) scheme += LowerASCII(c);
  if (scheme != "https") return false;

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return false;
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port_part;
  // A bracketed host may hold only hex digits, colons, dots and percent signs; the port part is
  // whatever follows the closing bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) return false;
  } else {
    // Without brackets, the last colon splits host from port, so "a.b:443" gives the host "a.b"
    // and the port part ":443". With no colon, substr(0, npos) keeps the whole authority as the
    // host.
    const std::size_t last = authority.rfind(':');
    host = authority.substr(0, last);
    port_part = last == std::string_view::npos ? std::string_view() : authority.substr(last);
    if (!ValidHostText(host)) return false;
  }
  // An empty port after ":" passes, because IsDigits returns true for empty text.
  if (!port_part.empty() && (port_part[0] != ':' || !IsDigits(port_part.substr(1)))) return false;
  return !host.empty();
}

}  // namespace

std::string UpperLabel(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {  // dotless i
      out += 'I';
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {  // long s
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

Result<core::Duration> Config::InactivityTimeout() const {
  // Empty text means the default. Otherwise the parsed value must be strictly positive, so "0s"
  // fails.
  if (SessionTimeout.empty()) return kDefaultInactivityTimeout;
  auto parsed = core::ParseDuration(SessionTimeout);
  if (!parsed) return Fail(std::move(parsed).error().Wrap("invalid session timeout"));
  if (parsed->count() <= 0) return Fail("session timeout must be positive");
  return *parsed;
}

Result<Config> Load(const fs::path& path) {
  Config config;
  auto read = securestore::Read(path, config, DecodeConfig);
  if (!read) {
    // Only a missing file leads to creation; any other read error is returned, so an existing file
    // that cannot be read is never overwritten.
    if (securestore::IsNotExist(read.error())) return Create(path);
    return Fail(std::move(read).error());
  }
  DV_TRY(Validate(config));
  return config;
}

Result<void> Validate(const Config& config) {
  // The cheap structural checks come first and share one message.
  if (config.Schema != 1 || config.NodeID.size() != kNodeIDLength || config.Name.size() > kMaxNameBytes ||
      config.Sources.size() > kMaxSources) {
    return Fail("invalid node configuration");
  }
  if (auto timeout = config.InactivityTimeout(); !timeout) return Fail(std::move(timeout).error());
  DV_TRY(LoopbackAddress(config.HookListen));
  // Listen and RemoteListen only need to split into host and port; HookListen, above, must also be
  // a loopback address.
  for (const std::string* address : {&config.Listen, &config.RemoteListen}) {
    if (auto split = SplitHostPort(*address); !split) {
      return Fail(std::move(split).error().Wrap("invalid listen address"));
    }
  }

  std::set<std::string, std::less<>> ids, names, urls;
  for (const Source& source : config.Sources) {
    if (!HTTPSOrigin(source.URL)) return Fail("source URL must be an HTTPS origin");
    std::string url = NormalizeURL(source.URL);
    if (!ValidSourceID(source.ID) || ids.contains(source.ID) || names.contains(source.Name) || urls.contains(url) ||
        !ValidLabel(source.Name)) {
      return Fail(std::string(kUniquenessRule));
    }
    if (!source.Token.empty() && source.Token.size() != kTokenLength) return Fail("invalid source token");
    if (!source.Fingerprint.empty()) {
      // The fingerprint is checked by asking credentials to build the pinned TLS setting; only its
      // error is kept.
      if (auto pinned = credentials::PinnedTLS(source.Fingerprint); !pinned) return Fail(std::move(pinned).error());
    }
    ids.insert(source.ID);
    names.insert(source.Name);
    urls.insert(std::move(url));
  }
  return {};
}

bool ValidLabel(std::string_view name) {
  // The length counts bytes, and the loop below rejects any byte that is not ASCII.
  if (name.size() < 3 || name.size() > 8 || name == kLocalLabel) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

Result<void> LoopbackAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return Fail(std::move(split).error().Wrap("invalid hook address"));
  // localhost is accepted by name without being resolved. Any other host must parse as a loopback
  // IP, so every other host name fails.
  if (split->host == "localhost") return {};
  if (auto ip = platform::ParseIP(split->host); ip && ip->IsLoopback()) return {};
  return Fail("hook listener must use a loopback address");
}

bool ExternalAccess(std::string_view address) {
  auto split = SplitHostPort(address);
  // An address that cannot be split counts as not external. A host that is not an IP and not
  // localhost counts as external, and so does an empty host.
  if (!split || split->host == "localhost") return false;
  auto ip = platform::ParseIP(split->host);
  if (!ip) return true;
  return !ip->IsLoopback();
}

std::string NormalizeURL(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (const char c : url) out += LowerASCII(c);
  return out;
}

}  // namespace dv::nodeconfig
