// The program's release client against a release repository of our own
// (repository_server.py on 127.0.0.1), and the version rules it reads by.
#include "update/repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "support/repository_server.h"
#include "support/temp_dir.h"

namespace dv::update::repository_test {
namespace {

using core::Json;
using namespace testing::answers;

// All API paths share this prefix.
constexpr std::string_view kAPI = "/api/v1/repos/deskvigil/deskvigil_release";
// A 40-character lowercase hex commit, the form ValidCommit accepts.
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";
// The archive name ArchiveName gives for 1.10.0 on linux/amd64.
const std::string kPackage = "deskvigil-v1.10.0-linux-amd64.tar.gz";

std::string BranchPath() { return std::string(kAPI) + "/branches/main"; }
// Listings carry ref=commit, so every read after the branch lookup is pinned to the commit that
// the branch named.
std::string ServicePath() { return std::string(kAPI) + "/contents/service?ref=" + kCommit; }
std::string FolderPath(std::string_view version) {
  return std::string(kAPI) + "/contents/service/v" + std::string(version) + "?ref=" + kCommit;
}
// Raw files are addressed by commit as well as by version folder.
std::string Raw(std::string_view version, std::string_view file) {
  return "/deskvigil/deskvigil_release/raw/commit/" + kCommit + "/service/v" + std::string(version) + "/" +
         std::string(file);
}

// 3000 bytes, matching the size given in the folder listing. Because 13 and 256 share no factor,
// the pattern repeats every 256 bytes.
std::string PackageBytes() {
  std::string bytes(3000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 256);
  return bytes;
}
// Lowercase hex SHA-256, the form ValidChecksum accepts.
std::string Checksum(std::string_view bytes) { return core::HexEncode(crypto::SHA256(core::AsBytes(bytes))); }

// Versions 1.9.9 and 1.10.0 and folders that are not stable versions; 1.10.0
// holds the packages of two platforms, their checksums and its notes.
Json Published() {
  // Besides v1.9.9 and v1.10.0, the listing holds names that must be skipped: a pre-release, a
  // leading zero, a name without the v, and a v-named file rather than a folder. That leaves
  // 1.10.0 as the latest.
  Json routes = Json::object();
  routes[BranchPath()] = Text(R"({"name":"main","commit":{"id":")" + kCommit + R"(","message":"publish"}})");
  routes[ServicePath()] = Text(Json::array({Dir("v1.9.9"),
                                            Dir("v1.10.0"),
                                            Dir("v1.11.0-beta"),
                                            Dir("v01.12.0"),
                                            Dir("1.13.0"),
                                            File("v9.9.9", 100),
                                            File("README.md", 10)})
                                   .dump());
  routes[FolderPath("1.10.0")] = Text(Json::array({File("README.md", 40),
                                                   File("deskvigil-v1.10.0-windows-amd64.zip", 4000),
                                                   File(kPackage, 3000),
                                                   File("SHA256SUMS", 300)})
                                          .dump());
  // The windows line uses the two-space separator and the linux line uses " *", so both separator
  // forms are read. The windows checksum is filler, since only the linux package is checked.
  routes[Raw("1.10.0", "SHA256SUMS")] = Text(std::string(64, 'e') + "  deskvigil-v1.10.0-windows-amd64.zip\n" +
                                             Checksum(PackageBytes()) + " *" + kPackage + "\n");
  routes[Raw("1.10.0", kPackage)] = Bytes(PackageBytes());
  return routes;
}

TEST(StableVersions, RulesAndOrder) {
  struct Case {
    std::string a, b;
    // A want of 1, 0 or -1 is the comparison result.
    int want;  // 2: refused
  } cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"1.2.3+build.5", "1.2.3", 0},
      {"1.2.3+b", "1.2.3+a", 0},
      {"0.7.4", "0.7.3", 1},
      {"10.0.0", "9.99.99", 1},
      {"1.2.18446744073709551616", "1.2.18446744073709551615", 1},
      {"01.2.3", "1.2.3", 2},
      {"1.2", "1.2.3", 2},
      {"1.2.3-rc1", "1.2.3", 2},
      {"v1.2.3", "1.2.3", 2},
      {"1.2.3+", "1.2.3", 2},
      {"1.2.3+a..b", "1.2.3", 2},
      {"1.2.3+a_b", "1.2.3", 2},
      {"1.2.3.4", "1.2.3", 2},
      {" 1.2.3", "1.2.3", 2},
  };
  for (const auto& c : cases) {
    auto got = CompareStable(c.a, c.b);
    if (c.want == 2) {
      ASSERT_FALSE(got) << c.a;
      EXPECT_EQ(got.error().message(), "stable semantic version required");
    } else {
      ASSERT_TRUE(got) << c.a;
      EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
    }
  }
  // Build metadata may hold hyphens and upper-case letters.
  EXPECT_TRUE(ValidStable("0.0.0+x-1.Y2"));
  // Commits must be 40 or 64 lowercase hex characters, and checksums exactly 64 lowercase hex
  // characters.
  EXPECT_TRUE(ValidCommit(std::string(40, 'a')) && ValidCommit(std::string(64, '0')));
  EXPECT_FALSE(ValidCommit(std::string(39, 'a')) || ValidCommit(std::string(65, 'a')) ||
               ValidCommit(std::string(40, 'A')) || ValidCommit(std::string(40, 'g')));
  EXPECT_FALSE(ValidChecksum(std::string(63, 'a')) || ValidChecksum(std::string(64, 'F')));
}

