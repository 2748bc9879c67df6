// A source connection against a real subscription server over TLS, in one
// process: sessions and alerts arrive, the projection goes offline when the
// node stops and starts over when it comes back with a new epoch. Also the
// concurrency test of the sources manager (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "credentials/credentials.h"
#include "net/server.h"
#include "remote/server.h"
#include "sources/manager.h"
#include "support/temp_dir.h"

namespace dv::sources {
namespace {

using namespace std::chrono_literals;
using dv::testing::TempDir;

// Polls every 10 ms until the predicate holds or the timeout passes. The call after the loop gives
// the predicate one last chance at the deadline, so a condition that became true during the final
// sleep still counts.
template <typename F>
bool WaitFor(F predicate, core::Duration timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// A serving node: a session manager, its subscription server and the TLS
// listener, on a fixed address so that it can be stopped and started again.
class Node {
 public:
  // The access is generated once per Node and kept across Stop and Start. A restarted node
  // therefore keeps its token, certificate and pinned fingerprint, and the configured source stays
  // valid.
  Node()
      : access_(*credentials::GenerateAccess(core::Time::Now())),
        fingerprint_(credentials::Fingerprint(*crypto::LoadCertificatePair(access_.Certificate, access_.PrivateKey))) {}
  // Stop can run twice: the join is guarded by joinable, and StopServing returns when no server
  // exists. The destructor therefore works after an explicit Stop.
  ~Node() { Stop(); }

  // A new run of the node (new sessions, new epoch).
  void Start(std::string address = "127.0.0.1:0") {
    // Each Start builds a new session manager and a new subscription server with a fresh random
    // ID. Sessions from an earlier run are gone, and the link test expects the epoch to differ
    // after a restart.
    manager = std::make_shared<service::Manager>(5min, plainlog::Logger::Discard());
    subscriptions_ = std::make_shared<remote::Server>(
        manager, nullptr, plainlog::Logger::Discard(), access_, credentials::AccessInfo{}, core::RandomID());
    Serve(address);
    // Run gets the jthread's stop token; Stop requests it and joins before the listener is torn
    // down.
    running_ = std::jthread([r = subscriptions_](std::stop_token stop) { r->Run(stop); });
  }
  void Stop() {
    running_.request_stop();
    if (running_.joinable()) running_.join();
    StopServing();
  }
  // The listener alone: the run (and its epoch) goes on.
  void Serve(std::string address) {
    net::ServerOptions options;
    options.read_header_timeout = 10s;
    // The listener serves the node's own certificate and key, whose fingerprint SourceEntry hands
    // to the client, so the client's pin check matches.
    options.tls = std::make_shared<net::TLSServerConfig>(net::TLSServerConfig{access_.Certificate, access_.PrivateKey});
    net::Handler serve = subscriptions_->Handler();
    server_ = std::make_unique<net::Server>(
        [this, serve](net::Request& r, net::ResponseWriter& w) {
          if (r.path == "/v2/subscriptions/stream") {
            {
              // ResumedFrom reads the list from the test thread while handler threads append to
              // it, so both take mu_.
              std::lock_guard lock(mu_);
              resumed_from.emplace_back(r.Header("Last-Event-ID"));
            }
            if (silent) {
              // Headers, then nothing at all until the connection goes.
              w.Header().Set("Content-Type", "text/event-stream");
              w.WriteHeader(200);
              w.Flush();
              while (!r.stop.stop_requested()) std::this_thread::sleep_for(10ms);
              return;
            }
          }
          serve(r, w);
        },
        options);
    // With port 0 a free port is chosen, and Address reports it. Restarts pass that address back
    // so the configured source URL still points here.
    ASSERT_TRUE(server_->Listen(address));
    address_ = server_->Address();
    // Serving blocks on its own thread; StopServing joins it after Shutdown and Close.
    serving_ = std::jthread([s = server_.get()] { (void)s->Serve(); });
  }
  void StopServing() {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 1s);
    server_->Close();
    if (serving_.joinable()) serving_.join();
    // Clearing server_ lets the next Serve build a fresh listener on the same address.
    server_.reset();
  }
  std::vector<std::string> ResumedFrom() {
    std::lock_guard lock(mu_);
    // Returns a copy so the caller reads it without holding mu_.
    return resumed_from;
  }

  // The ID is empty so Update assigns one. The lowercase name is upper-cased by Update, which is
  // why the tests look for "ALPHA".
  nodeconfig::Source SourceEntry() const {
    return {"", "alpha", "https://" + address_, true, access_.Token, fingerprint_, false};
  }
  const std::string& id() const { return access_.ServerID; }
  const std::string& address() const { return address_; }

  std::shared_ptr<service::Manager> manager;
  // Atomic because the test thread sets it while handler threads read it.
  std::atomic<bool> silent{false};

 private:
  std::mutex mu_;
  std::vector<std::string> resumed_from;  // the Last-Event-ID of every stream request
  credentials::Access access_;
  std::string fingerprint_;
  std::string address_;
  std::shared_ptr<remote::Server> subscriptions_;
  std::unique_ptr<net::Server> server_;
  std::jthread serving_, running_;
};

model::AgentEvent Event(std::string session, std::string name, std::string turn = "t1") {
  model::AgentEvent e;
  e.Provider = "codex";
  e.SessionID = std::move(session);
  e.Event = std::move(name);
  e.TurnID = std::move(turn);
  return e;
}

class LinkTest : public ::testing::Test {
 protected:
  // The node must be listening before the source is added. The shortened timings (first backoff 50
  // ms, capped at 200 ms, silence limit 2.5 s) let reconnects and the silence watchdog happen well
  // within WaitFor's 10 s.
  void SetUp() override {
    node.Start();
    local = std::make_shared<service::Manager>(5min, plainlog::Logger::Discard());
    Timings fast;
    fast.first_backoff = 50ms;
    fast.max_backoff = 200ms;
    fast.silence_limit = 2500ms;
    auto made = Manager::New(dir / "config.json", local, nullptr, plainlog::Logger::Discard(), fast);
    ASSERT_TRUE(made) << made.error().message();
    sources = *made;
    // Starting from the manager's current configuration keeps its node ID and other fields; only
    // the node's source is appended. Run starts after the source exists.
    nodeconfig::Config cfg = sources->View().Config;
    cfg.Sources.push_back(node.SourceEntry());
    ASSERT_TRUE(sources->Update(cfg));
    running = std::jthread([a = sources](std::stop_token stop) { a->Run(stop); });
  }
  // Run is stopped and joined before the members are destroyed, so no worker still uses the node
  // or the local manager.
  void TearDown() override {
    running.request_stop();
    if (running.joinable()) running.join();
  }

