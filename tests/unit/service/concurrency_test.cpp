// Writers, the expiry worker and subscribers at once: run under ThreadSanitizer
// by `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/manager.h"

namespace dv::service {
namespace {

using namespace std::chrono_literals;

// Drives one manager from many threads at once so a race detector can see any conflicting access.
// Three writers apply events over shared session IDs while also clearing ended sessions and
// pushing context and runtime state. An expiry worker sweeps every millisecond, three subscribers
// receive, cancel and resubscribe, and a reader checks every snapshot's count against its session
// list. The writers are joined before stop is requested, so every other thread runs through the
// whole write phase. The reader joins at the end of the inner block, and the expiry worker and
// subscribers join when the test returns.
TEST(ManagerConcurrency, WritersExpirySubscribersAndReaders) {
  Manager m(
      50ms,
      plainlog::Logger(
          std::make_shared<plainlog::Handler>(std::make_shared<plainlog::DiscardWriter>(), plainlog::kDebug)),
      core::Time::Now,
      [](std::int64_t, std::string_view) -> Result<bool> { return true; },
      [](std::string_view, std::string_view) { return std::optional<process::Identity>(); });
  m.SetNodeID("n");

  std::stop_source stop;
  std::jthread expiry([&] { m.RunExpiry(stop.get_token(), 1ms); });

  std::atomic<int> received{0};
  std::vector<std::jthread> subscribers;
  for (int i = 0; i < 3; ++i) {
    subscribers.emplace_back([&, i] {
      auto sub = m.Subscribe();
      while (!stop.stop_requested()) {
        if (sub.queue->ReceiveFor(stop.get_token(), 5ms)) ++received;
        if (sub.queue->Closed() && sub.queue->Size() == 0) sub = m.Subscribe();
        if (i == 0 && received % 100 == 0) sub.cancel();
      }
      sub.cancel();
    });
  }

  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&m, w] {
        const char* events[] = {"started", "working", "permission_required", "working", "completed", "ended"};
        for (int i = 0; i < 2000; ++i) {
          const std::string id = "s" + std::to_string((w * 7 + i) % 40);
          (void)m.Apply({.Provider = w == 0 ? "claude" : "codex",
                         .SessionID = id,
                         .Event = events[i % 6],
                         .SourceHook = i % 6 == 1 ? "UserPromptSubmit" : "PreToolUse",
                         .ToolUseID = "t" + std::to_string(i % 5),
                         .TurnID = w == 0 ? "" : std::to_string(i / 6)});
          if (i % 50 == 0) (void)m.ClearEnded("", "");
          if (i % 30 == 0) m.UpdateContext("codex", id, model::ContextUsage{1, 1, 2, core::Time::Now()});
          if (i % 40 == 0) m.UpdateRuntimeState("codex", id, std::to_string(i / 6), "permission_required");
        }
      });
    }
    std::jthread reader([&] {
      while (!stop.stop_requested()) {
        const auto st = m.Snapshot();
        ASSERT_EQ(st.Total, static_cast<std::int64_t>(st.Sessions.size()));
        (void)m.InactivityTimeout();
      }
    });
    writers.clear();
    stop.request_stop();
  }
  EXPECT_GT(received.load(), 0);
  EXPECT_LE(m.Snapshot().Total, 80);
}

}  // namespace
}  // namespace dv::service