// Windows gets a zip and other platforms a tar.gz. Build metadata stays in the name, and
// unsupported platforms or invalid versions yield an error message instead of a name.
TEST(StableVersions, ArchiveNames) {
  struct Case {
    std::string version, system, processor, want;
  } cases[] = {
      {"0.7.4", "windows", "amd64", "deskvigil-v0.7.4-windows-amd64.zip"},
      {"0.7.4", "linux", "arm64", "deskvigil-v0.7.4-linux-arm64.tar.gz"},
      {"1.0.0+b.1", "darwin", "amd64", "deskvigil-v1.0.0+b.1-darwin-amd64.tar.gz"},
      {"0.7.4", "freebsd", "amd64", "unsupported platform freebsd/amd64"},
      {"0.7.4", "linux", "386", "unsupported platform linux/386"},
      {"0.7", "linux", "amd64", "invalid stable version"},
  };
  for (const auto& c : cases) {
    auto got = ArchiveName(c.version, c.system, c.processor);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

class Repository : public ::testing::Test {
 protected:
  // The authority name selects the certificates the client trusts; RefusesAServerItCannotVerify
  // passes a different one.
  std::unique_ptr<RepositoryClient> Client(std::string_view authority = "authority") {
    net::ReleaseSource source;
    source.origin = server_.Origin();
    source.authorities = testing::Certificates::Get().Authorities(authority);
    auto client = RepositoryClient::New(std::move(source));
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // The notes URL points to the raw README in the version folder at the pinned commit.
  Release Expected() const {
    return Release{.Version = "1.10.0",
                   .Commit = kCommit,
                   .Archive = kPackage,
                   .SHA256 = Checksum(PackageBytes()),
                   .NotesURL = server_.Origin() + Raw("1.10.0", "README.md")};
  }

  // The package as Download hands it over, and the pieces it came in.
  Result<std::string> Download(RepositoryClient& client, const Release& release, int* pieces = nullptr) {
    // Each piece handed to the sink must be non-empty; the pieces are joined to give the whole
    // package.
    std::string bytes;
    auto got = client.Download({}, release, [&](std::string_view piece) -> Result<void> {
      EXPECT_FALSE(piece.empty());
      bytes.append(piece);
      if (pieces != nullptr) ++*pieces;
      return {};
    });
    // A sink or transfer failure is passed through unchanged.
    if (!got) return Fail(got.error());
    return bytes;
  }

  testing::TempDir dir_;
  testing::RepositoryServer server_{dir_, "server"};
};

TEST_F(Repository, LatestAndItsPackageAtOneCommit) {
  server_.Serve(Published());
  auto client = Client();
  auto release = client->Latest({}, "linux", "amd64");
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(*release, Expected());
  auto bytes = Download(*client, *release);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, PackageBytes());
  // Exactly five requests are made, in order: Latest reads the branch, the listing, the version
  // folder and SHA256SUMS, and only Download fetches the package. No other version folder is read.
  EXPECT_EQ(
      server_.Requests(),
      (std::vector<std::string>{
          BranchPath(), ServicePath(), FolderPath("1.10.0"), Raw("1.10.0", "SHA256SUMS"), Raw("1.10.0", kPackage)}));
}

// Versions equal but for their build metadata are ordered by their text,
// the later first.
TEST_F(Repository, BuildMetadataOrdersOnlyTies) {
  Json routes = Published();
  // The text "b.2" sorts after "b.10", so 1.10.0+b.2 wins even though 10 is numerically larger.
  // 1.9.9+z is a lower version whatever its metadata.
  routes[ServicePath()] = Text(Json::array({Dir("v1.10.0+b.10"), Dir("v1.10.0+b.2"), Dir("v1.9.9+z")}).dump());
  const std::string version = "1.10.0+b.2";
  const std::string package = "deskvigil-v1.10.0+b.2-linux-amd64.tar.gz";
  routes[std::string(kAPI) + "/contents/service/v1.10.0+b.2?ref=" + kCommit] =
      Text(Json::array({File(package, 10)}).dump());
  routes[Raw(version, "SHA256SUMS")] = Text(std::string(64, 'a') + "  " + package + "\n");
  server_.Serve(routes);
  auto release = Client()->Latest({}, "linux", "amd64");
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(release->Version, version);
  EXPECT_EQ(release->Archive, package);
}

TEST_F(Repository, LatestFailures) {
  const std::string sum = Checksum(PackageBytes());
  const std::string sums = Raw("1.10.0", "SHA256SUMS");
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string text;
    // When prefix is set, only the start of the message is compared.
    bool prefix = false;
  } cases[] = {
      {"no branch", [](Json& r) { r.erase(BranchPath()); }, "release server returned HTTP 404"},
      {"rate limited", [](Json& r) { r[BranchPath()] = Status(403); }, "release server returned HTTP 403"},
      {"listing 500", [](Json& r) { r[ServicePath()] = Status(500); }, "release server returned HTTP 500"},
      {"folder 502", [](Json& r) { r[FolderPath("1.10.0")] = Status(502); }, "release server returned HTTP 502"},
      {"commit upper case",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":"89ABCDEF0123456789ABCDEF0123456789ABCDEF"}})"); },
       "invalid release commit"},
      {"commit null", [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":null}})"); }, "invalid release commit"},
      {"branch not JSON", [](Json& r) { r[BranchPath()] = Text("<html>"); }, "decode release metadata: ", true},
      {"no stable folder",
       [](Json& r) {
         r[ServicePath()] = Text(Json::array({Dir("v2.0.0-rc.1"), File("v3.0.0", 5)}).dump());
       },
       "no stable service release published"},
      {"no package for the platform",
       [](Json& r) {
         r[FolderPath("1.10.0")] = Text(Json::array({File("deskvigil-v1.10.0-windows-amd64.zip", 4000)}).dump());
       },
       "release package unavailable for linux/amd64"},
      {"empty package",
       [](Json& r) { r[FolderPath("1.10.0")] = Text(Json::array({File(kPackage, 0)}).dump()); },
       "release package unavailable for linux/amd64"},
      {"package over 64 MiB",
       [](Json& r) { r[FolderPath("1.10.0")] = Text(Json::array({File(kPackage, 67108865)}).dump()); },
       "release package unavailable for linux/amd64"},
      {"package a folder",
       [](Json& r) { r[FolderPath("1.10.0")] = Text(Json::array({Dir(kPackage)}).dump()); },
       "release package unavailable for linux/amd64"},
      {"two agreeing checksum lines",
       [&](Json& r) { r[sums] = Text(sum + "  " + kPackage + "\n" + sum + " *" + kPackage + "\n"); },
       "invalid or duplicate package checksum"},
      {"short checksum",
       [&](Json& r) { r[sums] = Text(sum.substr(1) + "  " + kPackage + "\n"); },
       "invalid or duplicate package checksum"},
      {"checksum missing",
       [&](Json& r) { r[sums] = Text(sum + "  other.tar.gz\n" + sum + " " + kPackage + " extra\n"); },
       "package checksum missing"},
      {"no SHA256SUMS", [&](Json& r) { r.erase(sums); }, "release server returned HTTP 404"},
      {"SHA256SUMS over 64 KiB",
       [&](Json& r) {
         // 65537 is 64 KiB plus one byte, matching the case name.
         r[sums] = {{"fill", 65537}};
       },
       "release response exceeds size limit"},
      {"listing over 2 MiB without a length",
       [](Json& r) {
         r[ServicePath()] = {{"body", "["}, {"length", "none"}, {"endless", true}};
       },
       "release response exceeds size limit"},
      {"listing of 2,097,153 bytes, chunked",
       [](Json& r) {
         // One bracket, 2097151 spaces and one bracket make 2097153 bytes, one over 2 MiB. The
         // next case's 2097152 bytes are still read and parse to an empty listing.
         r[ServicePath()] = {{"body", "[" + std::string(2097151, ' ') + "]"}, {"length", "chunked"}};
       },
       "release response exceeds size limit"},
      {"listing of exactly 2 MiB is read",
       [](Json& r) { r[ServicePath()] = Text("[" + std::string(2097150, ' ') + "]"); },
       "no stable service release published"},
  };
  // One client serves every case, so no state carried from a failed fetch may affect the next one.
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Published();
    c.change(routes);
    server_.Serve(routes);
    auto got = client->Latest({}, "linux", "amd64");
    ASSERT_FALSE(got) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(c.text)) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
  }
  // An unsupported platform is refused once the version is known.
  server_.Serve(Published());
  auto other = client->Latest({}, "plan9", "amd64");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported platform plan9/amd64");
}

