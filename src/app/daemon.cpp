#include "app/daemon.h"

#include <cstdio>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include "app/cli.h"
#include "app/logfile.h"
#include "app/updates.h"
#include "cli/flags.h"
#include "codexusage/observer.h"
#include "codexusage/usage.h"
#include "core/channel.h"
#include "core/random.h"
#include "credentials/credentials.h"
#include "device/manager.h"
#include "firmware/repository.h"
#include "httpapi/access.h"
#include "httpapi/server.h"
#include "net/address.h"
#include "net/server.h"
#include "nodeconfig/config.h"
#include "peripheral/linux_scanner.h"
#include "peripheral/peripheral.h"
#include "plainlog/log.h"
#include "platform/bluetooth.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/signals.h"
#include "remote/server.h"
#include "securestore/securestore.h"
#include "service/manager.h"
#include "sources/manager.h"

namespace dv::app {
namespace {

using namespace std::chrono_literals;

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

// How a run ended: by a stop signal, or by a restart request from the panel.
enum class RunEnd { kStopped, kRestart };

struct RunContext {
  std::filesystem::path home;
  std::filesystem::path config_path;
  plainlog::Logger logger;
  std::shared_ptr<httpapi::PanelAccess> access;
  bool listen_editable;
  nodeconfig::Config cfg;
};

// One run of the daemon. Start builds it in the order its members are declared;
// the destructor closes the listeners and lets the members go in reverse, each
// worker stopped (std::jthread requests its own stop) and joined before what it
// uses is released.
class Run {
 public:
  static Result<std::unique_ptr<Run>> Start(RunContext context);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Serves until `stop` is requested, the panel asks for a restart or a
  // listener fails.
  Result<RunEnd> Wait(std::stop_token stop);

 private:
  // What ends the wait.
  enum class Wake { kStop, kRestart, kServeResult };

  explicit Run(RunContext context) : context_(std::move(context)) {}
  Result<void> start();
  void serve(net::Server& server);
  Result<void> shutdown();

  RunContext context_;
  // Whose ends wake the wait, and what the listeners' loops returned; they
  // outlive every worker that reports into them.
  core::Channel<Wake> wake_{8};
  core::Channel<Result<void>> results_{4};
  core::Channel<int> restart_pending_{1};  // at most one restart request is in flight

