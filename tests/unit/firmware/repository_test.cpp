// The repository client against a release repository of our own: an HTTPS
// server on 127.0.0.1 (repository_server.py) with certificates issued by a test
// authority, answering the repository's paths as each test sets them.
#include "firmware/repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "support/repository_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace dv::firmware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAPI = "/api/v1/repos/deskvigil/deskvigil_release";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kModel = "desk-1";
constexpr std::string_view kVersion = "v2.0";
const std::string kFile = "deskvigil-desk-1-v2.0.bin";

std::string BranchPath() { return std::string(kAPI) + "/branches/main"; }
std::string ModelPath() { return std::string(kAPI) + "/contents/device/desk-1?ref=" + kCommit; }
std::string VersionPath() { return std::string(kAPI) + "/contents/device/desk-1/v2.0?ref=" + kCommit; }
std::string RawPath(std::string_view file) {
  return "/deskvigil/deskvigil_release/raw/commit/" + kCommit + "/device/desk-1/v2.0/" + std::string(file);
}

// The published image: 1 KiB of every byte value, zeros included.
std::string Image() {
  std::string image(1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + 3) % 256);
  return image;
}
std::string Checksum(std::string_view bytes) { return core::HexEncode(crypto::SHA256(core::AsBytes(bytes))); }

using namespace testing::answers;

// The repository as published: desk-1 with versions v1.9, v1.10 and v2.0 and
// names that are not versions, v2.0 holding the image, its checksums and notes.
Json Published() {
  const std::string image = Image();
  const std::string other(64, 'b');
  Json routes = Json::object();
  routes[BranchPath()] = Text(R"({"name":"main","commit":{"id":")" + kCommit + R"(","message":"publish"}})");
  routes[ModelPath()] = Text(
      Json::array(
          {Dir("v1.9"), Dir("v1.10"), Dir("v2.0"), Dir("v01.2"), Dir("1.3"), File("v9.9", 300), File("README.md", 12)})
          .dump());
  routes[VersionPath()] = Text(Json::array({File("README.md", 40), File(kFile, 1024), File("SHA256SUMS", 200)}).dump());
  routes[RawPath("SHA256SUMS")] =
      Text(other + "  deskvigil-desk-1-v1.10.bin\n" + Checksum(image) + " *" + kFile + "\n" + other + "  README.md\n");
  routes[RawPath(kFile)] = Bytes(image);
  routes[RawPath("README.md")] = Text("# v2.0\n");
  return routes;
}

using testing::Certificates;
using testing::RepositoryServer;

