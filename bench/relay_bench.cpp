// Hook-to-alert latency across two nodes: posts hook events to a running daemon's
// loopback hook listener and waits, as a subscribed node, for the alert each
// completion raises there. Prints the median, 99th percentile and maximum of the
// post's answer (target under 500 ms) and of the alert's arrival (under 1 s).
//
//   bench_relay HOME REMOTE_PORT HOOK_PORT [EVENTS]
//
// HOME is the serving daemon's home folder (its access credentials are read from
// HOME/.deskvigil/server.json).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/random.h"
#include "credentials/credentials.h"
#include "net/client.h"
#include "plainlog/log.h"
#include "sources/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dv;

// Exit status 2 for wrong arguments, 1 for every failure below.
int Usage() {
  std::fprintf(stderr, "usage: bench_relay HOME REMOTE_PORT HOOK_PORT [EVENTS]\n");
  return 2;
}

// Posts one codex event with a five-second timeout; a failed request and any answer but 202 both
// give false.
bool PostEvent(const std::string& url, const std::string& session, const std::string& turn, const char* event) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body =
      fmt::format(R"({{"provider":"codex","session_id":"{}","event":"{}","turn_id":"{}"}})", session, event, turn);
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  auto res = net::Do(req, options);
  return res && res->status == 202;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::filesystem::path home = argv[1];
  const std::string remote_port = argv[2], hook_port = argv[3];
  // Defaults to 500 completion events.
  const int events = argc > 4 ? std::atoi(argv[4]) : 500;

  auto access = credentials::LoadAccess(home / ".deskvigil" / "server.json");
  if (!access) return std::fprintf(stderr, "%s\n", access.error().message().c_str()), 1;

  // Twelve characters of a random ID name the folder; Remove deletes it on every return from here
  // on.
  const auto folder = std::filesystem::temp_directory_path() / ("dv-bench-" + core::RandomID().substr(0, 12));
  std::filesystem::create_directories(folder);
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{folder};

  // Its configuration lives in the throwaway folder, so the user's own node configuration is never
  // read or changed.
  auto made = sources::Manager::New(folder / "config.json", nullptr, nullptr, plainlog::Logger::Discard());
  if (!made) return std::fprintf(stderr, "%s\n", made.error().message().c_str()), 1;
  auto subscriber = *made;
  nodeconfig::Config cfg = subscriber->View().Config;
  // Adds a source named BENCH for the serving daemon on loopback HTTPS, carrying its token and the
  // fingerprint of its pair.
  cfg.Sources.push_back({"",
                         "BENCH",
                         "https://127.0.0.1:" + remote_port,
                         true,
                         access->Record.Token,
                         credentials::Fingerprint(access->Pair),
                         false});
  if (auto r = subscriber->Update(cfg); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;

  // Declared after the folder's Remove, so on any return the jthread is stopped and joined before
  // the folder is deleted.
  std::jthread running([subscriber](std::stop_token stop) { subscriber->Run(stop); });
  const auto online_by = Clock::now() + std::chrono::seconds(15);
  // Polls every 20 ms for up to 15 seconds, printing the source's error if it never comes online.
  while (subscriber->View().Sources.at(0).State != "online") {
    if (Clock::now() > online_by) {
      std::fprintf(stderr, "source never came online: %s\n", subscriber->View().Sources.at(0).Error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto sub = subscriber->Subscribe();
  const std::string url = "http://127.0.0.1:" + hook_port + "/v1/events";
  // A fresh run ID keeps sessions apart from earlier runs; the 16 sessions are reused in turn,
  // e.g. event 17 goes to session 1 with turn-17.
  const std::string run = core::RandomID().substr(0, 8);
  std::vector<double> ms, posts;
  ms.reserve(events);
  posts.reserve(events);
  for (int i = 0; i < events; ++i) {
    // Every turn is new: a finished turn is never reported twice.
    const std::string session = fmt::format("relay-{}-{}", run, i % 16), turn = fmt::format("turn-{}", i);
    if (!PostEvent(url, session, turn, "working")) return std::fprintf(stderr, "hook post failed\n"), 1;
    // Timing starts after the working post, so both figures cover only the completion post.
    const auto start = Clock::now();
    if (!PostEvent(url, session, turn, "completed")) return std::fprintf(stderr, "hook post failed\n"), 1;
    posts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const auto give_up = start + std::chrono::seconds(5);
    while (true) {
      // Waits in 100 ms slices, ignoring changes of other kinds or sessions, until five seconds
      // after the post.
      auto change = sub.queue->ReceiveFor(std::stop_token(), std::chrono::milliseconds(100));
      if (change && change->Kind == "completed" && change->SessionID == session) break;
      if (Clock::now() > give_up) return std::fprintf(stderr, "alert %d never arrived\n", i), 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The subscription is cancelled before reporting, so no more changes are queued.
  sub.cancel();
  const auto report = [](std::vector<double>& v, const char* what, double target) {
    std::sort(v.begin(), v.end());
    // Index is q times the count, capped at the last value: with 500 samples the median is element
    // 250 and p99 element 495.
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
    fmt::print("{}, {} events: median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (target under {:.0f} ms: {})\n",
               what,
               v.size(),
               at(0.5),
               at(0.99),
               v.back(),
               target,
               v.back() < target ? "met" : "MISSED");
  };
  report(posts, "hook post answered", 500);
  report(ms, "hook post to alert at a subscribed node", 1000);
  return 0;
}
