/*
 * Exercises Apply, which swaps the installed daemon program for a prepared candidate, checks the
 * restarted daemon's health and records the outcome in the update journal. Each test starts from
 * the fixture's layout: an installed program reporting 1.2.3, a candidate reporting 1.2.4, an
 * updater in the transaction folder, and a journal entry in the verifying phase. The fake login
 * task's start hook makes the local health server report whatever version the installed file now
 * echoes, so a health check only passes if the files were really swapped before the start. Tests
 * then compare the journal's Phase and Error, the files on disk and the ordered list of service
 * calls.
 */
#include "update/apply.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "net/server.h"
#include "update/files.h"
#include "update/journal.h"

namespace dv::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::FakeService;

// A daemon's health address: answers with the version it is told.
class HealthServer {
 public:
  HealthServer() {
    server_ = std::make_unique<net::Server>(
        [this](net::Request&, net::ResponseWriter& w) {
          // The handler runs on the serving thread while the test thread calls Reports or
          // Redirects, so both sides take mu_.
          std::lock_guard l(mu_);
          // Once Redirects has been called, every request gets a 302, so Healthy can be shown to
          // refuse redirects rather than follow them.
          if (redirect_) {
            w.Header().Set("Location", "/elsewhere");
            w.WriteHeader(302);
            return;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          w.Write(R"({"status":"ok","version":")" + version_ + "\"}");
        },
        net::ServerOptions{});
    // Port 0 lets the system pick a free port; Address then returns the chosen one, which URL
    // needs, so Listen must succeed before any URL call.
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([s = server_.get()] { (void)s->Serve(); });
  }
  // Members are destroyed in reverse order, so serving_ joins the Serve thread before server_ is
  // freed; Shutdown and Close here must make Serve return or that join would block.
  ~HealthServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 1s);
    server_->Close();
  }
  std::string URL() const { return "http://" + server_->Address() + "/healthz"; }
  void Reports(std::string version) {
    std::lock_guard l(mu_);
    version_ = std::move(version);
  }
  void Redirects() {
    std::lock_guard l(mu_);
    redirect_ = true;
  }

 private:
  // Guards version_ and redirect_, which are shared between the handler thread and the test.
  std::mutex mu_;
  std::string version_ = "1.2.3";
  bool redirect_ = false;
  std::unique_ptr<net::Server> server_;
  std::jthread serving_;
};

class ApplyTest : public ::testing::Test {
 protected:
  // The fake service reports kOldPID until stop and kNewPID after start, which gives the expected
  // calls "managed 100" and "managed 200".
  static constexpr std::int64_t kOldPID = 100;
  static constexpr std::int64_t kNewPID = 200;

  ApplyTest() {
    fs::create_directories(tx_.folder);
    // The updater reports the old version, like the running daemon, while only the candidate
    // reports the target.
    fake::WriteProgram(installed_, "1.2.3");
    fake::WriteProgram(tx_.candidate, "1.2.4");
    fake::WriteProgram(tx_.updater, "1.2.3");
    // The login task runs the old daemon until it is stopped, then the one
    // installed when it is started; the health address answers for that one.
    service_->running = [this] { return Result<std::int64_t>(running_.load()); };
    // Zero stands for no running daemon between stop and start.
    service_->stop = [this] {
      running_ = 0;
      return Result<void>();
    };
    service_->start = [this] {
      running_ = kNewPID;
      // The version is read from the installed file at start time, so health reports 1.2.4 only if
      // Apply has already replaced the program.
      health_.Reports(*VersionOf(installed_));
      return Result<void>();
    };
    op_.ID = id_;
    op_.TargetVersion = "1.2.4";
    op_.PreviousVersion = "1.2.3";
    // Apply resumes from this phase; the "not prepared" case shows that "downloading" gives
    // "invalid prepared transaction".
    op_.Phase = "verifying";
    // Must match the candidate's bytes; rewriting the candidate afterwards gives "prepared binary
    // changed".
    op_.BinaryHash = *FileHash(tx_.candidate);
    op_.HealthURL = health_.URL();
    // Apply first checks that this PID is managed by the login task, which is why the call list
    // starts with "managed 100".
    op_.OldPID = kOldPID;
    op_.Release.Version = "1.2.4";
  }