class Repository : public ::testing::Test {
 protected:
  std::unique_ptr<RepositoryClient> Client(std::string_view authority = "authority", core::Duration timeout = 5s) {
    RepositoryOptions options;
    options.source.origin = server_.Origin();
    if (!authority.empty()) options.source.authorities = Certificates::Get().Authorities(authority);
    options.timeout = timeout;
    auto client = NewRepositoryClient(std::move(options));
    EXPECT_TRUE(client) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  Release Expected() const {
    return Release{.Model = std::string(kModel),
                   .Version = std::string(kVersion),
                   .Commit = kCommit,
                   .Filename = kFile,
                   .SHA256 = Checksum(Image()),
                   .Size = 1024,
                   .NotesURL = server_.Origin() + RawPath("README.md")};
  }

  // Fails the test unless `got` failed as `want`: with that identity when
  // given, and with exactly its text, or, with `prefix`, a text that begins so.
  template <typename T>
  static void ExpectFailure(
      const Result<T>& got, const ErrorCode* code, std::string_view text, std::string_view name, bool prefix = false) {
    ASSERT_FALSE(got) << name;
    const std::string& message = got.error().message();
    if (code != nullptr) {
      EXPECT_TRUE(got.error().Is(*code)) << name << ": " << message;
    }
    if (prefix) {
      EXPECT_TRUE(message.starts_with(text)) << name << ": " << message;
    } else {
      EXPECT_EQ(message, text) << name;
    }
  }

  testing::TempDir dir_;
  RepositoryServer server_{dir_, "server"};
};

TEST_F(Repository, LatestReadsEverythingAtTheBranchCommit) {
  server_.Serve(Published());
  auto client = Client();
  auto release = client->Latest({}, kModel);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(*release, Expected());

  std::vector<std::int64_t> progress;
  auto image = client->Download({}, *release, [&](std::int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(*image, Image());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1024);

  // The branch first, then every read pinned to its commit; the notes are only named.
  EXPECT_EQ(
      server_.Requests(),
      (std::vector<std::string>{BranchPath(), ModelPath(), VersionPath(), RawPath("SHA256SUMS"), RawPath(kFile)}));
}

// One client serves the checks and downloads of several devices at once.
TEST_F(Repository, OneClientForSeveralThreads) {
  server_.Serve(Published());
  auto client = Client();
  std::vector<Result<std::string>> images(4, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (auto& image : images) {
      threads.emplace_back([&client, &image] {
        auto release = client->Latest({}, kModel);
        image = release ? client->Download({}, *release, {}) : Fail(release.error());
      });
    }
  }
  for (const auto& image : images) {
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(*image, Image());
  }
}

TEST_F(Repository, NewestVersionByNumberNotByText) {
  struct Case {
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {{"v1.9", "v1.10", "v2.0"}, "v2.0"},
      {{"v1.10", "v1.9"}, "v1.10"},
      {{"v1.9", "v01.20", "1.30", "v1.10-beta", "V3.0"}, "v1.9"},
      {{"v1.99999999999999999999999", "v1.100000000000000000000000", "v1.3"}, "v1.100000000000000000000000"},
      {{"v18446744073709551615.9", "v18446744073709551616.0"}, "v18446744073709551616.0"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Published();
    Json listing = Json::array({File("v99.0", 300)});  // files named like versions do not count
    for (const auto& d : c.dirs) listing.push_back(Dir(d));
    routes[ModelPath()] = Text(listing.dump());
    const std::string folder = std::string(kAPI) + "/contents/device/desk-1/" + c.want + "?ref=" + kCommit;
    const std::string file = AssetName(kModel, c.want);
    const std::string raw = "/deskvigil/deskvigil_release/raw/commit/" + kCommit + "/device/desk-1/" + c.want + "/";
    routes[folder] = Text(Json::array({File(file, 1024)}).dump());
    routes[raw + "SHA256SUMS"] = Text(std::string(64, 'd') + "  " + file + "\n");
    server_.Serve(routes);

    auto release = client->Latest({}, kModel);
    ASSERT_TRUE(release) << c.want << ": " << release.error().message();
    EXPECT_EQ(release->Version, c.want);
    EXPECT_EQ(release->Filename, file);
    EXPECT_EQ(release->NotesURL, server_.Origin() + raw + "README.md");
  }
}

TEST_F(Repository, LatestFailures) {
  const std::string sum = Checksum(Image());
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    const ErrorCode* code;
    std::string text;
    bool prefix = false;
  } cases[] = {
      // What a 404 means depends on what is missing.
      {"no main branch", [](Json& r) { r.erase(BranchPath()); }, &kNoRelease, std::string(kNoRelease.text)},
      {"no model folder", [](Json& r) { r.erase(ModelPath()); }, &kNoRelease, std::string(kNoRelease.text)},
      {"no version folder",
       [](Json& r) { r.erase(VersionPath()); },
       &kAssetUnavailable,
       std::string(kAssetUnavailable.text)},
      {"no SHA256SUMS",
       [](Json& r) { r.erase(RawPath("SHA256SUMS")); },
       &kChecksumMissing,
       std::string(kChecksumMissing.text)},
      // Other statuses at each step.
      {"branch 403", [](Json& r) { r[BranchPath()] = Status(403); }, nullptr, "firmware server returned HTTP 403"},
      {"branch 500", [](Json& r) { r[BranchPath()] = Status(500); }, nullptr, "firmware server returned HTTP 500"},
      {"model 403", [](Json& r) { r[ModelPath()] = Status(403); }, nullptr, "firmware server returned HTTP 403"},
      {"model 502", [](Json& r) { r[ModelPath()] = Status(502); }, nullptr, "firmware server returned HTTP 502"},
      {"version 403", [](Json& r) { r[VersionPath()] = Status(403); }, nullptr, "firmware server returned HTTP 403"},
      {"version 503", [](Json& r) { r[VersionPath()] = Status(503); }, nullptr, "firmware server returned HTTP 503"},
      {"sums 403",
       [](Json& r) { r[RawPath("SHA256SUMS")] = Status(403); },
       nullptr,
       "firmware server returned HTTP 403"},
      {"sums 500",
       [](Json& r) { r[RawPath("SHA256SUMS")] = Status(500); },
       nullptr,
       "firmware server returned HTTP 500"},
      {"branch 204", [](Json& r) { r[BranchPath()] = Status(204); }, nullptr, "firmware server returned HTTP 204"},
      {"redirect without a location",
       [](Json& r) { r[BranchPath()] = Status(302); },
       nullptr,
       "firmware server returned HTTP 302"},
      // The branch's commit.
      {"commit missing",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{}})"); },
       &kInvalidCommit,
       std::string(kInvalidCommit.text)},
      {"commit in upper case",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":"0123456789ABCDEF0123456789ABCDEF01234567"}})"); },
       &kInvalidCommit,
       std::string(kInvalidCommit.text)},
      {"commit too short",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":"0123abc"}})"); },
       &kInvalidCommit,
       std::string(kInvalidCommit.text)},
      // Answers that are not what the interface promises.
      {"branch not JSON",
       [](Json& r) { r[BranchPath()] = Text("<html>maintenance</html>"); },
       nullptr,
       "decode firmware metadata: ",
       true},
      {"branch cut JSON",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":")"); },
       nullptr,
       "decode firmware metadata: ",
       true},
      {"branch an array", [](Json& r) { r[BranchPath()] = Text("[]"); }, nullptr, "decode firmware metadata: ", true},
      {"commit id a number",
       [](Json& r) { r[BranchPath()] = Text(R"({"commit":{"id":12}})"); },
       nullptr,
       "decode firmware metadata: ",
       true},
      {"model listing an object",
       [](Json& r) { r[ModelPath()] = Text(R"({"name":"v1.0","type":"dir"})"); },
       nullptr,
       "decode firmware metadata: json: cannot read object into folder listing"},
      {"size not a number",
       [](Json& r) {
         r[VersionPath()] = Text(R"([{"name":"deskvigil-desk-1-v2.0.bin","type":"file","size":"1024"}])");
       },
       nullptr,
       "decode firmware metadata: ",
       true},
      // Versions.
      {"no valid version",
       [](Json& r) {
         r[ModelPath()] = Text(Json::array({Dir("v01.2"), Dir("1.3"), File("v3.0", 300)}).dump());
       },
       &kNoRelease,
       std::string(kNoRelease.text)},
      {"empty model folder", [](Json& r) { r[ModelPath()] = Text("[]"); }, &kNoRelease, std::string(kNoRelease.text)},
      // The asset.
      {"asset listed twice",
       [](Json& r) {
         r[VersionPath()] = Text(Json::array({File(kFile, 1024), File(kFile, 2048)}).dump());
       },
       &kDuplicateAsset,
       std::string(kDuplicateAsset.text)},
      {"asset of 100 bytes",
       [](Json& r) { r[VersionPath()] = Text(Json::array({File(kFile, 100)}).dump()); },
       &kAssetUnavailable,
       std::string(kAssetUnavailable.text)},
      {"asset over 4 MiB",
       [](Json& r) { r[VersionPath()] = Text(Json::array({File(kFile, 4194305)}).dump()); },
       &kAssetUnavailable,
       std::string(kAssetUnavailable.text)},
      {"asset a folder",
       [](Json& r) { r[VersionPath()] = Text(Json::array({Dir(kFile)}).dump()); },
       &kAssetUnavailable,
       std::string(kAssetUnavailable.text)},
      {"only another model's asset",
       [](Json& r) { r[VersionPath()] = Text(Json::array({File("deskvigil-desk-2-v2.0.bin", 1024)}).dump()); },
       &kAssetUnavailable,
       std::string(kAssetUnavailable.text)},
      // The checksum.
      {"a second checksum line",
       [sum](Json& r) { r[RawPath("SHA256SUMS")] = Text(sum + "  " + kFile + "\n" + sum + " *" + kFile + "\n"); },
       &kBadChecksum,
       std::string(kBadChecksum.text)},
      {"upper-case checksum",
       [sum](Json& r) { r[RawPath("SHA256SUMS")] = Text(std::string(64, 'A') + "  " + kFile); },
       &kBadChecksum,
       std::string(kBadChecksum.text)},
      {"checksums of other files only",
       [sum](Json& r) {
         r[RawPath("SHA256SUMS")] = Text(sum + "  deskvigil-desk-1-v1.9.bin\n" + sum + " extra " + kFile);
       },
       &kChecksumMissing,
       std::string(kChecksumMissing.text)},
      // Size limits hold whether the answer declares its length or not.
      {"listing declared over 2 MiB",
       [](Json& r) {
         r[ModelPath()] = {{"fill", 2097153}};
       },
       &kTooLarge,
       std::string(kTooLarge.text)},
      {"listing without length over 2 MiB",
       [](Json& r) {
         r[ModelPath()] = {{"body", "["}, {"length", "none"}, {"endless", true}};
       },
       &kTooLarge,
       std::string(kTooLarge.text)},
      {"listing of exactly 2 MiB is read",
       [](Json& r) { r[ModelPath()] = Text("[" + std::string(2097150, ' ') + "]"); },
       &kNoRelease,
       std::string(kNoRelease.text)},
      {"checksums over 64 KiB",
       [](Json& r) {
         r[RawPath("SHA256SUMS")] = {{"fill", 65537}, {"length", "chunked"}};
       },
       &kTooLarge,
       std::string(kTooLarge.text)},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Published();
    c.change(routes);
    server_.Serve(routes);
    ExpectFailure(client->Latest({}, kModel), c.code, c.text, c.name, c.prefix);
  }
}

