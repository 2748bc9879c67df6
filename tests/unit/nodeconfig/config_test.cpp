/*
 * Tests node configuration handling: Load on a first run writing defaults and server credentials,
 * migrating a legacy proxy.json, and refusing to alter an existing invalid file; the key order and
 * round trip of ToJSON and DecodeConfig; InactivityTimeout's duration texts; and the rules,
 * messages and check order of Validate, with the helpers ValidLabel, LoopbackAddress,
 * ExternalAccess and NormalizeURL. Each case gets a fresh TempDir. Valid() builds a configuration
 * that passes Validate, and the table cases change one or two fields of it, so each expected
 * message comes from a known rule.
 */
#include "nodeconfig/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "credentials/credentials.h"
#include "platform/hostname.h"
#include "support/temp_dir.h"

namespace dv::nodeconfig {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
using testing::TempDir;

// 64 hex characters: the length the node ID and token rules accept, as the 63 and 65 cases below
// show.
const std::string kHex64 = std::string(64, 'a');
const std::string kPin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// NODE100 + n gives seven-character labels such as NODE101, and distinct n give distinct IDs,
// names and URLs, so up to 32 sources pass the uniqueness rule.
Source MakeSource(int n) {
  Source s;
  s.ID = "source-" + std::to_string(n);
  s.Name = "NODE" + std::to_string(100 + n);
  s.URL = "https://node" + std::to_string(n) + ".example:8766";
  s.Enabled = true;
  return s;
}

// The first source carries a token and fingerprint and the second neither, so both shapes of the
// optional fields are covered.
Config Valid() {
  Config c;
  c.Schema = 1;
  c.NodeID = kHex64;
  c.Name = "desk";
  c.Listen = std::string(kDefaultListen);
  c.HookListen = std::string(kDefaultHookListen);
  c.RemoteListen = std::string(kDefaultRemoteListen);
  c.DevicesEnabled = true;
  c.Sources = {MakeSource(1), MakeSource(2)};
  c.Sources[0].Token = kHex64;
  c.Sources[0].Fingerprint = kPin;
  return c;
}

TEST(Load, FirstRunWritesTheDefaults) {
  TempDir dir;
  const fs::path path = dir / "config.json";
  auto config = Load(path);
  ASSERT_TRUE(config) << config.error().message();

  auto access = credentials::LoadAccess(dir / "server.json");
  ASSERT_TRUE(access);
  Config want;
  want.Schema = 1;
  // The node ID is taken from the credentials record that the same Load call created next to the
  // configuration.
  want.NodeID = access->Record.ServerID;
  want.Name = platform::HostName();
  want.Listen = "127.0.0.1:8765";
  want.HookListen = "127.0.0.1:8768";
  want.RemoteListen = "0.0.0.0:8766";
  want.DevicesEnabled = true;
  EXPECT_EQ(*config, want);

  const std::string text = Slurp(path);
  // The exact text pins the two-space indent, the key order, the empty arrays and the trailing
  // newline.
  EXPECT_EQ(text,
            "{\n  \"schema\": 1,\n  \"node_id\": \"" + want.NodeID +
                "\",\n  \"name\": " + core::Json(want.Name).dump() +
                ",\n  \"sources\": [],\n  \"listen\": \"127.0.0.1:8765\",\n  \"hook_listen\": "
                "\"127.0.0.1:8768\",\n  \"remote_listen\": \"0.0.0.0:8766\",\n  \"devices_enabled\": true,\n  "
                "\"device_ports\": []\n}\n");
  // The new file is readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  // The second run reads the file as it is and writes nothing.
  auto again = Load(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
  EXPECT_EQ(Slurp(path), text);
  // Exactly server.json and config.json: no temporary or backup file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Load, FirstRunCreatesTheMissingFolder) {
  TempDir dir;
  auto config = Load(dir / "home/.deskvigil/config.json");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(fs::is_regular_file(dir / "home/.deskvigil/server.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "home/.deskvigil/config.json"));
  // Created folders are owner-only (0700).
  EXPECT_EQ(fs::status(dir / "home/.deskvigil").permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST(Load, MigratesTheLegacyFile) {
  TempDir dir;
  const std::string fp_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  Put(dir / "proxy.json",
      R"({
  "proxy_id": "old-proxy",
  "name": "workstation",
  "selected": "b",
  "servers": [
    {"id": "a", "name": "lab", "url": "https://a.example:8766", "enabled": true, "token": ")" +
          kHex64 + R"("},
    {"id": "b", "name": "LOCAL", "url": "https://b.example:8766", "fingerprint": ")" +
          fp_upper + R"("},
    {"id": "c", "name": "x", "url": "https://c.example:8766", "has_token": true},
    {"id": "d", "name": "LAB", "url": "https://d.example:8766"}
  ]
})");
  auto config = Load(dir / "config.json");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Name, "workstation");
  ASSERT_EQ(config->Sources.size(), 4u);
  struct Want {
    std::string id, name;
    bool enabled;
  };
  // Only the "selected" source is enabled, whatever its own flag says. "lab" is upper-cased to
  // LAB; LOCAL is reserved, "x" is too short, and the second LAB clashes with the first, so these
  // three get generated names.
  const Want want[] = {{"a", "LAB", false}, {"b", "NODE002", true}, {"c", "NODE003", false}, {"d", "NODE004", false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(config->Sources[i].ID, want[i].id);
    EXPECT_EQ(config->Sources[i].Name, want[i].name) << i;
    EXPECT_EQ(config->Sources[i].Enabled, want[i].enabled) << i;
    EXPECT_FALSE(config->Sources[i].HasToken);
  }
  EXPECT_EQ(config->Sources[0].Token, kHex64);
  EXPECT_EQ(config->Sources[0].URL, "https://a.example:8766");
  EXPECT_EQ(config->Sources[1].Fingerprint, fp_upper);

  // What was written is what was returned.
  Config stored;
  // The file on disk decodes to the same configuration, and the legacy has_token key is not
  // written back.
  ASSERT_TRUE(DecodeConfig(core::Json::parse(Slurp(dir / "config.json")), stored));
  EXPECT_EQ(stored, *config);
  EXPECT_EQ(Slurp(dir / "config.json").find("has_token"), std::string::npos);
}

TEST(Load, LegacyNamesTakeTheFirstFreeNumber) {
  TempDir dir;
  // "NODE002" is taken by the first server, so the second server's bad name
  // moves on to NODE003, and the third, counting from 3, to NODE004.
  Put(dir / "proxy.json", R"({"servers": [
    {"id": "a", "name": "node002", "url": "https://a.example"},
    {"id": "b", "name": "no", "url": "https://b.example"},
    {"id": "c", "name": "NODE002", "url": "https://c.example"}]})");
  auto config = Load(dir / "config.json");
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->Sources.size(), 3u);
  EXPECT_EQ(config->Sources[0].Name, "NODE002");
  EXPECT_EQ(config->Sources[1].Name, "NODE003");
  EXPECT_EQ(config->Sources[2].Name, "NODE004");
  // The legacy file has no name, so the host name is used.
  EXPECT_EQ(config->Name, platform::HostName());
}

// A failed migration must leave no config.json behind, so the next run tries the legacy file
// again.
TEST(Load, FailedFirstRunLeavesNoConfiguration) {
  struct Case {
    std::string name;
    std::string legacy;
    std::string want;  // "...": prefix
  };
  const std::vector<Case> cases = {
      {"legacy file not JSON", "{", "read legacy configuration: read configuration: ..."},
      {"legacy source over http",
       R"({"servers": [{"id": "a", "name": "LAB", "url": "http://a.example"}]})",
       "source URL must be an HTTPS origin"},
      {"legacy token too short",
       R"({"servers": [{"id": "a", "name": "LAB", "url": "https://a", "token": "ab"}]})",
       "invalid source token"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Put(dir / "proxy.json", c.legacy);
    auto config = Load(dir / "config.json");
    ASSERT_FALSE(config) << c.name;
    const std::string& message = config.error().message();
    // A trailing "..." makes the expected text a prefix, for messages whose tail comes from the
    // JSON parser.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.want) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "config.json")) << c.name;
  }
}

TEST(Load, ExistingFilesAreNeverRepaired) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "invalid node configuration"},
      {"wrong type",
       R"({"schema": "1"})",
       R"(read configuration: json: cannot read string into field "schema" of type integer)"},
      {"wrong source type",
       R"({"sources": [5]})",
       R"(read configuration: json: field "sources": json: cannot read number into an object)"},
      {"not an object", "[]", "read configuration: json: cannot read array into an object"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Put(dir / "config.json", c.content);
    auto config = Load(dir / "config.json");
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().message(), c.want) << c.name;
    // The broken file is left byte for byte, and server.json is not created, so no credentials are
    // written for a configuration that failed.
    EXPECT_EQ(Slurp(dir / "config.json"), c.content) << c.name;
    EXPECT_FALSE(fs::exists(dir / "server.json")) << c.name;
  }

