/*
 * Assembles the self-update for this program: an update manager for the daemon, and the
 * `update-apply` command that carries out an update. Both paths build the unit control the same
 * way from the home folder, so the manager and the updater act on the same login unit. The command
 * checks its handoff arguments and opens a private update.log in the home's update folder. From
 * then on it writes failures to that log rather than to standard error.
 */
#include "app/updates.h"

#include <fmt/core.h>

#include "app/logfile.h"
#include "cli/flags.h"
#include "update/apply.h"
#include "update/files.h"
#include "update/repository.h"
#include "update/systemd_service.h"

namespace dv::app {
namespace {

namespace fs = std::filesystem;

// The login unit's control for the user of `home`.
std::shared_ptr<update::Service> LoginService(const fs::path& home) {
  // The unit control is given the installed program path that is derived from the same home.
  return std::make_shared<update::SystemdService>(home, update::InstalledPath(home));
}

}  // namespace

Result<std::unique_ptr<update::Manager>> NewUpdateManager(const fs::path& home,
                                                          std::string_view version,
                                                          std::string_view listen,
                                                          plainlog::Logger logger) {
  update::ManagerOptions o;
  o.home = home;
  o.version = version;
  o.listen = listen;
  o.logger = std::move(logger);
  // The repository client is built from the environment before the unit control, so a bad setting
  // fails the manager without creating anything else.
  auto releases = update::RepositoryClientFromEnvironment();
  if (!releases) return Fail(releases.error());
  o.releases = std::move(*releases);
  o.service = LoginService(home);
  return update::Manager::New(std::move(o));
}

int UpdateApplyCommand(std::span<const std::string> args) {
  cli::FlagSet flags("update-apply");
  std::string home, id;
  flags.String("home", &home, "installed user's home");
  flags.String("id", &id, "update transaction");
  // Flag errors end with status 2, and a help request ends with 0.
  if (auto status = flags.ParseCommand(args, 2)) return *status;
  // A relative home, an empty id or any positional argument rejects the handoff with status 2.
  if (!fs::path(home).is_absolute() || id.empty() || !flags.Args().empty()) {
    fmt::print(stderr, "{}\n", update::kInvalidHandoff.text);
    return 2;
  }
  auto log_file = OpenPrivateLog(update::UpdateFolder(home) / "update.log");
  if (!log_file) {
    fmt::print(stderr, "{}\n", log_file.error().message());
    return 1;
  }
  // Declared before the logger, so it is destroyed after it: the stream writer never outlives the
  // FILE it writes to.
  LogFileCloser close_log{*log_file};
  plainlog::Logger logger(std::make_shared<plainlog::Handler>(std::make_shared<plainlog::StreamWriter>(*log_file),
                                                              plainlog::kInfo));
  update::ApplyOptions o;
  o.home = home;
  o.id = id;
  o.logger = logger;
  o.service = LoginService(home);
  if (auto applied = update::Apply(o); !applied) {
    logger.Error("service update failed", {{"error", applied.error().message()}});
    return 1;
  }
  return 0;
}

}  // namespace dv::app
