/*
 * Drives the panel's update endpoints, and their interplay with /v1/restart, through the full
 * handler built by NewPanelWithPeripherals. SetUp creates a real PanelAccess with a password, so
 * requests can carry a valid session cookie. FakeUpdates implements update::Controller with
 * answers the test sets and call counters the test reads. Call describes one request, and Serve
 * turns it into a net::Request and runs the panel into a Recorder. Each test compares status, body
 * and headers, then checks the counters to show which requests reached the controller and when the
 * upgrade hand-over ran.
 */
#include "httpapi/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpapi/server.h"
#include "support/collected_lines.h"
#include "support/recorder.h"
#include "support/temp_dir.h"
#include "update/controller.h"

// The panel's update endpoints, driven through the whole panel handler (login,
// guards, routes) against a stand-in update manager.
namespace dv::httpapi::updates_test {

// Every Call uses this Host and Origin by default, so a default request is local and same-origin.
constexpr std::string_view kHost = "127.0.0.1:8765";
constexpr std::string_view kOrigin = "http://127.0.0.1:8765";
constexpr std::string_view kCheck = "/v1/update/check";
constexpr std::string_view kUpgrade = "/v1/update/upgrade";

// Fixed release data, used both in the view and in the operation that Start returns.
update::Release NewRelease() {
  return {.Version = "0.7.4",
          .Commit = std::string(40, 'a'),
          .Archive = "deskvigil-v0.7.4-linux-amd64.tar.gz",
          .SHA256 = std::string(64, 'b'),
          .NotesURL = "https://releases.test/deskvigil/deskvigil_release/raw/commit/a/service/v0.7.4/README.md"};
}

// Builds an operation in the given phase; the restart tests vary the phase to decide whether a
// restart is blocked.
update::Operation NewOperation(std::string_view phase) {
  return {.ID = std::string(32, 'c'),
          .TargetVersion = "0.7.4",
          .PreviousVersion = "0.7.3",
          .Phase = std::string(phase),
          .StartedAt = core::Time::FromUnix(1772355907),
          .UpdatedAt = core::Time::FromUnix(1772355910),
          .Release = NewRelease()};
}

// The update manager as the endpoints see it: answers set by the test, calls
// counted.
class FakeUpdates final : public update::Controller {
 public:
  // Both Snapshot and Check return this view, so tests edit it to set what the endpoints
  // serialise.
  update::View view{.CurrentVersion = "0.7.3", .Platform = "linux/amd64"};
  Result<void> check_result;
  // Defaults to a successful start in the downloading phase; tests assign an error to make Start
  // fail.
  Result<update::Operation> start_result = NewOperation(update::phase::kDownloading);
  // Runs inside the hand-over callback that Start returns, so a test can inspect the client's
  // state at that moment.
  std::function<void()> on_begin;

  // Tests compare these counts before and after requests to tell whether the panel reached the
  // controller.
  std::atomic<int> snapshots = 0, checks = 0, starts = 0, begins = 0;
  std::string started_version;

  update::View Snapshot() override {
    ++snapshots;
    return view;
  }
  std::pair<update::View, Result<void>> Check(std::stop_token) override {
    ++checks;
    return {view, check_result};
  }
  // Records the requested version, then returns either the scripted error or a Started pairing the
  // operation with a callback; begins rises only when the panel runs that callback.
  Result<update::Started> Start(std::stop_token, std::string_view target_version) override {
    ++starts;
    started_version = target_version;
    if (!start_result) return Fail(start_result.error());
    return update::Started{*start_result, [this] {
                             ++begins;
                             if (on_begin) on_begin();
                           }};
  }
};

// The client's end of one answer.
using Client = testing::Recorder;
using Lines = testing::CollectedLines;

// One request, by default a signed-in, local, same-origin JSON POST with an empty object as its
// body; each case overrides only the fields it tests.
struct Call {
  std::string method = "POST";
  std::string path;
  std::string body = "{}";
  std::string peer = "127.0.0.1";
  std::string host = std::string(kHost);
  std::string origin = std::string(kOrigin);
  std::string type = "application/json";
  bool login = true;
};

class UpdateEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Few derivation rounds: the password only has to open a login here.
    auto loaded = PanelAccess::Load(dir / "web-access.json", plainlog::Logger::Discard(), core::Time::Now, 1000);
    ASSERT_TRUE(loaded) << loaded.error().message();
    access = *loaded;
    // Setup sets the password and opens the first session; its token becomes the cookie that every
    // signed-in Call sends.
    const AuthOutcome setup = access->Act("setup", "correct horse", {}, {});
    ASSERT_TRUE(setup.token);
    cookie = *setup.token;
  }

  // The panel with the stand-in manager, or without one.
  net::Handler Panel(bool with_updates = true) {
    PanelOptions o;
    o.access = access;
    // Logs at debug level into the collected lines, so tests can search the panel's messages.
    o.logger = plainlog::Logger(std::make_shared<plainlog::Handler>(log, plainlog::kDebug));
    // Counts the restarts the panel accepts instead of restarting anything.
    o.restart = [this] { ++restarts; };
    // Without a controller in the options, the update endpoints answer 503.
    if (with_updates) o.updates = updates;
    return NewPanelWithPeripherals(std::move(o));
  }

  void Serve(const net::Handler& panel, const Call& c, Client& w) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    r.peer_address = c.peer;
    r.headers.Set("Host", c.host);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    if (c.login) r.headers.Set("Cookie", std::string(kSessionCookie) + "=" + cookie);
    // GET requests carry no Content-Type or body, matching how the status endpoint is called.
    if (c.method != "GET") {
      r.headers.Set("Content-Type", c.type);
      r.body = c.body;
    }
    panel(r, w);
  }

  Client Send(const net::Handler& panel, const Call& c) {
    Client w;
    Serve(panel, c, w);
    return w;
  }

  testing::TempDir dir;
  std::shared_ptr<PanelAccess> access;
  std::string cookie;
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>();
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  int restarts = 0;
};

