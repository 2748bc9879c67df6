// The self-update's pieces as this program assembles them: the daemon's update
// manager and the `update-apply` command that runs the updater.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "plainlog/log.h"
#include "update/manager.h"

namespace dv::app {

// The update manager for the daemon of `home`, checking the repository that
// DESKVIGIL_RELEASE_ORIGIN names and controlling the user's login unit.
Result<std::unique_ptr<update::Manager>> NewUpdateManager(const std::filesystem::path& home,
                                                          std::string_view version,
                                                          std::string_view listen,
                                                          plainlog::Logger logger);

// deskvigil update-apply --home H --id ID
int UpdateApplyCommand(std::span<const std::string> args);

}  // namespace dv::app