  std::shared_ptr<service::Manager> manager_;
  std::jthread expiry_;
  std::shared_ptr<codexusage::Collector> collector_;
  std::jthread collecting_;
  std::shared_ptr<peripheral::Collector> peripherals_;
  std::jthread collecting_peripherals_;
  std::jthread observing_;
  std::shared_ptr<sources::Manager> sources_;
  std::shared_ptr<device::Manager> devices_;  // none when devices are disabled
  std::jthread running_devices_;
  std::unique_ptr<net::Server> remote_server_;
  std::shared_ptr<remote::Server> subscriptions_;
  net::Handler subscription_handler_;  // set before the subscription listener serves
  std::jthread serving_subscriptions_;
  std::jthread running_sources_;
  std::shared_ptr<update::Manager> updates_;  // none when updates are unavailable
  std::unique_ptr<net::Server> panel_server_;
  std::unique_ptr<net::Server> hook_server_;
  std::vector<std::jthread> serving_;
};

Result<std::unique_ptr<Run>> Run::Start(RunContext context) {
  std::unique_ptr<Run> run(new Run(std::move(context)));
  DV_TRY(run->start());
  return run;
}

Run::~Run() {
  // The listeners' loops end first; everything else goes in reverse order.
  for (auto* server : {hook_server_.get(), remote_server_.get(), panel_server_.get()}) {
    if (server != nullptr) server->Close();
  }
}

void Run::serve(net::Server& server) {
  serving_.emplace_back([this, &server] {
    results_.TrySend(server.Serve());
    wake_.TrySend(Wake::kServeResult);
  });
}

Result<void> Run::start() {
  nodeconfig::Config& cfg = context_.cfg;
  const plainlog::Logger& logger = context_.logger;
  const std::filesystem::path folder = context_.config_path.parent_path();

  // No external panel access until a password protects it.
  if (!context_.access->HasPassword() && nodeconfig::ExternalAccess(cfg.Listen)) {
    auto hp = net::SplitHostPort(cfg.Listen);
    cfg.Listen = "127.0.0.1:" + (hp ? hp->port : std::string("8765"));
    logger.Info("external web access deferred until password setup", {{"listen", cfg.Listen}});
  }
  auto timeout = cfg.InactivityTimeout();
  if (!timeout) return Fail(timeout.error());

  // The session manager, the Codex rate-limit collector, the Bluetooth
  // peripherals and the Codex runtime observer.
  manager_ = std::make_shared<service::Manager>(*timeout, logger);
  manager_->SetNodeID(cfg.NodeID);
  expiry_ = std::jthread([manager = manager_](std::stop_token stop) { manager->RunExpiry(stop, 5s); });
  collector_ = std::make_shared<codexusage::Collector>();
  collecting_ = std::jthread([collector = collector_](std::stop_token stop) { collector->Run(stop); });
  // This host's Bluetooth stack is BlueZ (Windows builds would take the
  // PowerShell scanner of the same package).
  peripherals_ = std::make_shared<peripheral::Collector>(
      std::make_shared<peripheral::LinuxScanner>(platform::ReadBluetoothDevices), logger);
  if (auto r = peripherals_->ConfigureDisplay(folder / "peripheral-display.json"); !r) {
    return Fail(r.error().Wrap("initialize peripheral display"));
  }
  collecting_peripherals_ =
      std::jthread([peripherals = peripherals_](std::stop_token stop) { peripherals->Run(stop); });
  observing_ = std::jthread(
      [manager = manager_, logger](std::stop_token stop) { codexusage::RunSessionContext(stop, *manager, logger); });

  // The sources manager: this node's and its sources' sessions.
  auto made_sources = sources::Manager::New(context_.config_path, manager_, collector_, logger);
  if (!made_sources) return Fail(made_sources.error().Wrap("initialize sources"));
  sources_ = std::move(*made_sources);

  // The desk devices, shown every node's sessions and the merged Codex usage.
  if (cfg.DevicesEnabled) {
    device::SessionSource sessions{[s = sources_] { return s->Snapshot(); },
                                   [s = sources_] { return s->Subscribe(); },
                                   [s = sources_] { return s->Generation(); },
                                   [s = sources_] { return s->Version(); }};
    device::ManagerOptions device_options;
    // Online firmware: the release repository named by the environment (or
    // the default), without which devices take uploaded images only.
    if (auto source = firmware::ReleaseSourceFromEnvironment(); !source) {
      logger.Warn("firmware releases unavailable", {{"error", source.error()}});
    } else if (auto client = firmware::NewRepositoryClient({.source = std::move(*source)}); !client) {
      logger.Warn("firmware releases unavailable", {{"error", client.error()}});
    } else {
      device_options.releases = std::move(*client);
    }
    auto made_devices = device::Manager::New(std::move(sessions),
                                             [s = sources_] { return s->Usage(); },
                                             logger,
                                             cfg.DevicePorts,
                                             std::move(device_options));
    if (!made_devices) return Fail(made_devices.error());
    devices_ = std::move(*made_devices);
    devices_->SetPeripherals([peripherals = peripherals_] {
      std::vector<device::Peripheral> shown;
      for (const auto& p : peripherals->DisplaySnapshot()) {
        shown.push_back({.Name = p.Name, .Kind = p.Kind, .Connected = p.Connected, .BatteryPercent = p.BatteryPercent});
      }
      return shown;
    });
    running_devices_ = std::jthread([devices = devices_](std::stop_token stop) { devices->Run(stop); });
  }

  // The subscription listener, served over TLS with the node's certificate.
  auto credentials = credentials::LoadAccess(folder / "server.json");
  if (!credentials) return Fail(credentials.error());
  if (credentials->Record.ServerID != cfg.NodeID) return Fail("node identity differs from access credentials");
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
  // The subscription server needs the listener's address, so it is built once
  // the listener is bound; the listener serves nothing before then.
  remote_options.admit = [this](const net::Request& r, net::ResponseWriter& w) { return subscriptions_->Admit(r, w); };
  remote_server_ = std::make_unique<net::Server>(
      [this](net::Request& r, net::ResponseWriter& w) { subscription_handler_(r, w); }, remote_options);
  if (auto r = remote_server_->Listen(cfg.RemoteListen); !r) return Fail(r.error().Wrap("listen for subscriptions"));
  credentials::AccessInfo info{
      remote_server_->Address(), credentials->Record.Token, credentials::Fingerprint(credentials->Pair)};
  subscriptions_ =
      std::make_shared<remote::Server>(manager_, collector_, logger, credentials->Record, info, core::RandomID());
  subscription_handler_ = subscriptions_->Handler();
  serving_subscriptions_ = std::jthread([server = subscriptions_](std::stop_token stop) { server->Run(stop); });
  running_sources_ = std::jthread([sources = sources_](std::stop_token stop) { sources->Run(stop); });

  // Self-update, when this daemon can have it; it never stops the start.
  if (auto made = NewUpdateManager(context_.home, kVersion, cfg.Listen, logger); !made) {
    logger.Warn("service updates unavailable", {{"error", made.error()}});
  } else {
    updates_ = std::move(*made);
  }

  // The panel.
  httpapi::PanelOptions panel;
  panel.manager = manager_;
  panel.updates = updates_;
  panel.subscriptions = subscriptions_;
  panel.sources = sources_;
  panel.usage = collector_;
  panel.devices = devices_;
  panel.peripherals = peripherals_;
  panel.logger = logger;
  panel.access = context_.access;
  panel.restart = [this] {
    if (restart_pending_.TrySend(1) == core::SendResult::kSent) wake_.TrySend(Wake::kRestart);
  };
  panel.listen_editable = context_.listen_editable;
  panel.listen = cfg.Listen;
  net::ServerOptions panel_options;
  panel_options.read_header_timeout = 10s;
  panel_options.read_timeout = 10s;
  panel_options.write_timeout = 30s;
  panel_options.idle_timeout = 60s;
  panel_options.max_header_bytes = 64 * 1024;
  panel_options.body_limit = httpapi::BodyLimit;
  panel_server_ = std::make_unique<net::Server>(httpapi::NewPanelWithPeripherals(panel), panel_options);
  if (auto r = panel_server_->Listen(cfg.Listen); !r) return Fail(r.error());
  serve(*panel_server_);
  serve(*remote_server_);

  // The loopback hook listener.
  net::ServerOptions hook_options;
  hook_options.read_header_timeout = 1s;
  hook_options.max_header_bytes = 64 * 1024;
  hook_options.body_limit = httpapi::BodyLimit;
  hook_server_ = std::make_unique<net::Server>(httpapi::LocalHooks(manager_, logger), hook_options);
  if (auto r = hook_server_->Listen(cfg.HookListen); !r) return Fail(r.error().Wrap("listen for local hooks"));
  serve(*hook_server_);

  logger.Info("DeskVigil daemon starting",
              {{"version", kVersion},
               {"listen", panel_server_->Address()},
               {"remote_listen", remote_server_->Address()},
               {"sources", static_cast<std::int64_t>(cfg.Sources.size())}});
  return {};
}

// Streams end and answers in hand finish within two seconds; the panel's
// listener has the last word.
Result<void> Run::shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  (void)remote_server_->Shutdown(deadline);
  (void)hook_server_->Shutdown(deadline);
  return panel_server_->Shutdown(deadline);
}

Result<RunEnd> Run::Wait(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { wake_.TrySend(Wake::kStop); });
  const auto woke = wake_.Receive(std::stop_token());
  if (!woke || *woke == Wake::kStop) {
    DV_TRY(shutdown());
    return RunEnd::kStopped;
  }
  if (*woke == Wake::kRestart) {
    // The subscription server and the sources manager stop before the listeners drain.
    serving_subscriptions_.request_stop();
    running_sources_.request_stop();
    (void)shutdown();
    return RunEnd::kRestart;
  }
  auto result = results_.TryReceive();
  if (result && !*result) return Fail(result->error());
  return RunEnd::kStopped;
}

}  // namespace