TEST_F(Repository, InvalidModelAsksNothing) {
  server_.Serve(Published());
  auto client = Client();
  for (std::string_view model : {"", "..", "a/b", "desk 1", "-desk"}) {
    ExpectFailure(client->Latest({}, model), &kInvalidModel, "invalid device model", model);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Repository, Redirects) {
  const std::string origin = server_.Origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> hops;  // the branch path's answer, then the hops' paths and answers
    bool followed;
    std::size_t requests;  // made in all
  } cases[] = {
      {"same host, every kind of redirect and reference",
       {{BranchPath(), Redirect(301, "/r/1")},
        {"/r/1", Redirect(302, "2")},
        {"/r/2", Redirect(307, origin + "/r/3")},
        {"/r/3", Redirect(308, "//127.0.0.1:" + port + "/r/./x/../4")}},
       true,
       5},
      {"303 to the same host", {{BranchPath(), Redirect(303, "/moved")}}, true, 2},
      {"a fifth redirect",
       {{BranchPath(), Redirect(302, "/r/1")},
        {"/r/1", Redirect(302, "/r/2")},
        {"/r/2", Redirect(302, "/r/3")},
        {"/r/3", Redirect(302, "/r/4")},
        {"/r/4", Redirect(302, "/r/5")}},
       false,
       5},
      {"another host", {{BranchPath(), Redirect(302, "https://localhost:" + port + "/moved")}}, false, 1},
      {"another port", {{BranchPath(), Redirect(302, "https://127.0.0.1:1/moved")}}, false, 1},
      {"plain http", {{BranchPath(), Redirect(302, "http://127.0.0.1:" + port + "/moved")}}, false, 1},
      {"user information", {{BranchPath(), Redirect(307, "https://user@127.0.0.1:" + port + "/moved")}}, false, 1},
      {"empty user information", {{BranchPath(), Redirect(308, "https://@127.0.0.1:" + port + "/moved")}}, false, 1},
      {"not a URL", {{BranchPath(), Redirect(301, "https://[::1/moved")}}, false, 1},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Published();
    // Whatever the chain's last hop names answers with the branch.
    const Json branch = routes[BranchPath()];
    for (const auto& [path, answer] : c.hops) routes[path] = answer;
    routes["/moved"] = branch;
    routes["/r/4"] = c.hops.size() > 4 ? routes["/r/4"] : branch;
    routes["/r/5"] = branch;
    server_.Serve(routes);
    const std::size_t before = server_.Requests().size();

    auto release = client->Latest({}, kModel);
    if (c.followed) {
      ASSERT_TRUE(release) << c.name << ": " << release.error().message();
      EXPECT_EQ(*release, Expected()) << c.name;
      EXPECT_EQ(server_.Requests().size() - before, c.requests + 3) << c.name;  // and the three pinned reads
    } else {
      ExpectFailure(release, &kUntrustedRedirect, "fetch firmware release: untrusted firmware redirect", c.name);
      EXPECT_EQ(server_.Requests().size() - before, c.requests) << c.name;
    }
  }
}