  // Takes the text between "echo " and the next ';' in the script from VersionScript; for "...then
  // echo 1.2.4; fi" the start is at + 5 and the length runs up to the ';', giving "1.2.4".
  static Result<std::string> VersionOf(const fs::path& program) {
    const std::string text = dv::testing::Slurp(program);
    const auto at = text.find("echo ");
    return text.substr(at + 5, text.find(';', at) - at - 5);
  }

  // Healthy gets a 1 s window polled every 10 ms and the whole run is bounded by 5 s; executable
  // names the transaction's updater so Apply accepts that it runs from its own transaction folder.
  ApplyOptions Options() {
    ApplyOptions o;
    o.home = home_.path();
    o.id = id_;
    o.service = service_;
    o.executable = [this] { return Result<fs::path>(tx_.updater); };
    o.timings.healthy = 1s;
    o.timings.healthy_poll = 10ms;
    o.timings.total = 5s;
    return o;
  }
  void Journal(const Operation& op) {
    // Works on a copy, so nothing Write changes on its argument reaches the caller's op.
    Operation copy = op;
    ASSERT_TRUE(update::Journal(folder_, plainlog::Logger::Discard()).Write(copy));
  }
  // Assumes a journal exists: the first dereference takes the Result, the second the optional
  // inside it.
  Operation Read() { return **update::Journal(folder_, plainlog::Logger::Discard()).Read(); }

  dv::testing::TempDir home_;
  // Thirty-two characters; the "short id" case shows that 31 gives "invalid update handoff".
  const std::string id_ = std::string(32, 'a');
  const fs::path folder_ = UpdateFolder(home_.path());
  const TransactionPaths tx_ = Transaction(folder_, id_);
  const fs::path installed_ = InstalledPath(home_.path());
  const fs::path backup_ = folder_ / "previous";
  // Tests may swap in a fresh fake; Options copies the pointer when it is called, so a swap must
  // come first.
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  HealthServer health_;
  // Written by the stop and start hooks and read by the running hook.
  std::atomic<std::int64_t> running_ = kOldPID;
  Operation op_;
};

TEST_F(ApplyTest, InstallsAndVerifiesTheNewDaemon) {
  Journal(op_);
  ASSERT_TRUE(Apply(Options()));
  const Operation op = Read();
  EXPECT_EQ(op.Phase, "succeeded");
  EXPECT_EQ(op.Error, "");
  EXPECT_EQ(*VersionOf(installed_), "1.2.4");
  EXPECT_EQ(*VersionOf(backup_), "1.2.3");
  EXPECT_EQ(dv::testing::Slurp(tx_.ready), "ready\n");
  // The expected order: check that the old PID is managed, stop, start, ask which PID runs, then
  // check that the new PID is managed.
  EXPECT_EQ(service_->Calls(),
            (std::vector<std::string>{"managed 100", "stop", "start", "running", "managed 200"}));
}

TEST_F(ApplyTest, AnUnhealthyDaemonIsRolledBack) {
  Journal(op_);
  // The new program starts but its daemon reports the old version.
  service_->start = [this] {
    running_ = kNewPID;
    health_.Reports("1.2.3");
    return Result<void>();
  };
  ASSERT_TRUE(Apply(Options()));
  const Operation op = Read();
  EXPECT_EQ(op.Phase, "rolled_back");
  EXPECT_TRUE(op.Error.starts_with("service startup verification: unexpected running version")) << op.Error;
  EXPECT_EQ(*VersionOf(installed_), "1.2.3");
}

TEST_F(ApplyTest, AnInterruptedUpdaterIsFollowedByARollback) {
  // The files are left as if a swap had happened: the backup holds 1.2.3 and 1.2.4 is installed,
  // so a rollback must restore the backup.
  fake::WriteProgram(backup_, "1.2.3");
  fake::WriteProgram(installed_, "1.2.4");
  // "recovering" in the journal marks an updater that stopped partway, and Apply answers it with a
  // rollback.
  op_.Phase = "recovering";
  Journal(op_);
  ASSERT_TRUE(Apply(Options()));
  const Operation op = Read();
  EXPECT_EQ(op.Phase, "rolled_back");
  EXPECT_EQ(op.Error, "previous updater interrupted");
  EXPECT_EQ(*VersionOf(installed_), "1.2.3");
}

