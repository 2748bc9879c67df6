#include "app/daemon.h"

#include <cstdio>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include "app/cli.h"
#include "cli/flags.h"
#include "codexusage/observer.h"
#include "codexusage/usage.h"
#include "core/channel.h"
#include "core/random.h"
#include "httpapi/access.h"
#include "httpapi/server.h"
#include "net/address.h"
#include "net/server.h"
#include "nodeconfig/config.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "plainlog/log.h"
#include "credentials/credentials.h"
#include "remote/server.h"
#include "securestore/securestore.h"
#include "service/manager.h"
#include "sources/manager.h"

namespace dv::app {
namespace {

using namespace std::chrono_literals;

inline constexpr ErrorCode kRestartRequested{"service restart requested"};

struct Options {
  std::string config;
  std::string listen;
  std::string remote_listen;
  std::string hook_listen;
  core::Duration session_timeout{};
  bool session_timeout_given = false;
  std::string log_level;
  std::string device_ports;
  bool device_ports_given = false;
  bool devices_enabled = true;
  bool devices_enabled_given = false;
  bool background = false;
  std::string log_file;
};


// Options override the loaded configuration in memory only.
void Apply(const Options& o, nodeconfig::Config& cfg) {
  if (!o.listen.empty()) cfg.Listen = o.listen;
  if (!o.remote_listen.empty()) cfg.RemoteListen = o.remote_listen;
  if (!o.hook_listen.empty()) cfg.HookListen = o.hook_listen;
  if (o.session_timeout_given) cfg.SessionTimeout = core::FormatDuration(o.session_timeout);
  if (o.devices_enabled_given) cfg.DevicesEnabled = o.devices_enabled;
  if (o.device_ports_given) cfg.DevicePorts = cli::SplitCommaList(o.device_ports);
}

Result<nodeconfig::Config> LoadConfig(const std::filesystem::path& path, const Options& o) {
  auto cfg = nodeconfig::Load(path);
  if (!cfg) return Fail(cfg.error());
  Apply(o, *cfg);
  DV_TRY(nodeconfig::Validate(*cfg));
  return cfg;
}

// What ends a run's wait.
enum class Wake { kStop, kRestart, kServeResult };

struct RunContext {
  std::stop_token stop;
  std::filesystem::path home;
  std::filesystem::path config_path;
  plainlog::Logger logger;
  std::shared_ptr<httpapi::PanelAccess> access;
  bool listen_editable;
  nodeconfig::Config cfg;
};

// Serves one run of the daemon until a stop signal, a restart request or a
// server failure. Everything it builds is released before it returns.
Result<void> ServeUnified(RunContext run) {
  nodeconfig::Config& cfg = run.cfg;
  const plainlog::Logger& logger = run.logger;
  const std::filesystem::path folder = run.config_path.parent_path();

  // 1. No external panel access until a password protects it.
  if (!run.access->HasPassword() && nodeconfig::ExternalAccess(cfg.Listen)) {
    auto hp = net::SplitHostPort(cfg.Listen);
    cfg.Listen = "127.0.0.1:" + (hp ? hp->port : std::string("8765"));
    logger.Info("external web access deferred until password setup", {{"listen", cfg.Listen}});
  }
  // 2.
  auto timeout = cfg.InactivityTimeout();
  if (!timeout) return Fail(timeout.error());

  // 3. `inner` stops the run's workers; `done` fires when the run returns.
  std::stop_source inner;
  std::stop_source done;

  // 4. The session manager and its expiry worker.
  auto manager = std::make_shared<service::Manager>(*timeout, logger);
  manager->SetNodeID(cfg.NodeID);
  std::jthread expiry([manager, token = done.get_token()] { manager->RunExpiry(token, 5s); });

  // 5. The Codex rate-limit collector.
  auto collector = std::make_shared<codexusage::Collector>();
  std::jthread collecting([collector, token = done.get_token()] { collector->Run(token); });

  // 6. The peripheral service joins here.

  // 7. The Codex runtime observer.
  std::jthread observing([manager, logger, token = done.get_token()] {
    codexusage::RunSessionContext(token, *manager, logger);
  });

  // Whatever way the run ends from here on, `done` fires before the workers
  // above are joined (the clean-up below fires it too, in its order).
  struct FireDone {
    std::stop_source& done;
    ~FireDone() { done.request_stop(); }
  } fire_done{done};

  // 8. The aggregate of this node's and its sources' sessions.
  auto aggregate = sources::Manager::New(run.config_path, manager, collector, logger);
  if (!aggregate) return Fail(aggregate.error().Wrap("initialize sources"));
  std::shared_ptr<sources::Manager> sources = std::move(*aggregate);

  // 9. The device service joins here.

  // What ends the run's wait, and the serving workers' results. Declared before
  // the servers so that they outlive every worker that reports into them.
  core::Channel<Wake> wake(8);
  core::Channel<Result<void>> results(4);
  core::Channel<int> restart_pending(1);  // at most one pending restart request

  std::jthread relaying;
  // The aggregate's run loop; given up to 3 seconds to end at clean-up.
  std::thread aggregating;
  auto aggregate_done = std::make_shared<core::Channel<int>>(1);

  // Servers and their serving workers, released in the clean-up order below.
  std::unique_ptr<net::Server> hook_server, remote_server, panel_server;
  std::vector<std::jthread> serving;
  auto cleanup = [&] {
    if (hook_server) hook_server->Close();
    if (remote_server) remote_server->Close();
    if (panel_server) panel_server->Close();
    inner.request_stop();
    serving.clear();
    if (aggregating.joinable()) {
      if (aggregate_done->ReceiveFor(std::stop_token(), 3s)) {
        aggregating.join();
      } else {
        aggregating.detach();  // it keeps the aggregate alive until its workers end
      }
    }
    if (relaying.joinable()) relaying.join();
    done.request_stop();
    for (auto* worker : {&expiry, &collecting, &observing}) {
      if (worker->joinable()) worker->join();
    }
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{cleanup};

  // 10. The node's access credentials.
  auto credentials = credentials::LoadAccess(folder / "server.json");
  if (!credentials) return Fail(credentials.error());
  if (credentials->Record.ServerID != cfg.NodeID) return Fail("node identity differs from access credentials");

  // 11. The subscription listener (served over TLS with the node's certificate).
  net::ServerOptions remote_options;
  remote_options.read_header_timeout = 10s;
  remote_options.max_header_bytes = 64 * 1024;
  remote_options.tls = std::make_shared<net::TLSServerConfig>(
      net::TLSServerConfig{credentials->Record.Certificate, credentials->Record.PrivateKey});
  // A body must arrive within 10 seconds, and only from a peer with credentials
  // (checked from the request's head): nobody else can hold a connection open
  // by dribbling one. Event streams have no body and stay open.
  remote_options.read_timeout = 10s;
  // Only a peer that was admitted can leave its connection idle between
  // requests; it may for two minutes, longer than any client keeps one idle,
  // so a reused connection is never closed under a report.
  remote_options.idle_timeout = 120s;
  // The subscription server is built once the listener's address is known (step
  // 12); the listener serves nothing before then (its Serve starts at step 19).
  struct Relay {
    std::shared_ptr<remote::Server> server;
    net::Handler handler;
  };
  auto relay_slot = std::make_shared<Relay>();
  remote_options.admit = [relay_slot](const net::Request& r, net::ResponseWriter& w) {
    return relay_slot->server->Admit(r, w);
  };
  remote_server = std::make_unique<net::Server>(
      [relay_slot](net::Request& r, net::ResponseWriter& w) { relay_slot->handler(r, w); }, remote_options);
  if (auto r = remote_server->Listen(cfg.RemoteListen); !r) return Fail(r.error().Wrap("listen for subscriptions"));

  // 12. The subscription server and its run loop.
  credentials::AccessInfo info{remote_server->Address(), credentials->Record.Token, credentials::Fingerprint(credentials->Pair)};
  auto relay = std::make_shared<remote::Server>(manager, collector, logger, credentials->Record, info,
                                                core::RandomID());
  *relay_slot = Relay{relay, relay->Handler()};
  relaying = std::jthread([relay, token = inner.get_token()] { relay->Run(token); });

  // 13. The aggregate's run loop.
  aggregating = std::thread([sources, aggregate_done, token = inner.get_token()] {
    sources->Run(token);
    aggregate_done->TrySend(1);
  });

  // 14. The update service joins here.

  // 15.
  auto request_restart = [&wake, &restart_pending] {
    if (restart_pending.TrySend(1) == core::SendResult::kSent) wake.TrySend(Wake::kRestart);
  };

  // 16-17. The panel.
  httpapi::PanelOptions panel;
  panel.manager = manager;
  panel.relay = relay;
  panel.sources = sources;
  panel.usage = collector;
  panel.logger = logger;
  panel.access = run.access;
  panel.restart = request_restart;
  panel.listen_editable = run.listen_editable;
  panel.listen = cfg.Listen;
  net::ServerOptions panel_options;
  panel_options.read_header_timeout = 10s;
  panel_options.read_timeout = 10s;
  panel_options.write_timeout = 30s;
  panel_options.idle_timeout = 60s;
  panel_options.max_header_bytes = 64 * 1024;
  panel_options.body_limit = httpapi::BodyLimit;
  panel_server = std::make_unique<net::Server>(httpapi::NewPanelWithPeripherals(panel), panel_options);
  if (auto r = panel_server->Listen(cfg.Listen); !r) return Fail(r.error());

  // 19. Serving workers report their end.
  auto serve = [&](net::Server* server) {
    serving.emplace_back([server, &results, &wake] {
      results.TrySend(server->Serve());
      wake.TrySend(Wake::kServeResult);
    });
  };
  serve(panel_server.get());
  serve(remote_server.get());

  // 20. The loopback hook listener.
  net::ServerOptions hook_options;
  hook_options.read_header_timeout = 1s;
  hook_options.max_header_bytes = 64 * 1024;
  hook_options.body_limit = httpapi::BodyLimit;
  hook_server = std::make_unique<net::Server>(httpapi::LocalHooks(manager, logger), hook_options);
  if (auto r = hook_server->Listen(cfg.HookListen); !r) return Fail(r.error().Wrap("listen for local hooks"));
  serve(hook_server.get());

  // 21.
  logger.Info("DeskVigil daemon starting", {{"version", kVersion},
                                             {"listen", panel_server->Address()},
                                             {"remote_listen", remote_server->Address()},
                                             {"sources", static_cast<std::int64_t>(cfg.Sources.size())}});

  // 22.
  std::stop_callback on_stop(run.stop, [&wake] { wake.TrySend(Wake::kStop); });
  std::stop_source never;
  const auto woke = wake.Receive(never.get_token());
  auto shutdown_all = [&]() -> Result<void> {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    (void)remote_server->Shutdown(deadline);
    (void)hook_server->Shutdown(deadline);
    return panel_server->Shutdown(deadline);
  };
  if (!woke || *woke == Wake::kStop) return shutdown_all();
  if (*woke == Wake::kRestart) {
    inner.request_stop();
    (void)shutdown_all();
    return Fail(kRestartRequested);
  }
  auto result = results.TryReceive();
  return result ? *result : Result<void>{};
}

}  // namespace

int RunDaemon(std::span<const std::string> args) {
  const auto home = platform::HomeDir();
  const std::string default_config = home ? (*home / ".deskvigil" / "config.json").string() : "";

  // 1. Options.
  Options o;
  cli::FlagSet flags("daemon");
  flags.String("config", &o.config, "node configuration file", default_config);
  flags.String("listen", &o.listen, "Web panel address");
  flags.String("remote-listen", &o.remote_listen, "remote HTTPS address");
  flags.String("hook-listen", &o.hook_listen, "Windows local hook address");
  flags.Duration("session-timeout", &o.session_timeout, "override configured session inactivity timeout",
                 std::chrono::minutes(5));
  flags.String("log-level", &o.log_level, "log level", "info");
  flags.String("device-ports", &o.device_ports, "comma-separated serial ports");
  flags.Bool("devices-enabled", &o.devices_enabled, "enable local devices", true);
  flags.Bool("background", &o.background, "detach console");
  flags.String("log-file", &o.log_file, "private runtime log");
  if (auto status = flags.ParseCommand(args, 2)) return *status;
  if (!flags.Args().empty()) {
    fmt::print(stderr, "unexpected arguments; proxy mode was removed, use daemon\n");
    return 2;
  }
  o.session_timeout_given = flags.Given("session-timeout");
  o.devices_enabled_given = flags.Given("devices-enabled");
  o.device_ports_given = flags.Given("device-ports");

  // 2.
  auto level = plainlog::ParseLevel(o.log_level);
  if (!level) {
    fmt::print(stderr, "{}\n", level.error().message());
    return 2;
  }

  // 3. The private log file.
  std::FILE* log_file = nullptr;
  if (!o.log_file.empty()) {
    auto r = securestore::WriteLogDirectory(o.log_file);
    if (r) {
      // Owner-only from the moment it exists; Protect below also narrows an
      // existing file.
      auto opened = platform::OpenForAppend(o.log_file);
      if (opened) {
        log_file = *opened;
      } else {
        r = Fail(opened.error());
      }
    }
    if (r) r = securestore::Protect(o.log_file, false);
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().message());
      if (log_file != nullptr) std::fclose(log_file);
      return 1;
    }
  }
  struct CloseLog {
    std::FILE* f;
    ~CloseLog() {
      if (f != nullptr) std::fclose(f);
    }
  } close_log{log_file};