  // Missing keys stay empty; nothing is filled in.
  TempDir dir;
  Config partial = Valid();
  partial.Listen.clear();
  partial.DevicesEnabled = false;
  core::OrderedJson j = ToJSON(partial);
  // With "listen" removed, the loaded address stays empty, and validation reports it with an empty
  // address, showing that no default was filled in; the unknown key is ignored.
  j.erase("listen");
  j.erase("devices_enabled");
  j["unknown"] = "ignored";
  Put(dir / "config.json", core::DumpFile(j));
  auto loaded = Load(dir / "config.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "invalid listen address: address : missing port in address");
}

TEST(JSON, KeysInOrderWithOptionalOnesLeftOut) {
  Config c = Valid();
  c.SessionTimeout = "90s";
  c.DevicePorts = {"/dev/ttyACM0"};
  // Expected output: a token key only when the token is non-empty, has_token only when true,
  // fingerprint even when empty, and session_timeout because it is set.
  c.Sources[1].HasToken = true;
  EXPECT_EQ(core::DumpCompact(ToJSON(c)),
            R"({"schema":1,"node_id":")" + kHex64 +
                R"(","name":"desk","sources":[{"id":"source-1","name":"NODE101","url":"https://node1.example:8766",)"
                R"("enabled":true,"token":")" +
                kHex64 + R"(","fingerprint":")" + kPin +
                R"("},{"id":"source-2","name":"NODE102","url":"https://node2.example:8766","enabled":true,)"
                R"("fingerprint":"","has_token":true}],"listen":"127.0.0.1:8765","hook_listen":"127.0.0.1:8768",)"
                R"("remote_listen":"0.0.0.0:8766","devices_enabled":true,"device_ports":["/dev/ttyACM0"],)"
                R"("session_timeout":"90s"})");
  Config back;
  // FromOrdered turns the ordered JSON into the type DecodeConfig reads; the decoded copy must
  // equal the original.
  ASSERT_TRUE(DecodeConfig(core::FromOrdered(ToJSON(c)), back));
  EXPECT_EQ(back, c);
}