TEST_F(ApplyTest, ChecksBeforeTheBackupChangeNothingButTheJournal) {
  struct Case {
    const char* what;
    std::function<void(Operation&)> arrange;
    std::string_view error;
  };
  const Case cases[] = {
      {"not prepared", [](Operation& op) { op.Phase = "downloading"; }, "invalid prepared transaction"},
      {"no hash", [](Operation& op) { op.BinaryHash.clear(); }, "invalid prepared transaction"},
      {"candidate changed",
       [this](Operation&) { fake::WriteProgram(tx_.candidate, "1.2.5"); },
       "prepared binary changed"},
      {"candidate gone", [this](Operation&) { fs::remove(tx_.candidate); }, "invalid candidate file"},
      {"other daemon",
       [this](Operation&) {
         service_->managed = [](std::int64_t) -> Result<void> { return Fail("daemon is not managed by its installed login task"); };
       },
       "original service changed: daemon is not managed by its installed login task"},
      {"installed replaced",
       [this](Operation&) { fake::WriteProgram(installed_, "1.2.2"); },
       "installed version changed: candidate version mismatch"},
      {"installed a folder",
       [this](Operation&) {
         fs::remove(installed_);
         fs::create_directory(installed_);
       },
       "installed binary is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case resets the candidate, the installed file and the fake service, so a hook or call
    // list from an earlier case cannot leak into the next one.
    fake::WriteProgram(tx_.candidate, "1.2.4");
    // The "installed a folder" case leaves a directory that WriteProgram could not overwrite.
    if (fs::is_directory(installed_)) fs::remove(installed_);
    fake::WriteProgram(installed_, "1.2.3");
    service_ = std::make_shared<FakeService>();
    Operation op = op_;
    c.arrange(op);
    Journal(op);
    auto result = Apply(Options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(Read().Phase, "failed");
    EXPECT_EQ(Read().Error, c.error);
    // No backup proves that the check failed before anything was moved.
    EXPECT_FALSE(fs::exists(backup_));
    // Only Managed checks may run before a refusal; any stop or start would show up here.
    for (const auto& call : service_->Calls()) EXPECT_TRUE(call.starts_with("managed")) << call;
  }
}

TEST_F(ApplyTest, RefusesAHandOverThatIsNotItsOwn) {
  Journal(op_);
  struct Case {
    const char* what;
    std::function<void(ApplyOptions&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {"relative home", [](ApplyOptions& o) { o.home = "home"; }, "invalid update handoff"},
      {"short id", [](ApplyOptions& o) { o.id = std::string(31, 'a'); }, "invalid update handoff"},
      {"elsewhere",
       [this](ApplyOptions& o) { o.executable = [this] { return Result<fs::path>(installed_); }; },
       "updater must run from its transaction directory"},
      {"other transaction",
       [this](ApplyOptions& o) {
         o.id = std::string(32, 'b');
         // A real updater exists for the other id, so the only fault is that the journal names a
         // different transaction.
         fake::WriteProgram(Transaction(folder_, o.id).updater, "1.2.3");
         o.executable = [this, id = o.id] { return Result<fs::path>(Transaction(folder_, id).updater); };
       },
       "update transaction is no longer active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyOptions o = Options();
    c.change(o);
    auto result = Apply(o);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // A refused handoff leaves the journal in its prepared phase.
    EXPECT_EQ(Read().Phase, "verifying");
  }
  // A journal that already records success makes the transaction inactive as well.
  Operation done = op_;
  done.Phase = "succeeded";
  Journal(done);
  auto finished = Apply(Options());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "update transaction is no longer active");
}

TEST_F(ApplyTest, WaitsForTheLockWithinItsBound) {
  Journal(op_);
  // Holding the lock here makes Apply wait until its 200 ms total runs out.
  auto held = Acquire(folder_ / "update.lock");
  ASSERT_TRUE(held);
  ApplyOptions o = Options();
  o.timings.total = 200ms;
  auto result = Apply(o);
  ASSERT_FALSE(result);
  EXPECT_EQ(Read().Phase, "verifying") << "the journal waits for the daemon's next reconcile";
  // The ready marker is still written even though the lock wait fails.
  EXPECT_TRUE(fs::exists(tx_.ready));
}

TEST(HealthyTest, RefusesRedirectsAndOtherVersions) {
  HealthServer health;
  // The first check passes because the server starts out reporting 1.2.3; the redirect check comes
  // after the version check because Redirects cannot be undone.
  ASSERT_TRUE(Healthy({}, health.URL(), "1.2.3"));
  auto other = Healthy({}, health.URL(), "1.2.4");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unexpected running version");
  health.Redirects();
  auto redirected = Healthy({}, health.URL(), "1.2.3");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "health redirect rejected");
}

}  // namespace
}  // namespace dv::update