// Error texts and JSON answers end with a newline, so expected bodies are built through this
// helper.
std::string Text(std::string_view message) { return std::string(message) + "\n"; }

TEST_F(UpdateEndpointsTest, StatusIsForThisComputerOnly) {
  updates->view.CheckedAt = core::Time::FromUnix(1772355000);
  updates->view.Latest = NewRelease();
  updates->view.Available = true;
  updates->view.Op = NewOperation(update::phase::kRolledBack);
  updates->view.Op->Error = "new daemon did not become healthy";
  const auto panel = Panel();
  struct Case {
    std::string name, peer, host;
    bool login;
    int status;
    std::string body;
  };
  // Reading the status needs a loopback peer, a loopback Host and a login, but no Origin; a Host
  // naming another machine is refused even from a loopback peer.
  const Case cases[] = {
      {"local", "127.0.0.1", "127.0.0.1:8765", true, 200, Text(core::ToJSONText(updates->view))},
      {"localhost by name", "::1", "localhost:8765", true, 200, Text(core::ToJSONText(updates->view))},
      {"another machine, signed in", "192.168.1.20", "192.168.1.10:8765", true, 403, Text("local request required")},
      {"a rebound name", "127.0.0.1", "evil.test:8765", true, 403, Text("local request required")},
      {"no login", "127.0.0.1", "127.0.0.1:8765", false, 401, Text("login required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = updates->snapshots;
    const Client w = Send(
        panel, {.method = "GET", .path = "/v1/update", .peer = c.peer, .host = c.host, .origin = "", .login = c.login});
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    // Only a 200 answer takes a snapshot, so refused requests never ask the controller.
    EXPECT_EQ(updates->snapshots - before, c.status == 200 ? 1 : 0);
  }
  // Without a controller, the status answers 503 even for a local, signed-in request.
  const Client none = Send(Panel(false), {.method = "GET", .path = "/v1/update", .origin = ""});
  EXPECT_EQ(none.Status(), 503);
  EXPECT_EQ(none.body, Text("service updates unavailable"));
}

TEST_F(UpdateEndpointsTest, ActionsRefusedBeforeTheManagerIsAsked) {
  const auto panel = Panel();
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
  };
  for (const std::string_view path : {kCheck, kUpgrade}) {
    const std::string p(path);
    const std::string body = path == kUpgrade ? R"({"target_version":"0.7.4"})" : "{}";
    // Actions also require an Origin matching Host over the same scheme, a Content-Type of
    // application/json, and a body that is a JSON object with only known keys.
    const Case cases[] = {
        {"no login", {.path = p, .body = body, .login = false}, 401, Text("login required")},
        {"another machine",
         {.path = p,
          .body = body,
          .peer = "192.168.1.20",
          .host = "192.168.1.10:8765",
          .origin = "http://192.168.1.10:8765"},
         403,
         Text("local same-origin request required")},
        {"no origin", {.path = p, .body = body, .origin = ""}, 403, Text("local same-origin request required")},
        {"another origin",
         {.path = p, .body = body, .origin = "http://127.0.0.1:9999"},
         403,
         Text("local same-origin request required")},
        {"https origin",
         {.path = p, .body = body, .origin = "https://127.0.0.1:8765"},
         403,
         Text("local same-origin request required")},
        {"null body", {.path = p, .body = "null"}, 400, Text("JSON object required")},
        {"not JSON", {.path = p, .body = "{}", .type = "text/plain"}, 400, Text("application/json required")},
        {"unknown key", {.path = p, .body = R"({"force":true})"}, 400, Text("invalid JSON")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(p + ": " + c.name);
      const Client w = Send(panel, c.call);
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_EQ(w.body, c.body);
    }
  }
  // Upgrade needs target_version as a non-empty string; a number fails JSON decoding instead of
  // the required-field check.
  const Case upgrades[] = {
      {"no version", {.path = std::string(kUpgrade), .body = "{}"}, 400, Text("target_version is required")},
      {"empty version",
       {.path = std::string(kUpgrade), .body = R"({"target_version":""})"},
       400,
       Text("target_version is required")},
      {"version not text",
       {.path = std::string(kUpgrade), .body = R"({"target_version":7})"},
       400,
       Text("invalid JSON")},
  };
  for (const auto& c : upgrades) {
    SCOPED_TRACE(c.name);
    const Client w = Send(panel, c.call);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // None of the refused requests reached Check or Start or caused a restart.
  EXPECT_EQ(updates->checks, 0);
  EXPECT_EQ(updates->starts, 0);
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateEndpointsTest, WithoutAManagerActionsAreUnavailable) {
  const auto panel = Panel(false);
  for (const Call& c : {Call{.path = std::string(kCheck)},
                        Call{.path = std::string(kUpgrade), .body = R"({"target_version":"0.7.4"})"}}) {
    SCOPED_TRACE(c.path);
    const Client w = Send(panel, c);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.body, Text("service updates unavailable"));
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  }
}

TEST_F(UpdateEndpointsTest, AnAcceptedRestartStopsEveryUpdateAction) {
  for (const bool with_updates : {true, false}) {
    SCOPED_TRACE(with_updates ? "with a manager" : "without a manager");
    const auto panel = Panel(with_updates);
    // Once a restart is accepted, every update action answers 409, even one with a "null" body, so
    // the restart check comes before body validation.
    ASSERT_EQ(Send(panel, {.path = "/v1/restart"}).Status(), 202);
    for (const Call& c : {Call{.path = std::string(kCheck)},
                          Call{.path = std::string(kUpgrade), .body = R"({"target_version":"0.7.4"})"},
                          Call{.path = std::string(kUpgrade), .body = "null"}}) {
      SCOPED_TRACE(c.path + " " + c.body);
      const Client w = Send(panel, c);
      EXPECT_EQ(w.Status(), 409);
      EXPECT_EQ(w.body, Text("service restart in progress"));
    }
  }
  // Snapshot ran once across both panels: the restart on the panel with a controller asked whether
  // an update was running, and none of the refused actions asked.
  EXPECT_EQ(updates->snapshots, 1) << "only the restart looked for an update in progress";
  EXPECT_EQ(updates->checks, 0);
  EXPECT_EQ(updates->starts, 0);
}

TEST_F(UpdateEndpointsTest, ARestartWaitsForAnUpdateInProgress) {
  const auto panel = Panel();
  // Each of these phases blocks a restart with 409; a rolled-back operation counts as finished and
  // lets it through.
  for (const auto phase : {update::phase::kDownloading,
                           update::phase::kVerifying,
                           update::phase::kInstalling,
                           update::phase::kRestarting,
                           update::phase::kRecovering}) {
    SCOPED_TRACE(phase);
    updates->view.Op = NewOperation(phase);
    const Client w = Send(panel, {.path = "/v1/restart"});
    EXPECT_EQ(w.Status(), 409);
    EXPECT_EQ(w.body, Text("service update in progress"));
  }
  EXPECT_EQ(restarts, 0);
  updates->view.Op = NewOperation(update::phase::kRolledBack);
  EXPECT_EQ(Send(panel, {.path = "/v1/restart"}).Status(), 202) << "a finished update is no obstacle";
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateEndpointsTest, CheckAnswersTheViewWithTheFailure) {
  const auto panel = Panel();
  struct Case {
    std::string name;
    Result<void> result;
    std::string recorded;  // the check error the manager put in its view
    int status;
    std::string check_error;
  };
  // A failed check still answers the view. CheckError becomes the failure text unless the
  // controller already recorded one, which then stays. A conflict error maps to 409 and any other
  // error to 502.
  const Case cases[] = {
      {"found", {}, "", 200, ""},
      {"network failure", Fail("fetch release: connection refused"), "", 502, "fetch release: connection refused"},
      {"failure the manager recorded",
       Fail("release server returned HTTP 500"),
       "release server returned HTTP 500 (recorded)",
       502,
       "release server returned HTTP 500 (recorded)"},
      {"conflict",
       Fail(Error(update::kConflict, "update conflict: upgrade recovery required")),
       "",
       409,
       "update conflict: upgrade recovery required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates->check_result = c.result;
    updates->view.CheckError = c.recorded;
    updates->view.CheckedAt = core::Time::FromUnix(1772355000);
    const Client w = Send(panel, {.path = std::string(kCheck)});
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    // The expected body is the current view with only CheckError replaced.
    update::View want = updates->view;
    want.CheckError = c.check_error;
    EXPECT_EQ(w.body, Text(core::ToJSONText(want)));
  }
  // Each of the four cases called Check exactly once.
  EXPECT_EQ(updates->checks, 4);
  EXPECT_EQ(updates->starts, 0);
}

TEST_F(UpdateEndpointsTest, UpgradeRefusalsAnswerTheirText) {
  const auto panel = Panel();
  struct Case {
    std::string name;
    Error error;
    int status;
  };
  // Start errors map by kind: unsupported gives 422, conflict gives 409 and an untyped error gives
  // 502, each with the error message as the body.
  const Case cases[] = {
      {"unsupported",
       Error(update::kUnsupported,
             "automatic update unsupported: run the official user-installed service to enable automatic upgrades"),
       422},
      {"conflict", Error(update::kConflict, "update conflict: check the latest stable release first"), 409},
      {"release changed", Error(update::kConflict, "update conflict: release changed; check again"), 409},
      {"other", Error("fetch release: connection refused"), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates->start_result = Fail(c.error);
    const Client w = Send(panel, {.path = std::string(kUpgrade), .body = R"({"target_version":"0.7.4"})"});
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, Text(c.error.message()));
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  }
  // The version reached Start unchanged, and a failed start never runs the hand-over.
  EXPECT_EQ(updates->started_version, "0.7.4");
  EXPECT_EQ(updates->begins, 0);
}

TEST_F(UpdateEndpointsTest, UpgradeHandsOverOnlyAfterTheAnswerReachedThePage) {
  const auto panel = Panel();
  const update::Operation op = *updates->start_result;
  Client w;
  std::optional<std::pair<int, std::string>> seen_at_begin;
  // Records what the client had received when the hand-over ran, to show the full answer was
  // delivered first.
  updates->on_begin = [&] { seen_at_begin.emplace(w.delivered_status, w.delivered); };
  Serve(panel, {.path = std::string(kUpgrade), .body = R"({"target_version":"0.7.4"})"}, w);

  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.body, Text(core::ToJSONText(op)));
  EXPECT_EQ(updates->started_version, "0.7.4");
  EXPECT_EQ(updates->begins, 1);
  ASSERT_TRUE(seen_at_begin);
  EXPECT_EQ(seen_at_begin->first, 202);
  EXPECT_EQ(seen_at_begin->second, w.body) << "the hand-over began before the page had the whole answer";
  // A successful flush leaves no flush-failure line in the log.
  EXPECT_TRUE(log->Matching("update response flush failed").empty());
}

TEST_F(UpdateEndpointsTest, AnUndeliveredAnswerNeverHandsOver) {
  const auto panel = Panel();
  Client w;
  // The flush fails here, so the panel must skip the hand-over and log the failure.
  w.flush_works = false;
  Serve(panel, {.path = std::string(kUpgrade), .body = R"({"target_version":"0.7.4"})"}, w);
  // One flush attempt, one Start call and no hand-over.
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(updates->starts, 1);
  EXPECT_EQ(updates->begins, 0);
  const auto lines = log->Matching("update response flush failed");
  ASSERT_EQ(lines.size(), 1u);
  // The failure is logged at error level with an error field.
  EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" error="), std::string::npos) << lines[0];

  // The next request is served as usual: nothing was left held.
  EXPECT_EQ(Send(panel, {.path = std::string(kCheck)}).Status(), 200);
  EXPECT_EQ(Send(panel, {.path = "/v1/restart"}).Status(), 202);
}

}  // namespace dv::httpapi::updates_test