TEST_F(Repository, DownloadBodies) {
  const std::string image = Image();
  std::string other = image;
  other[500] ^= 1;
  const Json whole = Bytes(image);
  auto with = [&whole](Json extra, std::string_view bytes = {}) {
    Json answer = bytes.empty() ? whole : Bytes(bytes);
    answer.update(extra);
    return answer;
  };
  const std::string half = image.substr(0, 512);
  struct Case {
    std::string name;
    Json answer;
    const ErrorCode* code;  // null with empty text: the image arrives
    std::string text;
    bool prefix = false;
  } cases[] = {
      {"declared length", whole, nullptr, ""},
      {"no length, closed with close_notify", with({{"length", "none"}}), nullptr, ""},
      {"chunked", with({{"length", "chunked"}}), nullptr, ""},
      {"slow, in pieces", with({{"pieces", 6}, {"delay_ms", 20}}), nullptr, ""},
      {"slow and chunked", with({{"length", "chunked"}, {"pieces", 4}, {"delay_ms", 20}}), nullptr, ""},
      {"redirected on the same host", Redirect(302, "/elsewhere/image"), nullptr, ""},
      // Longer than announced: refused before or while reading, never more than the limit kept.
      {"declared one byte too long",
       with({{"length", 1025}, {"stall", true}}),
       &kTooLarge,
       std::string(kTooLarge.text)},
      {"declared huge", with({{"length", 99999999999}, {"stall", true}}), &kTooLarge, std::string(kTooLarge.text)},
      {"endless without length",
       with({{"length", "none"}, {"endless", true}}),
       &kTooLarge,
       std::string(kTooLarge.text)},
      {"endless and chunked",
       with({{"length", "chunked"}, {"endless", true}}),
       &kTooLarge,
       std::string(kTooLarge.text)},
      // Shorter than announced: a failed read, never a short image.
      {"cut inside the declared length",
       with({{"length", 1024}, {"cut", true}}, half),
       nullptr,
       "read firmware release: ",
       true},
      {"closed inside the declared length", with({{"length", 1024}}, half), nullptr, "read firmware release: ", true},
      {"cut without length", with({{"length", "none"}, {"cut", true}}), nullptr, "read firmware release: ", true},
      {"cut half without length",
       with({{"length", "none"}, {"cut", true}}, half),
       nullptr,
       "read firmware release: ",
       true},
      {"cut before the last chunk",
       with({{"length", "chunked"}, {"cut", true}}),
       nullptr,
       "read firmware release: ",
       true},
      // Complete answers that are not the release.
      {"shorter image, honestly declared", Bytes(half), &kSizeMismatch, std::string(kSizeMismatch.text)},
      {"other bytes", Bytes(other), &kChecksumMismatch, std::string(kChecksumMismatch.text)},
      {"missing", Status(404), &kAssetUnavailable, std::string(kAssetUnavailable.text)},
      {"forbidden", Status(403), nullptr, "firmware server returned HTTP 403"},
      {"server error", Status(500), nullptr, "firmware server returned HTTP 500"},
      {"unavailable", Status(503), nullptr, "firmware server returned HTTP 503"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Json routes = Json::object();
    routes[RawPath(kFile)] = c.answer;
    routes["/elsewhere/image"] = whole;
    server_.Serve(routes);
    std::vector<std::int64_t> progress;
    const auto start = Clock::now();
    auto got = client->Download({}, Expected(), [&](std::int64_t n) { progress.push_back(n); });
    // Refusals come at once, not when a stalling server gives up.
    EXPECT_LT(Clock::now() - start, 4s) << c.name;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_LE(progress[i], 1024) << c.name;
      if (i > 0) {
        EXPECT_GT(progress[i], progress[i - 1]) << c.name;
      }
    }
    if (c.code == nullptr && c.text.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, image) << c.name;
      ASSERT_FALSE(progress.empty()) << c.name;
      EXPECT_EQ(progress.back(), 1024) << c.name;
    } else {
      ExpectFailure(got, c.code, c.text, c.name, c.prefix);
    }
  }
}