TEST(InactivityTimeout, DurationTexts) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string text;
    core::Duration want;
    std::string written;  // the duration written back
    std::string error;
  };
  const Case cases[] = {
      {"", minutes(5), "5m0s", ""},
      {"90s", seconds(90), "1m30s", ""},
      {"5m", minutes(5), "5m0s", ""},
      {"1h30m", minutes(90), "1h30m0s", ""},
      {"1.5h", minutes(90), "1h30m0s", ""},
      {"0s", {}, "", "session timeout must be positive"},
      {"-5m", {}, "", "session timeout must be positive"},
      {"90", {}, "", R"(invalid session timeout: missing unit in duration "90")"},
      {"5 m", {}, "", R"(invalid session timeout: unknown unit " m" in duration "5 m")"},
      {"soon", {}, "", R"(invalid session timeout: invalid duration "soon")"},
  };
  for (const auto& c : cases) {
    Config config = Valid();
    config.SessionTimeout = c.text;
    auto timeout = config.InactivityTimeout();
    if (c.error.empty()) {
      ASSERT_TRUE(timeout) << c.text << ": " << timeout.error().message();
      EXPECT_EQ(*timeout, c.want) << c.text;
      EXPECT_EQ(core::FormatDuration(*timeout), c.written) << c.text;
      EXPECT_TRUE(Validate(config)) << c.text;
    } else {
      ASSERT_FALSE(timeout) << c.text;
      EXPECT_EQ(timeout.error().message(), c.error);
      // Validate reports the same message, so a bad timeout also makes the whole configuration
      // invalid.
      EXPECT_EQ(Validate(config).error().message(), c.error);
    }
  }
}

