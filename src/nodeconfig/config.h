// The node configuration: one JSON file per installation ("config.json" in the
// configuration folder) holding this node's identity, its listeners, its device
// settings and the other nodes it subscribes to.
//
// The file is read and written only through the private file store, so it is
// owner-only and never torn. Reading ignores unknown keys and gives missing keys
// the zero value of their type; nothing is filled in or repaired in an existing
// file. Writing puts the keys in declared order with empty lists as [].
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/time.h"

namespace dv::nodeconfig {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8765";
inline constexpr std::string_view kDefaultHookListen = "127.0.0.1:8768";
inline constexpr std::string_view kDefaultRemoteListen = "0.0.0.0:8766";
inline constexpr core::Duration kDefaultInactivityTimeout = std::chrono::minutes(5);
inline constexpr std::size_t kMaxSources = 32;
// The label of the local node, never available to a source.
inline constexpr std::string_view kLocalLabel = "LOCAL";

// One other node to subscribe to.
struct Source {
  std::string ID;    // 1 to 64 bytes, no slash, backslash, space, CR or LF
  std::string Name;  // a valid label
  std::string URL;   // the node's HTTPS origin
  bool Enabled = false;
  std::string Token;        // bearer token: empty or 64 characters; omitted when empty
  std::string Fingerprint;  // pinned certificate fingerprint, or empty
  bool HasToken = false;    // for views that hide Token; omitted when false

  friend bool operator==(const Source&, const Source&) = default;
};

struct Config {
  std::int64_t Schema = 0;  // must be 1
  std::string NodeID;       // equals the access credentials' server id
  std::string Name;         // at most 128 bytes
  std::vector<Source> Sources;
  std::string Listen;
  std::string HookListen;  // must be a loopback address
  std::string RemoteListen;
  bool DevicesEnabled = false;
  std::vector<std::string> DevicePorts;
  std::string SessionTimeout;  // a duration text; empty means 5 minutes

  // The session inactivity timeout. Errors: "invalid session timeout: <parse
  // error>", "session timeout must be positive".
  Result<core::Duration> InactivityTimeout() const;

  friend bool operator==(const Config&, const Config&) = default;
};

constexpr auto RecordOf(std::type_identity<Source>) {
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("an object",
                        core::Field{"id", &Source::ID},
                        core::Field{"name", &Source::Name},
                        core::Field{"url", &Source::URL},
                        core::Field{"enabled", &Source::Enabled},
                        core::Field{"token", &Source::Token, kEmpty},
                        core::Field{"fingerprint", &Source::Fingerprint},
                        core::Field{"has_token", &Source::HasToken, kEmpty});
}

constexpr auto RecordOf(std::type_identity<Config>) {
  using R = Config;
  return core::Describe("an object",
                        core::Field{"schema", &R::Schema},
                        core::Field{"node_id", &R::NodeID},
                        core::Field{"name", &R::Name},
                        core::Field{"sources", &R::Sources},
                        core::Field{"listen", &R::Listen},
                        core::Field{"hook_listen", &R::HookListen},
                        core::Field{"remote_listen", &R::RemoteListen},
                        core::Field{"devices_enabled", &R::DevicesEnabled},
                        core::Field{"device_ports", &R::DevicePorts},
                        core::Field{"session_timeout", &R::SessionTimeout, core::Omit::kEmpty});
}

using core::ToJSON;
// Read the keys that are present; null reads as nothing set.
inline Result<void> DecodeSource(const core::Json& v, Source& out) {
  return core::ReadFields(v, out, core::NullIs::kEmpty);
}
inline Result<void> DecodeConfig(const core::Json& v, Config& out) {
  return core::ReadFields(v, out, core::NullIs::kEmpty);
}

// Reads the configuration at `path` and validates it. When the file does not
// exist it is created: the node id comes from the access credentials in
// "server.json" next to it (created when absent), the name from the host, the
// sources from a legacy "proxy.json" next to it when there is one. A first run
// that fails leaves no file behind.
Result<Config> Load(const std::filesystem::path& path);

// Checks a configuration, stopping at the first broken rule; each rule has its
// own message.
Result<void> Validate(const Config& config);

// True for 3 to 8 upper-case letters, digits or underscores, except "LOCAL".
bool ValidLabel(std::string_view name);

// Succeeds when `address` is host:port with the host "localhost" or a loopback
// IP address. Errors: "invalid hook address: <error>", "hook listener must use a
// loopback address".
Result<void> LoopbackAddress(std::string_view address);

// Upper case for source names: ASCII letters, and the two lower-case letters
// outside ASCII whose capitals are ASCII letters ("ı", "ſ"), so that "ıab"
// becomes the usable label "IAB". Every other byte stays as it is.
std::string UpperLabel(std::string_view text);

// True when a listener on `address` can be reached from other machines: its host
// is empty, a name other than "localhost", or an IP address that is not a
// loopback one. An address that does not split into host and port is not.
bool ExternalAccess(std::string_view address);

// The form in which source URLs must be unique: trailing slashes removed, lower
// case.
std::string NormalizeURL(std::string_view url);

}  // namespace dv::nodeconfig
