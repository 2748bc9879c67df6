/*
 * Implements the two commands an agent runs. HookCommand and StatusLineCommand parse their flags,
 * take the endpoint from EndpointFromEnv unless one is given, read at most kMaxInput bytes of
 * standard input through ReadInput, and pass it to Run or RunStatusLine. Both turn the endpoint
 * into a URL and client options with ClientForEndpoint and post once with net::DoDirect under a
 * short deadline. Failures are printed to standard error, and the process still exits 0.
 */
#include "hook/hook.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/core.h>

#include "adapter/adapter.h"
#include "cli/flags.h"
#include "core/json.h"
#include "core/text.h"
#include "nodeconfig/config.h"
#include "platform/command.h"
#include "platform/host.h"
#include "securestore/securestore.h"

namespace dv::hook {
namespace {

// Input beyond 1 MiB is dropped: reading stops once this many bytes have arrived, so a larger
// payload reaches the parser cut short.
constexpr std::size_t kMaxInput = 1 << 20;
// Deadline for the event post, so an unreachable daemon holds the hook for at most about this
// long.
constexpr auto kHookDeadline = std::chrono::seconds(1);
constexpr auto kStatusLineDeadline = std::chrono::milliseconds(300);

// Grows with what arrives: a payload is a few hundred bytes, and every page of
// a buffer sized for the largest one is a page fault the hook pays for.
std::string ReadInput() {
  std::string input;
  char chunk[16 * 1024];
  while (input.size() < kMaxInput) {
    // Each read asks for no more than what is left under kMaxInput, so the string never grows past
    // the limit.
    const std::size_t n = std::fread(chunk, 1, std::min(sizeof chunk, kMaxInput - input.size()), stdin);
    input.append(chunk, n);
    // A zero-byte read means end of input or a read error; either way the loop ends and whatever
    // has arrived so far is returned.
    if (n == 0) break;
  }
  return input;
}

}  // namespace

std::string EndpointFromEnv() {
  // The variable wins outright: there is no loopback check and no path is appended, so it must
  // already be a full endpoint.
  if (std::string env = platform::Environment("DESKVIGIL_ENDPOINT"); !env.empty()) return env;
  std::string address = "127.0.0.1:8768";
  if (auto home = platform::HomeDir()) {
    core::Json doc;
    if (securestore::Read(*home / ".deskvigil" / "config.json", doc)) {
      std::string listen;
      // A configured hook_listen is used only when it is a loopback address; any other value, or a
      // missing or unreadable config file, leaves the default.
      if (core::ReadText(doc, "hook_listen", listen) && !listen.empty() && nodeconfig::LoopbackAddress(listen)) {
        address = listen;
      }
    }
  }
  return "http://" + address + "/v1/events";
}

Result<Endpoint> ClientForEndpoint(std::string_view endpoint) {
  auto url = net::ParseURL(endpoint);
  if (!url) return Fail(url.error().Wrap("invalid endpoint"));
  Endpoint out;
  out.options.timeout = kHookDeadline;
  // Every scheme other than unix is passed through as given and is only tested when the request is
  // made.
  if (url->scheme != "unix") {
    out.url = endpoint;
    return out;
  }
  // The raw text is searched for '?' and '#' as well, so that even an empty query or fragment
  // marker is refused.
  if (!url->host.empty() || !url->path.starts_with("/") || !url->query.empty() || !url->fragment.empty() ||
      endpoint.find('?') != std::string_view::npos || endpoint.find('#') != std::string_view::npos) {
    return Failf("invalid Unix socket endpoint {}", core::Quote(endpoint));
  }
  out.options.unix_socket = url->path;
  // Requests travel over the socket set in unix_socket, so the URL has a fixed host and carries
  // only the events path.
  out.url = "http://deskvigil/v1/events";
  return out;
}

Result<void> Run(std::string_view provider,
                 std::string_view endpoint,
                 std::string_view input,
                 const DiscoverFunc& discover,
                 std::FILE* err) {
  const adapter::Adapter* a = adapter::Get(provider);
  if (a == nullptr) return Failf("unknown provider {}", core::Quote(provider));
  auto raw = core::ParseJSON(input);
  if (!raw) return Fail(raw.error().Wrap("invalid hook JSON"));
  if (raw->is_null()) *raw = core::Json::object();  // null reads as an empty object
  if (!raw->is_object()) {
    return Failf("invalid hook JSON: json: cannot read {} into object", core::detail::TypeName(raw->type()));
  }
  auto payload = adapter::PayloadFromJSON(*raw);
  if (!payload) return Fail(payload.error());
  payload->Raw = *raw;
  if (payload->SessionID.empty() || payload->HookEventName.empty()) {
    return Fail("hook payload requires session_id and hook_event_name");
  }
  auto event = a->MapEvent(*payload);
  // When the adapter maps the payload to no event, that is not an error: nothing is posted and the
  // hook succeeds.
  if (!event) return {};
  event->Payload = std::move(payload->Raw);

  // Every event names its agent process when the walk finds it, not only starts
  // and resumes: a daemon that missed the start (it was restarted) can still
  // tell when the agent exits. The daemon keeps a session's first identity.
  if (auto found = discover(a->Name(), event->CWD)) {
    event->ProcessPID = found->PID;
    event->ProcessStart = found->Start;
  }

  auto client = ClientForEndpoint(endpoint);
  if (!client) return Fail(client.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = client->url;
  req.headers.Set("Content-Type", "application/json");
  req.body = core::DumpCompact(model::ToJSON(*event));
  // A transport failure is only reported on err and returns success. Otherwise the value is the
  // HTTP status, and anything above 299 is printed as well.
  auto status = net::DoDirect(req, client->options);
  if (!status) {
    fmt::print(err, "deskvigil hook: daemon unavailable: {}\n", status.error().message());
    return {};
  }
  if (*status > 299) fmt::print(err, "deskvigil hook: daemon returned HTTP {}\n", *status);
  return {};
}

Result<void> RunStatusLine(std::string_view endpoint, std::string_view previous, std::string_view input) {
  auto doc = core::ParseJSON(input);
  std::string session_id;
  // Unless the input is an object with a non-empty session_id, nothing is posted, but the previous
  // command below still runs.
  if (doc && doc->is_object() && core::ReadText(*doc, "session_id", session_id) && !session_id.empty()) {
    model::ContextReport report{std::nullopt, "claude", session_id};
    if (const core::Json* window = core::Member(*doc, "context_window"); window && window->is_object()) {
      double percent = 0;
      std::int64_t used = -1, size = 0;
      const bool has_percent = core::Member(*window, "used_percentage") != nullptr;
      // Usage is attached only when used_percentage, total_input_tokens and a positive
      // context_window_size are all present and used is not negative; otherwise the report is sent
      // without it.
      if (has_percent && core::ReadFloat(*window, "used_percentage", percent) &&
          core::ReadInt(*window, "total_input_tokens", used) && core::ReadInt(*window, "context_window_size", size) &&
          size > 0 && used >= 0 && window->contains("total_input_tokens")) {
        report.Usage = model::ContextUsage{percent, used, size, core::Time::Now()};
      }
    }
    if (auto client = ClientForEndpoint(endpoint)) {
      std::string url = client->url;
      if (url.ends_with("/v1/events")) url.resize(url.size() - std::string_view("/v1/events").size());
      url += "/v1/context-usage";
      net::ClientRequest req;
      req.method = "POST";
      req.url = url;
      req.headers.Set("Content-Type", "application/json");
      req.body = core::ToJSONText(report);
      client->options.timeout = kStatusLineDeadline;
      (void)net::DoDirect(req, client->options);
    }
  }
  // The previous command receives the same input this command read, and its result becomes this
  // command's result.
  if (previous.empty()) return {};
  return platform::RunShell(previous, input);
}

int HookCommand(std::span<const std::string> args) {
  cli::FlagSet flags("hook");
  std::string provider, endpoint;
  flags.String("provider", &provider, "agent provider");
  flags.String("endpoint", &endpoint, "event endpoint");
  // Problems with the options end the command like everything else: status 0.
  if (flags.ParseCommand(args, 0)) return 0;
  // Given, not emptiness, decides here, so an explicit empty --endpoint= is kept as it is.
  if (!flags.Given("endpoint")) endpoint = EndpointFromEnv();
  if (provider.empty()) {
    fmt::print(stderr, "deskvigil hook: --provider is required\n");
    return 0;
  }
  const std::string input = ReadInput();
  if (auto r = Run(provider, endpoint, input, process::Discover, stderr); !r) {
    fmt::print(stderr, "deskvigil hook: {}\n", r.error().message());
  }
  return 0;
}

int StatusLineCommand(std::span<const std::string> args) {
  cli::FlagSet flags("statusline");
  std::string original, endpoint;
  flags.String("original", &original, "previous status-line command");
  flags.String("endpoint", &endpoint, "event endpoint");
  // Problems with the options end the command like everything else: status 0.
  if (flags.ParseCommand(args, 0)) return 0;
  if (!flags.Given("endpoint")) endpoint = EndpointFromEnv();
  const std::string input = ReadInput();
  // Anything still buffered on stdout is written out before the previous command, a separate
  // process, writes to the same output.
  std::fflush(stdout);
  if (auto r = RunStatusLine(endpoint, original, input); !r) {
    fmt::print(stderr, "deskvigil statusline: {}\n", r.error().message());
  }
  return 0;
}

}  // namespace dv::hook