// Besides each rule's message, the paired cases fix the order of the checks: source count before
// the hook address, session timeout before hook, hook before listen, listen before source URLs,
// URLs before uniqueness and labels, uniqueness before token, and token before fingerprint.
TEST(Validate, EveryRuleWithItsMessage) {
  const std::string unique =
      "source IDs, names and URLs must be unique; names must contain 3\u20138 uppercase letters, digits or "
      "underscores and cannot be LOCAL";
  const std::string https = "source URL must be an HTTPS origin";
  using Change = std::function<void(Config&)>;
  // Each helper returns a change to the second source or to the hook address.
  auto url = [](std::string u) { return [u](Config& c) { c.Sources[1].URL = u; }; };
  auto id = [](std::string v) { return [v](Config& c) { c.Sources[1].ID = v; }; };
  auto name = [](std::string v) { return [v](Config& c) { c.Sources[1].Name = v; }; };
  auto token = [](std::string v) { return [v](Config& c) { c.Sources[1].Token = v; }; };
  auto hook = [](std::string v) { return [v](Config& c) { c.HookListen = v; }; };
  struct Case {
    std::string name;
    Change change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"the base", [](Config&) {}, ""},
      {"schema 0", [](Config& c) { c.Schema = 0; }, "invalid node configuration"},
      {"schema 2", [](Config& c) { c.Schema = 2; }, "invalid node configuration"},
      {"node id of 63", [](Config& c) { c.NodeID.pop_back(); }, "invalid node configuration"},
      {"node id of 65", [](Config& c) { c.NodeID += "a"; }, "invalid node configuration"},
      {"name of 128 bytes", [](Config& c) { c.Name = std::string(128, 'n'); }, ""},
      {"name of 129 bytes", [](Config& c) { c.Name = std::string(129, 'n'); }, "invalid node configuration"},
      {"32 sources",
       [](Config& c) {
         c.Sources.clear();
         for (int i = 0; i < 32; ++i) c.Sources.push_back(MakeSource(i));
       },
       ""},
      {"33 sources fail before any other check",
       [](Config& c) {
         c.HookListen = "0.0.0.0:1";
         // 33 default sources would also break the ID, name and URL rules, but the count check
         // fails first.
         c.Sources.assign(33, Source{});
       },
       "invalid node configuration"},
      {"timeout before hook",
       [](Config& c) {
         c.SessionTimeout = "0s";
         c.HookListen = "x";
       },
       "session timeout must be positive"},
      {"hook on all interfaces", hook("0.0.0.0:8768"), "hook listener must use a loopback address"},
      {"hook with empty host", hook(":8768"), "hook listener must use a loopback address"},
      {"hook on a name", hook("example.com:8768"), "hook listener must use a loopback address"},
      {"hook on a LAN address", hook("192.168.1.5:8768"), "hook listener must use a loopback address"},
      {"hook on IPv6 loopback", hook("[::1]:8768"), ""},
      {"hook on localhost", hook("localhost:8768"), ""},
      {"hook on 127.8.9.10", hook("127.8.9.10:1"), ""},
      {"hook without port", hook("127.0.0.1"), "invalid hook address: address 127.0.0.1: missing port in address"},
      {"hook with bare IPv6", hook("::1:8768"), "invalid hook address: address ::1:8768: too many colons in address"},
      {"hook before listen",
       [](Config& c) {
         c.HookListen = "0.0.0.0:1";
         c.Listen = "x";
       },
       "hook listener must use a loopback address"},
      {"listen without port",
       [](Config& c) { c.Listen = "panel"; },
       "invalid listen address: address panel: missing port in address"},
      {"listen on all interfaces", [](Config& c) { c.Listen = ":8765"; }, ""},
      {"remote listen broken",
       [](Config& c) { c.RemoteListen = "[::1:8766"; },
       "invalid listen address: address [::1:8766: missing ']' in address"},
      {"remote listen on IPv6", [](Config& c) { c.RemoteListen = "[::]:8766"; }, ""},
      {"listen before sources",
       [](Config& c) {
         c.Listen = "x";
         c.Sources[0].URL = "http://a";
       },
       "invalid listen address: address x: missing port in address"},
      {"http URL", url("http://node2.example:8766"), https},
      {"URL with a path", url("https://node2.example:8766/v2"), https},
      {"URL with a query", url("https://node2.example:8766/?a=b"), https},
      {"URL with an empty query", url("https://node2.example:8766?"), https},
      {"URL with a fragment", url("https://node2.example:8766#top"), https},
      {"URL with a user", url("https://user@node2.example:8766"), https},
      {"URL without host", url("https://:8766"), https},
      {"URL without authority", url("https:node2.example"), https},
      {"URL with a bad port", url("https://node2.example:port"), https},
      {"URL with a space", url("https://node 2.example"), https},
      {"URL not a URL", url("node2.example:8766"), https},
      {"URL empty", url(""), https},
      {"URL with a slash", url("https://node2.example:8766/"), ""},
      {"URL with capital scheme", url("HTTPS://node2.example"), ""},
      {"URL with IPv6 host", url("https://[fd00::2]:8766"), ""},
      {"URL same as another after normalising", url("https://NODE1.example:8766/"), unique},
      {"URL check before uniqueness",
       [](Config& c) {
         c.Sources[1].ID = c.Sources[0].ID;
         c.Sources[1].URL = "ftp://x";
       },
       https},
      {"duplicate id", id("source-1"), unique},
      {"duplicate name", name("NODE101"), unique},
      {"empty id", id(""), unique},
      {"id of 64 bytes", id(std::string(64, 'i')), ""},
      {"id of 65 bytes", id(std::string(65, 'i')), unique},
      {"id with slash", id("a/b"), unique},
      {"id with backslash", id("a\\b"), unique},
      {"id with space", id("a b"), unique},
      {"id with carriage return", id("a\rb"), unique},
      {"id with line feed", id("a\nb"), unique},
      {"name LOCAL", name("LOCAL"), unique},
      {"name too short", name("AB"), unique},
      {"name too long", name("ABCDEFGHI"), unique},
      {"name in lower case", name("node"), unique},
      {"token of 63", token(std::string(63, 't')), "invalid source token"},
      {"token of 65", token(std::string(65, 't')), "invalid source token"},
      {"token empty", token(""), ""},
      {"uniqueness before token",
       [](Config& c) {
         c.Sources[1].Name = "LOCAL";
         c.Sources[1].Token = "t";
       },
       unique},
      {"fingerprint with colons",
       [](Config& c) { c.Sources[1].Fingerprint = "01:23:45"; },
       "SHA-256 certificate fingerprint required"},
      {"fingerprint in capitals",
       [](Config& c) { c.Sources[1].Fingerprint = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; },
       ""},
      {"token before fingerprint",
       [](Config& c) {
         c.Sources[1].Token = "t";
         c.Sources[1].Fingerprint = "x";
       },
       "invalid source token"},
  };
  for (const auto& c : cases) {
    Config config = Valid();
    c.change(config);
    auto r = Validate(config);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(ValidLabel, Cases) {
  struct Case {
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"LAB", true},
      {"NODE_001", true},
      {"A1_", true},
      {"123", true},
      {"LOCAL", false},
      {"AB", false},
      {"ABCDEFGHI", false},
      {"lab", false},
      {"LA B", false},
      {"", false},
      {"LAB-1", false},
      {"ÄBC", false},
      {"LOCAL1", true},
      {"LOCA", true},
  };
  // Labels are 3–8 of A–Z, 0–9 and underscore; only the exact word LOCAL is reserved, so LOCAL1
  // and LOCA pass, and a non-ASCII letter fails.
  for (const auto& c : cases) EXPECT_EQ(ValidLabel(c.name), c.want) << c.name;
}

