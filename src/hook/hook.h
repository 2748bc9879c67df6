// The short-lived commands the agents run: `hook` turns one hook payload into an
// event and posts it to the daemon; `statusline` forwards the context figures
// and then runs the user's previous status-line command. Both always exit 0 and
// never wait long for the daemon.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/client.h"
#include "process/process.h"

namespace dv::hook {

using DiscoverFunc = std::function<std::optional<process::Identity>(std::string_view provider, std::string_view cwd)>;

// DESKVIGIL_ENDPOINT, else the hook address of the user's node configuration
// when it is a loopback address, else 127.0.0.1:8768; as "http://ADDR/v1/events".
std::string EndpointFromEnv();

struct Endpoint {
  net::ClientOptions options;
  std::string url;
};
// An http:// endpoint is used as it is; unix:///path dials that socket.
Result<Endpoint> ClientForEndpoint(std::string_view endpoint);

// Posts the event for one payload. Problems reaching the daemon are printed to
// `err` and are not errors.
Result<void> Run(std::string_view provider,
                 std::string_view endpoint,
                 std::string_view input,
                 const DiscoverFunc& discover,
                 std::FILE* err);
Result<void> RunStatusLine(std::string_view endpoint, std::string_view previous, std::string_view input);

// The subcommands; each returns the exit status (always 0).
int HookCommand(std::span<const std::string> args);
int StatusLineCommand(std::span<const std::string> args);

}  // namespace dv::hook
