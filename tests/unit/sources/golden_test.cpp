// The bytes of the node configuration, the access file and the panel's views of
// them, pinned: stored files and the panel depend on them.
#include <gtest/gtest.h>

#include "credentials/credentials.h"
#include "nodeconfig/config.h"
#include "sources/manager.h"

namespace dv::sources {
namespace {

// The inputs are fixed literals known to parse, so the result is dereferenced directly.
core::Time At(std::string_view text) { return *core::Time::Parse(text); }

// Sets every field that the expected dumps show, so each key appears in the golden bytes. The
// second source has no token or fingerprint but its has_token flag is set, which pins how those
// are written.
nodeconfig::Config FullConfig() {
  nodeconfig::Config c;
  c.Schema = 1;
  c.NodeID = std::string(64, 'a');
  // The angle brackets pin that names are written unescaped, both in the indented file and in the
  // compact view.
  c.Name = "host <b>";
  // The positional fields follow the key order of the dumps: id, name, url, enabled, token,
  // fingerprint, has_token. In the expected bytes, the first source writes its token and no
  // has_token key. The second writes no token key, an empty fingerprint and has_token true.
  c.Sources = {{"id1", "ALPHA", "https://127.0.0.1:8766", true, std::string(64, 'f'), std::string(64, 'e'), false},
               {"id2", "BETA", "https://[::1]:1", false, "", "", true}};
  c.Listen = "127.0.0.1:8765";
  c.HookListen = "127.0.0.1:8768";
  c.RemoteListen = "0.0.0.0:8766";
  c.DevicesEnabled = true;
  c.DevicePorts = {"/dev/ttyACM0", "COM3"};
  // The empty configuration case shows that an empty session timeout leaves the session_timeout
  // key out entirely, while empty strings elsewhere are still written.
  c.SessionTimeout = "30m0s";
  return c;
}

// Each writer is compared with literal bytes, so a change of key order, indentation, escaping or
// an omitted key fails here. Such a change must also be matched by files already on disk and by
// the panel.
TEST(Golden, ConfigurationRecordsKeepTheirBytes) {
  // The second status has an empty error and a default time. The expected view drops its error and
  // last_seen keys but keeps its state.
  View view{FullConfig(),
            {{"id1", "ALPHA", "https://127.0.0.1:8766", true, "offline", "dial: refused", At("2026-12-17T01:02:03Z")},
             {"id2", "BETA", "https://[::1]:1", false, "disabled", "", {}}}};
  codexusage::Snapshot usage;
  usage.Available = true;
  usage.UpdatedAt = At("2026-12-17T01:02:04Z");
  // One limit with a primary window and no secondary; the expected output has no secondary key at
  // all. Its primary keys are camelCase, unlike the snake_case keys around them.
  usage.Limits = std::make_shared<const std::vector<codexusage::Limit>>(
      std::vector<codexusage::Limit>{{"codex", "Codex", codexusage::Window{12.5, 300, 1766000000}, std::nullopt}});
  struct Case {
    const char* name;
    std::string written;
    std::string_view expected;
  };
  // File dumps use two-space indentation and end with a newline; compact dumps have neither.
  // ToJSON of a View writes whatever the view holds, token included, so hiding tokens falls to
  // whoever builds the view. A default usage snapshot writes available false, the zero time and no
  // limits key.
  const Case cases[] = {
      {"config file",
       core::DumpFile(nodeconfig::ToJSON(FullConfig())),
       "{\n"
       "  \"schema\": 1,\n"
       "  \"node_id\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
       "  \"name\": \"host <b>\",\n"
       "  \"sources\": [\n"
       "    {\n"
       "      \"id\": \"id1\",\n"
       "      \"name\": \"ALPHA\",\n"
       "      \"url\": \"https://127.0.0.1:8766\",\n"
       "      \"enabled\": true,\n"
       "      \"token\": \"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\n"
       "      \"fingerprint\": \"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\"\n"
       "    },\n"
       "    {\n"
       "      \"id\": \"id2\",\n"
       "      \"name\": \"BETA\",\n"
       "      \"url\": \"https://[::1]:1\",\n"
       "      \"enabled\": false,\n"
       "      \"fingerprint\": \"\",\n"
       "      \"has_token\": true\n"
       "    }\n"
       "  ],\n"
       "  \"listen\": \"127.0.0.1:8765\",\n"
       "  \"hook_listen\": \"127.0.0.1:8768\",\n"
       "  \"remote_listen\": \"0.0.0.0:8766\",\n"
       "  \"devices_enabled\": true,\n"
       "  \"device_ports\": [\n"
       "    \"/dev/ttyACM0\",\n"
       "    \"COM3\"\n"
       "  ],\n"
       "  \"session_timeout\": \"30m0s\"\n"
       "}\n"},
      {"empty config file",
       core::DumpFile(nodeconfig::ToJSON(nodeconfig::Config{})),
       "{\n"
       "  \"schema\": 0,\n"
       "  \"node_id\": \"\",\n"
       "  \"name\": \"\",\n"
       "  \"sources\": [],\n"
       "  \"listen\": \"\",\n"
       "  \"hook_listen\": \"\",\n"
       "  \"remote_listen\": \"\",\n"
       "  \"devices_enabled\": false,\n"
       "  \"device_ports\": []\n"
       "}\n"},
      {"access file",
       core::DumpFile(credentials::ToJSON(credentials::Access{"s", "t", "c\n", "k\n"})),
       "{\n"
       "  \"server_id\": \"s\",\n"
       "  \"token\": \"t\",\n"
       "  \"certificate\": \"c\\n\",\n"
       "  \"private_key\": \"k\\n\"\n"
       "}\n"},
      {"access export",
       core::DumpCompact(credentials::ToJSON(credentials::AccessInfo{"127.0.0.1:8766", "t", "f"})),
       "{\"port\":\"127.0.0.1:8766\",\"token\":\"t\",\"fingerprint\":\"f\"}"},
      {"view",
       core::DumpCompact(ToJSON(view)),
       "{\"config\":{\"schema\":1,\"node_id\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaa\",\"name\":\"host <b>\",\"sources\":[{\"id\":\"id1\",\"name\":\"ALPHA\",\"url\":\"https"
       "://127.0.0.1:8766\",\"enabled\":true,\"token\":\"fffffffffffffffffffffffffffffffffffffffffffffff"
       "fffffffffffffffff\",\"fingerprint\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
       "eeeeee\"},{\"id\":\"id2\",\"name\":\"BETA\",\"url\":\"https://[::1]:1\",\"enabled\":false,\"fing"
       "erprint\":\"\",\"has_token\":true}],\"listen\":\"127.0.0.1:8765\",\"hook_listen\":\"127.0.0.1:87"
       "68\",\"remote_listen\":\"0.0.0.0:8766\",\"devices_enabled\":true,\"device_ports\":[\"/dev/ttyACM"
       "0\",\"COM3\"],\"session_timeout\":\"30m0s\"},\"sources\":[{\"id\":\"id1\",\"name\":\"ALPHA\",\"u"
       "rl\":\"https://127.0.0.1:8766\",\"enabled\":true,\"state\":\"offline\",\"error\":\"dial: refused"
       "\",\"last_seen\":\"2026-12-17T01:02:03Z\"},{\"id\":\"id2\",\"name\":\"BETA\",\"url\":\"https://["
       "::1]:1\",\"enabled\":false,\"state\":\"disabled\"}]}"},
      {"usage of a node",
       core::DumpCompact(ToJSON(UsageSnapshot{"node", "LOCAL", usage})),
       "{\"source_id\":\"node\",\"host_label\":\"LOCAL\",\"available\":true,\"updated_at\":\"2026-12-17T"
       "01:02:04Z\",\"limits\":[{\"id\":\"codex\",\"name\":\"Codex\",\"primary\":{\"usedPercent\":12.5,\""
       "windowDurationMins\":300,\"resetsAt\":1766000000}}]}"},
      {"usage of an unavailable node",
       core::DumpCompact(ToJSON(UsageSnapshot{"node", "ALPHA", {}})),
       "{\"source_id\":\"node\",\"host_label\":\"ALPHA\",\"available\":false,\"updated_at\":\"0001-01-01"
       "T00:00:00Z\"}"},
  };
  // EXPECT_EQ does not stop the loop, so every writer is checked and the name labels the one that
  // drifted.
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace dv::sources