TEST(Addresses, LoopbackAndExternalAccess) {
  struct Case {
    std::string address;
    bool loopback;
    bool external;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", true, false},
      {"127.255.0.9:1", true, false},
      {"localhost:8765", true, false},
      {"[::1]:8765", true, false},
      {"[::ffff:127.0.0.1]:1", true, false},
      {"0.0.0.0:8765", false, true},
      {":8765", false, true},
      {"[::]:8765", false, true},
      {"192.168.1.2:8765", false, true},
      {"desk.local:8765", false, true},
      {"LOCALHOST:8765", false, true},
      {"128.0.0.1:8765", false, true},
      {"[fe80::1%eth0]:8765", false, true},
      {"127.000.0.1:1", false, true},
      {"8765", false, false},
      {"127.0.0.1", false, false},
      {"[::1]", false, false},
  };
  // A port is required for either answer to be true. Loopback needs a literal 127.x.x.x in plain
  // decimal, [::1], the IPv4-mapped 127 form, or lower-case localhost; any other address with a
  // port, including a zero-padded 127, counts as external access.
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackAddress(c.address).has_value(), c.loopback) << c.address;
    EXPECT_EQ(ExternalAccess(c.address), c.external) << c.address;
  }
}

TEST(NormalizeURL, TrailingSlashesAndCase) {
  // The scheme and host are lower-cased and every trailing slash is stripped.
  EXPECT_EQ(NormalizeURL("https://Node.Example:8766/"), "https://node.example:8766");
  EXPECT_EQ(NormalizeURL("HTTPS://NODE.EXAMPLE:8766//"), "https://node.example:8766");
  EXPECT_EQ(NormalizeURL("https://node.example:8766"), "https://node.example:8766");
}

}  // namespace
}  // namespace dv::nodeconfig