  // The fixture configures exactly one source, so index 0 is the node.
  std::string State() { return sources->View().Sources.at(0).State; }
  std::vector<model::Session> Remote() {
    std::vector<model::Session> out;
    for (auto& s : sources->Snapshot().Sessions) {
      // Remote sessions are picked by host label, the upper-cased source name; local ones are
      // labelled LOCAL.
      if (s.HostLabel == "ALPHA") out.push_back(s);
    }
    return out;
  }

  TempDir dir;
  Node node;
  std::shared_ptr<service::Manager> local;
  std::shared_ptr<Manager> sources;
  std::jthread running;
};

TEST_F(LinkTest, SessionsAndAlertsArriveAndTheProjectionFollowsTheNode) {
  ASSERT_TRUE(WaitFor([&] { return State() == "online"; })) << sources->View().Sources.at(0).Error;
  auto sub = sources->Subscribe();

  ASSERT_TRUE(node.manager->Apply(Event("s1", "working")));
  ASSERT_TRUE(WaitFor([&] { return Remote().size() == 1; }));
  const model::Session first = Remote().at(0);
  EXPECT_EQ(first.SourceID, node.id());
  EXPECT_EQ(first.State, "working");
  EXPECT_EQ(first.SourceEpoch.size(), 64u);

  ASSERT_TRUE(node.manager->Apply(Event("s1", "completed")));
  bool alerted = false;
  for (int i = 0; i < 100 && !alerted; ++i) {
    // A default stop token leaves only the 100 ms timeout to end each wait, so 100 tries give
    // about 10 s. Changes of other kinds are skipped.
    auto change = sub.queue->ReceiveFor(std::stop_token(), 100ms);
    alerted = change && change->Kind == "completed";
    if (alerted) {
      // A relayed change joins source ID and epoch with a colon in SourceID, while sessions keep
      // them in separate fields.
      EXPECT_EQ(change->SourceID, node.id() + ":" + first.SourceEpoch);
    }
  }
  EXPECT_TRUE(alerted);

  // The node stops: its sessions stay listed, offline.
  const std::string address = node.address();
  // Stop ends the run itself, not just the listener, so the source goes offline and its sessions
  // are shown offline rather than removed.
  node.Stop();
  ASSERT_TRUE(WaitFor([&] { return State() == "offline"; }));
  ASSERT_EQ(Remote().size(), 1u);
  EXPECT_EQ(Remote().at(0).State, "offline");
  EXPECT_EQ(sources->Snapshot().OverallState, "offline");

  // It comes back with a new epoch and new sessions: the old ones are gone.
  node.Start(address);
  ASSERT_TRUE(node.manager->Apply(Event("s2", "working")));
  ASSERT_TRUE(WaitFor([&] { return Remote().size() == 1 && Remote().at(0).SessionID == "s2"; }));
  EXPECT_NE(Remote().at(0).SourceEpoch, first.SourceEpoch);
  EXPECT_EQ(State(), "online");
}

TEST_F(LinkTest, ADroppedStreamResumesFromTheLastEventOfTheSameRun) {
  ASSERT_TRUE(WaitFor([&] { return State() == "online"; }));
  ASSERT_TRUE(node.manager->Apply(Event("r1", "working")));
  ASSERT_TRUE(WaitFor([&] { return Remote().size() == 1; }));
  const std::string epoch = Remote().at(0).SourceEpoch;

  const std::string address = node.address();
  // StopServing drops only the listener; the run and its epoch continue, so the reconnecting
  // client can resume.
  node.StopServing();
  ASSERT_TRUE(WaitFor([&] { return State() == "offline"; }));
  node.Serve(address);
  ASSERT_TRUE(WaitFor([&] { return State() == "online"; }));
  const auto resumed = node.ResumedFrom();
  // At least two stream requests were made: the first with no resume point, and the last after the
  // reconnect, carrying the epoch followed by a colon.
  ASSERT_GE(resumed.size(), 2u);
  EXPECT_EQ(resumed.front(), "");
  EXPECT_TRUE(resumed.back().starts_with(epoch + ":")) << resumed.back();
  // The same run: the projection was kept, and the session is not doubled.
  ASSERT_TRUE(node.manager->Apply(Event("r1", "completed")));
  // The completed event shows up as task_success on the same single session, so the projection was
  // kept rather than rebuilt into a duplicate.
  ASSERT_TRUE(WaitFor([&] { return Remote().size() == 1 && Remote().at(0).State == "task_success"; }));
  EXPECT_EQ(Remote().at(0).SourceEpoch, epoch);
}

TEST_F(LinkTest, ASilentStreamIsAbandoned) {
  ASSERT_TRUE(WaitFor([&] { return State() == "online"; }));
  // Set before serving again so that the reconnected stream is the silent one.
  node.silent = true;
  const std::string address = node.address();
  node.StopServing();
  node.Serve(address);
  // Online again, then nothing arrives: the watchdog gives up and the worker retries.
  bool interrupted = false;
  // Polls every 5 ms by hand because offline with "stream interrupted" lasts only until the
  // worker's next retry, and a slower poll could miss it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!interrupted && std::chrono::steady_clock::now() < until) {
    const auto s = sources->View().Sources.at(0);
    interrupted = s.State == "offline" && s.Error == "stream interrupted";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(interrupted) << sources->View().Sources.at(0).Error;
}

TEST_F(LinkTest, ConcurrentReadersWritersAndConfigurationChanges) {
  ASSERT_TRUE(WaitFor([&] { return State() == "online"; }));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    // Cycles eight sessions, alternating working and completed, with the turn ID advancing every
    // two events.
    for (int i = 0; !stop; ++i) {
      (void)node.manager->Apply(
          Event("w" + std::to_string(i % 8), i % 2 ? "completed" : "working", "t" + std::to_string(i / 2)));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      (void)local->Apply(Event("l" + std::to_string(i % 4), "working", "t" + std::to_string(i)));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)sources->Snapshot();
      (void)sources->Usage();
      (void)sources->View();
      (void)sources->ClearEnded("", "");
    }
  });
  threads.emplace_back([&] {
    auto sub = sources->Subscribe();
    while (!stop) (void)sub.queue->ReceiveFor(std::stop_token(), 10ms);
    // Ends the subscription before the thread exits.
    sub.cancel();
  });
  // Renaming keeps the worker; disabling and enabling restarts it.
  for (int i = 0; i < 6; ++i) {
    nodeconfig::Config cfg = sources->View().Config;
    cfg.Sources.at(0).Name = i % 2 ? "ALPHA" : "BETA";
    // Enabled turns false when i % 3 == 2, at i = 2 and i = 5. The worker is therefore stopped and
    // restarted twice, while names alternate between BETA and ALPHA.
    cfg.Sources.at(0).Enabled = i % 3 != 2;
    ASSERT_TRUE(sources->Update(cfg));
    // Gives the worker time to act on each change before the next one.
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  // Destroying the jthreads joins them. Each loop exits on stop, and the subscriber's wait returns
  // within 10 ms.
  threads.clear();
  // Restores the name and enabled flag the fixture relies on, then expects the link to come back
  // online.
  nodeconfig::Config cfg = sources->View().Config;
  cfg.Sources.at(0).Name = "ALPHA";
  cfg.Sources.at(0).Enabled = true;
  ASSERT_TRUE(sources->Update(cfg));
  EXPECT_TRUE(WaitFor([&] { return State() == "online"; }));
}

}  // namespace
}  // namespace dv::sources
