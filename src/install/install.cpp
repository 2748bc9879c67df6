/*
 * Runs the install and configure-service subcommands. Each one parses its flags, finds the home
 * folder and the running executable, builds a Host around a systemd login task, and hands off to
 * Install or ConfigureService. Both follow the same order: every check that can refuse the input
 * runs first, then the login task is stopped, the change is made, and any failure after that point
 * passes through ResumeOnFailure. That step starts the task again if this run stopped it. The task
 * object carries what Stop, Configure and Resume did, so a single instance must serve a whole run.
 */
#include "install/install.h"

#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "cli/flags.h"
#include "core/json.h"
#include "core/text.h"
#include "install/layout.h"
#include "install/systemd_task.h"
#include "nodeconfig/config.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/lookpath.h"
#include "securestore/securestore.h"

namespace dv::install {
namespace {

namespace fs = std::filesystem;

// The error of a type check that found nothing there is no error.
Result<std::optional<platform::FileType>> TypeIfAny(const fs::path& path) {
  auto type = platform::LinkType(path);
  if (type) return *type;
  // A missing path becomes an empty optional, so callers can tell "absent, nothing to check" apart
  // from a real failure such as a permission error, which is still passed on.
  if (type.error().Is(platform::kNotExist)) return std::nullopt;
  return Fail(std::move(type).error());
}

// Unlike TypeIfAny, a missing executable is an error here, since there is then nothing to copy.
Result<void> CheckExecutable(const fs::path& executable) {
  auto type = platform::LinkType(executable);
  if (!type) return Fail(std::move(type).error());
  if (*type != platform::FileType::kRegular) return Fail("binary must be a regular file");
  return {};
}

// What the copy would refuse only after the task was stopped.
Result<void> CheckDestination(const fs::path& home) {
  const fs::path installed = InstalledPath(home);
  const fs::path folder = installed.parent_path();
  auto folder_type = TypeIfAny(folder);
  if (!folder_type) return Fail(std::move(folder_type).error().Wrap("install binary"));
  // The outer Result succeeded and the inner optional is set only when the folder exists; a
  // missing folder passes this check.
  if (*folder_type && **folder_type != platform::FileType::kDirectory) {
    return Failf("install binary: program folder must be a folder: {}", core::Quote(folder.string()));
  }
  auto type = TypeIfAny(installed);
  if (!type) return Fail(std::move(type).error().Wrap("install binary"));
  if (*type && **type != platform::FileType::kRegular) {
    return Failf("install binary: installed program must be a regular file: {}", core::Quote(installed.string()));
  }
  return {};
}

// An existing configuration that would not load refuses the installation before
// anything changes; a missing one is created later, after the copy. Read as the
// loading reads it, with its messages, but without making the file private on
// the way: a refusal leaves even the modes as they were.
Result<void> CheckConfiguration(const fs::path& home) {
  const fs::path path = ConfigPath(home);
  auto type = TypeIfAny(path);
  if (!type) return Fail(std::move(type).error());
  if (!*type) return {};
  if (**type != platform::FileType::kRegular) return Fail("configuration must be a regular file");
  auto bytes = platform::ReadWholeFile(path);
  if (!bytes) return Fail(std::move(bytes).error());
  auto document = core::ParseJSON(*bytes);
  if (!document) return Fail(std::move(document).error().Wrap("read configuration"));
  nodeconfig::Config config;
  if (auto decoded = nodeconfig::DecodeConfig(*document, config); !decoded) {
    return Fail(std::move(decoded).error().Wrap("read configuration"));
  }
  // The validation result is returned without a wrap, so its message reaches the user exactly as
  // Validate phrased it.
  return nodeconfig::Validate(config);
}

// Copies the program unless the installed one is that very file or holds the
// same bytes: a reinstall adds no backup and changes no file.
Result<void> CopyProgram(const fs::path& executable, const fs::path& installed) {
  // When the source is the installed program itself, reading and rewriting it would change
  // nothing, so only its protection is applied again.
  auto same = platform::SameFile(executable, installed);
  if (!same) return Fail(std::move(same).error());
  if (*same) return securestore::ProtectExecutable(installed);
  // The whole executable is held in memory; both the comparison and the write below use these same
  // bytes.
  auto bytes = platform::ReadWholeFile(executable);
  if (!bytes) return Fail(std::move(bytes).error());
  auto type = TypeIfAny(installed);
  if (!type) return Fail(std::move(type).error());
  if (*type) {
    auto current = platform::ReadWholeFile(installed);
    if (!current) return Fail(std::move(current).error());
    if (*current == *bytes) return securestore::ProtectExecutable(installed);
  }
  // As the header describes, this writes mode 700 and keeps the earlier program as a private
  // backup.
  return securestore::writeExecutable(installed, *bytes);
}

// Passes `result` through; when it failed, starts the task again if this run
// stopped it, and says so.
Result<void> ResumeOnFailure(Result<void> result, const Host& host) {
  if (result) return result;
  // Resume itself decides whether a start is due; a failed resume is only printed, so the caller
  // still receives the original error.
  auto resumed = host.task->Resume();
  if (!resumed) {
    fmt::print(host.out, "原有的自启动服务未能重新启动：{}\n", resumed.error().message());
  } else if (*resumed) {
    fmt::print(host.out, "已重新启动原有的自启动服务：{}\n", host.task->Name());
  }
  return result;
}

Result<void> InstallAfterStop(const fs::path& home,
                              const fs::path& executable,
                              const InstallOptions& options,
                              const Host& host) {
  const fs::path installed = InstalledPath(home);
  if (auto copied = CopyProgram(executable, installed); !copied) {
    return Fail(std::move(copied).error().Wrap("install binary"));
  }
  // Load runs after the copy because it creates a default configuration when none exists;
  // CheckConfiguration has already refused a bad existing one.
  auto config = nodeconfig::Load(ConfigPath(home));
  if (!config) return Fail(std::move(config).error());
  fmt::print(host.out, "程序已安装： {}\n", installed.string());
  for (const auto& source : config->Sources) {
    fmt::print(host.out, "远程来源：{}（enabled={}）\n", source.Name, source.Enabled);
  }
  // Hooks are written for the installed path, not the source executable, so agents call the copy
  // in home/.deskvigil/bin.
  if (!options.skip_hooks) {
    DV_TRY(ConfigureProviders(home, host.look_path, installed, host.out, options.replace_hooks, options.providers));
  }
  // ConfigureService repeats its own checks for the installed path. Its Stop finds the task
  // already stopped, and its ResumeOnFailure may already start the task; the outer one in Install
  // then finds the start already tried and does nothing more.
  if (auto service = ConfigureService(home, installed, host); !service) {
    fmt::print(host.out, "自启动未完成：{}\n可手动启动：{} daemon\n", service.error().message(), installed.string());
    return Fail(std::move(service).error().Wrap("configure login service"));
  }
  return {};
}

Result<void> ConfigureAfterStop(const fs::path& home, const fs::path& executable, const Host& host) {
  if (auto configured = host.task->Configure(home, executable, host.out); !configured) {
    return Fail(std::move(configured).error().Wrap("configure login task"));
  }
  return {};
}

}  // namespace

Result<void> Install(const fs::path& home,
                     const fs::path& executable,
                     const InstallOptions& options,
                     const Host& host) {
  // Every step up to the Stop only reads, so a refusal here leaves files and the task untouched.
  DV_TRY(CheckNotSudo("install", host.environment));
  DV_TRY(CheckInstallationPaths(home, executable));
  DV_TRY(CheckProviders(options.providers));
  DV_TRY(CheckExecutable(executable));
  DV_TRY(CheckDestination(home));
  // Check is given the installed path, not `executable`, because the task will run the copy.
  DV_TRY(host.task->Check(home, InstalledPath(home)));
  DV_TRY(CheckConfiguration(home));

  // A Stop that fails may already have stopped the task, so this failure also goes through
  // ResumeOnFailure.
  if (auto stopped = host.task->Stop(home); !stopped) {
    return ResumeOnFailure(Fail(std::move(stopped).error().Wrap("stop installed task")), host);
  }
  return ResumeOnFailure(InstallAfterStop(home, executable, options, host), host);
}

Result<void> ConfigureService(const fs::path& home, const fs::path& executable, const Host& host) {
  DV_TRY(CheckNotSudo("configure-service", host.environment));
  DV_TRY(CheckServicePaths(home, executable));
  // Unlike Install, this accepts any existing regular file, which the task will then run directly
  // with no copy.
  auto type = platform::LinkType(executable);
  if (!type) return Fail(std::move(type).error().Wrap("inspect service executable"));
  if (*type != platform::FileType::kRegular) {
    return Failf("service executable is not an executable regular file: {}", executable.string());
  }
  DV_TRY(host.task->Check(home, executable));

  if (auto stopped = host.task->Stop(home); !stopped) {
    return ResumeOnFailure(Fail(std::move(stopped).error().Wrap("stop installed task")), host);
  }
  return ResumeOnFailure(ConfigureAfterStop(home, executable, host), host);
}

namespace {

// The copy into std::string yields a NUL-terminated name for c_str.
std::string EnvironmentValue(std::string_view name) { return platform::Environment(std::string(name).c_str()); }

// The login task of this host, the command's home folder and program: what both
// subcommands start from. Errors are printed after "deskvigil <command>:".
struct Run {
  fs::path home;
  fs::path executable;
};

// Prints its own error with the command name and returns empty, so callers only have to map
// absence to exit status 1.
std::optional<Run> Locate(std::string_view command) {
  auto home = platform::HomeDir();
  if (!home) {
    fmt::print(stderr, "deskvigil {}: {}\n", command, home.error().message());
    return std::nullopt;
  }
  auto executable = platform::ExecutablePath();
  if (!executable) {
    fmt::print(stderr,
               "deskvigil {}: cannot determine DeskVigil executable path: {}\n",
               command,
               executable.error().message());
    return std::nullopt;
  }
  return Run{std::move(*home), std::move(*executable)};
}

// Only XDG_CONFIG_HOME comes from the environment; settle, poll and bounds keep their defaults.
SystemdTaskOptions HostTaskOptions() {
  SystemdTaskOptions options;
  options.xdg_config_home = EnvironmentValue("XDG_CONFIG_HOME");
  return options;
}

}  // namespace

int InstallCommand(std::span<const std::string> args) {
  cli::FlagSet flags("install");
  bool skip_hooks = false;
  bool replace_hooks = false;
  std::string providers;
  flags.Bool("skip-hooks", &skip_hooks, "skip agent configuration");
  flags.Bool("replace-hooks", &replace_hooks, "replace existing hooks");
  flags.String("providers", &providers, "comma-separated providers");
  // A returned status ends the command at once with that exit code.
  if (auto status = flags.ParseCommand(args, 2)) return *status;
  // Positional arguments are refused with status 2 before anything on disk is looked at.
  if (!flags.Args().empty()) {
    fmt::print(stderr, "install: unexpected arguments\n");
    return 2;
  }
  const auto run = Locate("install");
  if (!run) return 1;
  // The task lives in this stack frame and Host holds a raw pointer to it, which stays valid for
  // the whole Install call.
  SystemdLoginTask task(HostTaskOptions());
  const Host host{EnvironmentValue, platform::LookPath, &task, stdout};
  const InstallOptions options{skip_hooks, replace_hooks, cli::SplitCommaList(providers)};
  if (auto r = Install(run->home, run->executable, options, host); !r) {
    // Flushing stdout first keeps the progress lines ahead of the error when both streams share a
    // terminal.
    std::fflush(stdout);
    fmt::print(stderr, "deskvigil install: {}\n", r.error().message());
    return 1;
  }
  return 0;
}

// Follows the same flow as InstallCommand, but with no flags, and it configures the task for the
// running executable itself rather than a copy.
int ConfigureServiceCommand(std::span<const std::string> args) {
  cli::FlagSet flags("configure-service");
  if (auto status = flags.ParseCommand(args, 2)) return *status;
  if (!flags.Args().empty()) {
    fmt::print(stderr, "configure-service: unexpected arguments\n");
    return 2;
  }
  const auto run = Locate("configure-service");
  if (!run) return 1;
  SystemdLoginTask task(HostTaskOptions());
  const Host host{EnvironmentValue, platform::LookPath, &task, stdout};
  if (auto r = ConfigureService(run->home, run->executable, host); !r) {
    std::fflush(stdout);
    fmt::print(stderr, "deskvigil configure-service: {}\n", r.error().message());
    return 1;
  }
  return 0;
}

}  // namespace dv::install