TEST_F(Repository, SlowPiecesReportProgressAsTheyArrive) {
  server_.Serve({{RawPath(kFile),
                  {{"body_base64", core::Base64Encode(core::AsBytes(Image()))}, {"pieces", 4}, {"delay_ms", 50}}}});
  std::vector<std::int64_t> progress;
  auto got = Client()->Download({}, Expected(), [&](std::int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), 1024);
}

TEST_F(Repository, StalledBodyEndsAtTheClientsTimeOut) {
  server_.Serve({{RawPath(kFile),
                  {{"body_base64", core::Base64Encode(core::AsBytes(Image().substr(0, 300)))},
                   {"length", 1024},
                   {"stall", true}}}});
  const auto start = Clock::now();
  auto got = Client("authority", 500ms)->Download({}, Expected(), {});
  EXPECT_LT(Clock::now() - start, 4s);
  ExpectFailure(got, nullptr, "read firmware release: context deadline exceeded", "stalled");
}

TEST_F(Repository, StopEndsADownloadInProgress) {
  server_.Serve({{RawPath(kFile),
                  {{"body_base64", core::Base64Encode(core::AsBytes(Image().substr(0, 300)))},
                   {"length", 1024},
                   {"stall", true}}}});
  std::stop_source stop;
  // Stopped once the first bytes are in: the next read is waiting on the server.
  auto got = Client()->Download(stop.get_token(), Expected(), [&](std::int64_t) { stop.request_stop(); });
  ExpectFailure(got, &net::kRequestCanceled, "read firmware release: context canceled", "stopped");
}

