/*
 * Turns the program's arguments into a single subcommand call. Dispatch compares args[0] with a
 * fixed table of names and calls the matching handler with the remaining arguments. Any other
 * first word, or no arguments at all, runs the daemon with every argument, so daemon options work
 * without the daemon word. The usage text and the version are printed from here too.
 */
#include "app/cli.h"

#include <cstdio>
#include <functional>

#include "app/daemon.h"
#include "app/updates.h"
#include "hook/hook.h"
#include "install/hooks.h"
#include "install/install.h"

#include <fmt/core.h>

namespace dv::app {
namespace {

constexpr std::string_view kUsage =
    "DeskVigil \u2014 local hooks, remote sources and USB devices\n"
    "Usage: deskvigil [daemon] [options]\n"
    "       deskvigil install [--skip-hooks] [--providers codex,claude] [--replace-hooks]\n"
    "       deskvigil configure-hooks [--providers codex,claude] [--replace-hooks]\n"
    "       deskvigil configure-service\n"
    "       deskvigil hook --provider codex|claude [--endpoint URL]\n"
    "       deskvigil statusline [--original command]\n"
    "       deskvigil version\n"
    "Daemon options:\n"
    " -config PATH          Node configuration (default ~/.deskvigil/config.json)\n"
    " -listen ADDRESS       Web panel (default 127.0.0.1:8765)\n"
    " -remote-listen ADDRESS Remote HTTPS (default 0.0.0.0:8766)\n"
    " -hook-listen ADDRESS   Windows loopback hooks (default 127.0.0.1:8768)\n"
    " -device-ports PORTS    Selected serial ports; default uses saved selection (none initially)\n"
    " -devices-enabled BOOL Enable local devices (default true)\n"
    " -session-timeout TIME  Override configured session inactivity timeout (default 5m)\n"
    " -log-level LEVEL      debug, info, warn, error\n"
    " -log-file PATH        Private runtime log\n"
    " -background           Detach Windows console\n"
    "All nodes and firmware must use protocol 2. Proxy mode was removed.";

using Command = std::function<int(std::span<const std::string>)>;

int PrintUsage(std::span<const std::string>) {
  // PrintUsage adds the line feed that kUsage leaves off.
  fmt::print("{}\n", kUsage);
  return 0;
}

int PrintVersion(std::span<const std::string>) {
  fmt::print("{}\n", kVersion);
  return 0;
}

// One row of the table: the exact word matched against args[0], and the handler that receives the
// arguments after it.
struct Subcommand {
  std::string_view name;
  Command run;
};

}  // namespace

std::string_view UsageText() { return kUsage; }

int Dispatch(std::span<const std::string> args) {
  // The table is searched in order and names are compared exactly, so "Help" or "VERSION" falls
  // through to the daemon.
  const Subcommand table[] = {
      {"-h", PrintUsage},
      {"help", PrintUsage},
      {"--help", PrintUsage},
      {"version", PrintVersion},
      {"-version", PrintVersion},
      {"--version", PrintVersion},
      {"hook", hook::HookCommand},
      {"statusline", hook::StatusLineCommand},
      {"daemon", RunDaemon},
      {"install", install::InstallCommand},
      {"configure-hooks", install::ConfigureHooksCommand},
      {"configure-service", install::ConfigureServiceCommand},
      {"update-apply", UpdateApplyCommand},
  };
  const Command daemon = RunDaemon;

  // "daemon -listen X" gives RunDaemon ["-listen","X"], and the fallback passes "-listen X"
  // through whole, so both forms reach it the same way.
  if (!args.empty()) {
    for (const auto& command : table) {
      // subspan(1) drops the subcommand word, so ["hook","--provider","codex"] gives HookCommand
      // ["--provider","codex"].
      if (command.name == args[0]) return command.run(args.subspan(1));
    }
  }
  // Anything else, or nothing: the daemon with every argument.
  return daemon(args);
}

}  // namespace dv::app