TEST_F(Repository, RedirectsOnlyWithinTheOrigin) {
  // The port is taken from the origin so that redirect targets can differ from it only in scheme
  // or host.
  const std::string origin = server_.Origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> hops;
    bool followed;
  } cases[] = {
      {"same host", {{BranchPath(), Redirect(302, "/moved")}}, true},
      {"four hops",
       {{BranchPath(), Redirect(301, "/r/1")},
        {"/r/1", Redirect(307, "/r/2")},
        {"/r/2", Redirect(308, "/r/3")},
        {"/r/3", Redirect(302, "/moved")}},
       true},
      {"a fifth",
       {{BranchPath(), Redirect(301, "/r/1")},
        {"/r/1", Redirect(307, "/r/2")},
        {"/r/2", Redirect(308, "/r/3")},
        {"/r/3", Redirect(302, "/r/4")},
        {"/r/4", Redirect(302, "/moved")}},
       false},
      {"plain http", {{BranchPath(), Redirect(302, "http://127.0.0.1:" + port + "/moved")}}, false},
      {"another host", {{BranchPath(), Redirect(302, "https://localhost:" + port + "/moved")}}, false},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Published();
    // "/moved" serves the branch answer, so a followed redirect ends at real data and Latest
    // succeeds.
    routes["/moved"] = routes[BranchPath()];
    for (const auto& [path, answer] : c.hops) routes[path] = answer;
    // Four hops are followed and a fifth is refused. Plain http is refused, and so is localhost on
    // the same port, because it is a different host from the origin's.
    server_.Serve(routes);
    auto got = client->Latest({}, "linux", "amd64");
    if (c.followed) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "fetch release: untrusted release redirect") << c.name;
    }
  }
}