  // 4. -background: there is no console to detach from on this host.

  // 5.
  plainlog::Logger logger(std::make_shared<plainlog::Handler>(
      std::make_shared<plainlog::StreamWriter>(log_file != nullptr ? log_file : stdout), *level));

  // 6.
  if (!home) {
    logger.Error("DeskVigil startup failed", {{"error", home.error()}});
    return 1;
  }

  // 7-8.
  const std::filesystem::path config_path = o.config.empty() ? default_config : o.config;
  auto stopped = [&](const Error& e) {
    logger.Error("DeskVigil daemon stopped", {{"error", e}});
    return 1;
  };
  auto cfg = LoadConfig(config_path, o);
  if (!cfg) return stopped(cfg.error());
  auto access = httpapi::PanelAccess::Load(config_path.parent_path() / "web-access.json", logger);
  if (!access) return stopped(access.error());

  // 9.
  std::stop_source stop;
  platform::WatchStopSignals(stop);

  // 10. Runs, rebuilt in place after a restart request.
  Result<void> result;
  while (true) {
    result = ServeUnified(RunContext{stop.get_token(), *home, config_path, logger, *access, o.listen.empty(), *cfg});
    if (!result && result.error().Is(kRestartRequested)) {
      if (stop.stop_requested()) {
        result = {};
        break;
      }
      cfg = LoadConfig(config_path, o);
      if (!cfg) {
        result = Fail(cfg.error());
        break;
      }
      logger.Info("DeskVigil daemon restarting");
      continue;
    }
    break;
  }
  platform::StopWatching();
  if (!result) return stopped(result.error());
  return 0;
}

}  // namespace dv::app