int RunDaemon(std::span<const std::string> args) {
  const auto home = platform::HomeDir();
  const std::string default_config = home ? (*home / ".deskvigil" / "config.json").string() : "";

  // Options.
  Options o;
  cli::FlagSet flags("daemon");
  flags.String("config", &o.config, "node configuration file", default_config);
  flags.String("listen", &o.listen, "Web panel address");
  flags.String("remote-listen", &o.remote_listen, "remote HTTPS address");
  flags.String("hook-listen", &o.hook_listen, "Windows local hook address");
  flags.Duration(
      "session-timeout", &o.session_timeout, "override configured session inactivity timeout", std::chrono::minutes(5));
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

  auto level = plainlog::ParseLevel(o.log_level);
  if (!level) {
    fmt::print(stderr, "{}\n", level.error().message());
    return 2;
  }

  // The private log file.
  std::FILE* log_file = nullptr;
  if (!o.log_file.empty()) {
    auto opened = OpenPrivateLog(o.log_file);
    if (!opened) {
      fmt::print(stderr, "{}\n", opened.error().message());
      return 1;
    }
    log_file = *opened;
  }
  LogFileCloser close_log{log_file};

  // -background: there is no console to detach from on this host.

  plainlog::Logger logger(std::make_shared<plainlog::Handler>(
      std::make_shared<plainlog::StreamWriter>(log_file != nullptr ? log_file : stdout), *level));

  if (!home) {
    logger.Error("DeskVigil startup failed", {{"error", home.error()}});
    return 1;
  }

  const std::filesystem::path config_path = o.config.empty() ? default_config : o.config;
  auto stopped = [&](const Error& e) {
    logger.Error("DeskVigil daemon stopped", {{"error", e}});
    return 1;
  };
  auto cfg = LoadConfig(config_path, o);
  if (!cfg) return stopped(cfg.error());
  auto access = httpapi::PanelAccess::Load(config_path.parent_path() / "web-access.json", logger);
  if (!access) return stopped(access.error());

  std::stop_source stop;
  platform::WatchStopSignals(stop);

  // Runs, rebuilt in place after a restart request.
  Result<RunEnd> end = RunEnd::kStopped;
  while (true) {
    auto run = Run::Start(RunContext{*home, config_path, logger, *access, o.listen.empty(), *cfg});
    end = run ? (*run)->Wait(stop.get_token()) : Result<RunEnd>(Fail(run.error()));
    run = Result<std::unique_ptr<Run>>(nullptr);  // torn down before the next one binds its listeners
    if (!end || *end == RunEnd::kStopped || stop.stop_requested()) break;
    cfg = LoadConfig(config_path, o);
    if (!cfg) {
      end = Fail(cfg.error());
      break;
    }
    logger.Info("DeskVigil daemon restarting");
  }
  platform::StopWatching();
  if (!end) return stopped(end.error());
  return 0;
}

}  // namespace dv::app