TEST_F(Repository, DownloadStreamsThePinnedPackage) {
  const std::string bytes = PackageBytes();
  const std::string half = bytes.substr(0, 1000);
  // Merges extra server options into a byte answer.
  auto with = [](std::string_view body, Json extra) {
    Json answer = Bytes(body);
    answer.update(extra);
    return answer;
  };
  struct Case {
    std::string name;
    Json answer;
    std::string text;  // empty: the package arrives
  } cases[] = {
      {"slow, in pieces", with(bytes, {{"pieces", 5}, {"delay_ms", 20}}), ""},
      {"chunked", with(bytes, {{"length", "chunked"}}), ""},
      {"shorter than its length", with(half, {{"length", 3000}}), "read release: "},
      {"cut without close_notify", with(half, {{"length", "none"}, {"cut", true}}), "read release: "},
      {"declared over 64 MiB",
       with(half, {{"length", 67108865}, {"stall", true}}),
       "release response exceeds size limit"},
      {"missing", Status(404), "release server returned HTTP 404"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    server_.Serve({{Raw("1.10.0", kPackage), c.answer}});
    int pieces = 0;
    auto got = Download(*client, Expected(), &pieces);
    if (c.text.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, bytes) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.text)) << c.name << ": " << got.error().message();
    }
  }

  // The sink's failure ends the download with it.
  server_.Serve({{Raw("1.10.0", kPackage), Bytes(bytes)}});
  // The sink's error message is returned unchanged.
  auto refused = client->Download({}, Expected(), [](std::string_view) -> Result<void> { return Fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
}

TEST_F(Repository, DownloadNeedsAPinnedRelease) {
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
  } cases[] = {
      {"short commit", [](Release& r) { r.Commit = "89abcdef"; }},
      {"unstable version", [](Release& r) { r.Version = "1.10.0-rc.1"; }},
      {"a slash in the name", [](Release& r) { r.Archive = "../deskvigil.tar.gz"; }},
      {"a backslash in the name", [](Release& r) { r.Archive = "..\\deskvigil.zip"; }},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Release r = Expected();
    c.change(r);
    auto got = Download(*client, r);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "invalid pinned release") << c.name;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Repository, RefusesAServerItCannotVerify) {
  server_.Serve(Published());
  // The server's certificate is not signed by this authority, so the TLS handshake fails and the
  // server records no request.
  auto got = Client("other-authority")->Latest({}, "linux", "amd64");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("fetch release: ")) << got.error().message();
  EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos) << got.error().message();
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace dv::update::repository_test
