// A session manager on a fake clock, a fake process table and a log that
// tests can read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "service/manager.h"
#include "support/collected_lines.h"

namespace dv::service::testing {

using namespace std::chrono_literals;
using model::AgentEvent;
using model::Session;

using CollectWriter = dv::testing::CollectedLines;

class ManagerTest : public ::testing::Test {
 protected:
  // 2026-03-01T09:05:07Z
  core::Time t0 = core::Time::FromUnix(1772355907);
  core::Time now = t0;
  // Processes that exist: pid -> start text. Anything else is gone.
  std::map<std::int64_t, std::string> processes;
  std::optional<process::Identity> discovered;
  bool alive_fails = false;
  std::atomic<int> alive_calls = 0;  // read by tests while a worker runs
  std::shared_ptr<CollectWriter> log = std::make_shared<CollectWriter>();
  Manager m{5min,
            plainlog::Logger(std::make_shared<plainlog::Handler>(log, plainlog::kDebug)),
            [this] { return now; },
            [this](std::int64_t pid, std::string_view start) -> Result<bool> {
              ++alive_calls;
              if (alive_fails) return Fail("query failed");
              const auto it = processes.find(pid);
              return it != processes.end() && it->second == start;
            },
            [this](std::string_view, std::string_view) { return discovered; }};

  ManagerTest() { m.SetNodeID("node-1"); }

  core::Time At(core::Duration d) const { return t0.Add(d); }

  // A hook event as the hook client sends it: no time stamp, so the clock's.
  Session Hook(std::string_view provider,
               std::string_view session,
               std::string_view hook,
               std::string_view event,
               AgentEvent extra = {}) {
    extra.Provider = provider;
    extra.SessionID = session;
    extra.SourceHook = hook;
    extra.Event = event;
    auto r = m.Apply(std::move(extra));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Session{});
  }

  Session Get(std::string_view provider, std::string_view session) {
    for (auto& s : m.Snapshot().Sessions) {
      if (s.Provider == provider && s.SessionID == session) return s;
    }
    ADD_FAILURE() << "no session " << provider << ":" << session;
    return {};
  }

  static core::Json ToolPayload(std::string_view name, core::Json input) {
    return core::Json{{"tool_name", name}, {"tool_input", std::move(input)}};
  }
};

}  // namespace dv::service::testing