TEST_F(Repository, DownloadNeedsACompletelyPinnedRelease) {
  server_.Serve({{RawPath(kFile), Bytes(Image())}});
  const Release good = Expected();
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
  } cases[] = {
      {"invalid model", [](Release& r) { r.Model = "../x"; }},
      {"invalid version", [](Release& r) { r.Version = "v02.0"; }},
      {"short commit", [](Release& r) { r.Commit = "0123abcd"; }},
      {"no checksum", [](Release& r) { r.SHA256.clear(); }},
      {"upper-case checksum", [](Release& r) { r.SHA256 = std::string(64, 'A'); }},
      {"another file name", [](Release& r) { r.Filename = "deskvigil-desk-1-v2.0.img"; }},
      {"file name of another version", [](Release& r) { r.Filename = "deskvigil-desk-1-v1.9.bin"; }},
      {"too small", [](Release& r) { r.Size = 287; }},
      {"too large", [](Release& r) { r.Size = 4194305; }},
  };
  auto client = Client();
  for (const auto& c : cases) {
    Release r = good;
    c.change(r);
    ExpectFailure(client->Download({}, r, {}), &kInvalidPinned, "invalid pinned firmware release", c.name);
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(client->Download({}, good, {}));
}

// Servers whose certificate must not be trusted: issued for another name, or
// by an authority the client does not know.
TEST(RepositoryTLS, RefusesServersItCannotVerify) {
  struct Case {
    std::string name;
    std::string served;
    std::string trusted;  // empty: the system's authorities
    std::string reason;
  } cases[] = {
      {"issued for another name", "misnamed", "authority", "IP address mismatch"},
      {"issued by an unknown authority", "server", "other-authority", "unable to get local issuer certificate"},
      {"not known to the system", "server", "", "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    RepositoryServer server(dir, c.served);
    server.Serve(Published());
    RepositoryOptions options;
    options.source.origin = server.Origin();
    if (!c.trusted.empty()) options.source.authorities = Certificates::Get().Authorities(c.trusted);
    options.timeout = 5s;
    auto client = NewRepositoryClient(std::move(options));
    ASSERT_TRUE(client) << client.error().message();
    auto got = (*client)->Latest({}, kModel);
    ASSERT_FALSE(got) << c.name;
    const std::string& message = got.error().message();
    EXPECT_TRUE(message.starts_with("fetch firmware release: Get \"" + server.Origin() + BranchPath() + "\": "))
        << c.name << ": " << message;
    EXPECT_NE(message.find("certificate verify failed: " + c.reason), std::string::npos) << c.name << ": " << message;
    // Refused in the handshake: no request was sent.
    EXPECT_TRUE(server.Requests().empty()) << c.name;
  }
}

TEST(ReleaseOrigin, OnlyAnHTTPSOrigin) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  } cases[] = {
      {"https://git.deskvigil.com", "https://git.deskvigil.com"},
      {"HTTPS://Git.DeskVigil.COM/", "https://git.deskvigil.com"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://releases.example:443", "https://releases.example:443"},
      {"http://git.deskvigil.com", ""},
      {"git.deskvigil.com", ""},
      {"https://", ""},
      {"https:git.deskvigil.com", ""},
      {"https://user@git.deskvigil.com", ""},
      {"https://user:secret@git.deskvigil.com", ""},
      {"https://git.deskvigil.com/deskvigil", ""},
      {"https://git.deskvigil.com//", ""},
      {"https://git.deskvigil.com?x=1", ""},
      {"https://git.deskvigil.com/?", ""},
      {"https://git.deskvigil.com#top", ""},
      {"https://git.deskvigil.com:", ""},
      {"https://git.deskvigil.com:0", ""},
      {"https://git.deskvigil.com:65536", ""},
      {"https://git.deskvigil.com:44x", ""},
      {"https://git deskvigil.com", ""},
      {"https://git.deskvigil.com\\evil", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseReleaseOrigin(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_TRUE(got.error().message().starts_with("invalid release origin " + core::Quote(c.text) + ": "))
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_TRUE(ParseReleaseOrigin(kDefaultReleaseOrigin));
}

// Sets environment variables for one test and restores them after it.
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Repository, ClientFromTheEnvironment) {
  ScopedEnvironment env;
  env.Set("DESKVIGIL_RELEASE_ORIGIN", "");
  env.Set("DESKVIGIL_RELEASE_CA_FILE", "");
  auto source = ReleaseSourceFromEnvironment();
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(source->origin, "https://git.deskvigil.com");
  EXPECT_TRUE(source->authorities.empty());

  env.Set("DESKVIGIL_RELEASE_ORIGIN", "https://git.deskvigil.com/mirror");
  auto refused = RepositoryClientFromEnvironment();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("DESKVIGIL_RELEASE_ORIGIN: invalid release origin"))
      << refused.error().message();

  env.Set("DESKVIGIL_RELEASE_ORIGIN", server_.Origin());
  for (const auto& [file, why] : {std::pair{(dir_ / "absent.pem").string(), "absent"},
                                  std::pair{(dir_ / "routes.json").string(), "no certificate"}}) {
    env.Set("DESKVIGIL_RELEASE_CA_FILE", file);
    auto unreadable = RepositoryClientFromEnvironment();
    ASSERT_FALSE(unreadable) << why;
    EXPECT_TRUE(unreadable.error().message().starts_with("DESKVIGIL_RELEASE_CA_FILE " + core::Quote(file) + ": "))
        << unreadable.error().message();
  }

  // Trusted through the file's authority, instead of the system's.
  env.Set("DESKVIGIL_RELEASE_CA_FILE", Certificates::Get().Cert("authority"));
  server_.Serve(Published());
  auto client = RepositoryClientFromEnvironment();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->Origin(), server_.Origin());
  auto release = (*client)->Latest({}, kModel);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_EQ(*release, Expected());
}

}  // namespace
}  // namespace dv::firmware
