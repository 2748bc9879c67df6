// The session manager on the hook path: applying events and taking snapshots,
// with logging at Info going to a discarded sink.
#include <benchmark/benchmark.h>

#include "service/manager.h"

namespace {

using namespace dv;

// Builds the manager every benchmark here shares except the expiry one: a five-minute timeout, a
// logger whose handler drops every line, the real clock, a callback that returns true whatever it
// is given and one that always returns an empty optional, so the numbers measure the manager
// rather than its collaborators.
std::unique_ptr<service::Manager> NewManager() {
  auto m = std::make_unique<service::Manager>(
      std::chrono::minutes(5),
      plainlog::Logger(
          std::make_shared<plainlog::Handler>(std::make_shared<plainlog::DiscardWriter>(), plainlog::kInfo)),
      core::Time::Now,
      [](std::int64_t, std::string_view) -> Result<bool> { return true; },
      [](std::string_view, std::string_view) { return std::optional<process::Identity>(); });
  // The node ID is 64 copies of 'a'.
  m->SetNodeID(std::string(64, 'a'));
  return m;
}

// Every event is from provider codex, with the same turn and folder; hook and tool use ID stay
// empty unless given.
model::AgentEvent Event(std::string id, std::string_view event, std::string_view hook = "", std::string tool = "") {
  model::AgentEvent e;
  e.Provider = "codex";
  e.SessionID = std::move(id);
  e.Event = event;
  e.SourceHook = hook;
  e.ToolUseID = std::move(tool);
  e.TurnID = "turn-1";
  e.CWD = "/home/dev/project";
  return e;
}

void BM_ApplyNewSession(benchmark::State& state) {
  auto m = NewManager();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The counter makes each session ID new, so every Apply meets a session it has never seen.
    benchmark::DoNotOptimize(m->Apply(Event("session-" + std::to_string(n++), "started", "SessionStart")));
    // Every 100,000 sessions the manager is replaced with timing paused, so the table stops
    // growing and each figure is the cost of adding to a manager holding fewer than 100,000
    // sessions.
    if (n % 100000 == 0) {
      state.PauseTiming();
      m = NewManager();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ApplyNewSession);

void BM_ApplyExistingSession(benchmark::State& state) {
  auto m = NewManager();
  (void)m->Apply(Event("8a4e1c2b-1d2e-4f00-9c61-0d9c3a1f7e55", "working", "UserPromptSubmit"));
  // The session was created untimed by the prompt event above; the loop re-applies one event to
  // it.
  const auto ev = Event("8a4e1c2b-1d2e-4f00-9c61-0d9c3a1f7e55", "working", "PostToolUse");
  for (auto _ : state) benchmark::DoNotOptimize(m->Apply(ev));
}
BENCHMARK(BM_ApplyExistingSession);

void BM_ApplyToolStartFinishPair(benchmark::State& state) {
  auto m = NewManager();
  const std::string id = "8a4e1c2b-1d2e-4f00-9c61-0d9c3a1f7e55";
  (void)m->Apply(Event(id, "working", "UserPromptSubmit"));
  // Start and finish share the tool use ID toolu_01, and only the start carries a Bash payload, so
  // each iteration applies one tool start and then its finish.
  auto start = Event(id, "working", "PreToolUse", "toolu_01");
  start.Payload = core::Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "ls -la"}}}};
  const auto finish = Event(id, "working", "PostToolUse", "toolu_01");
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->Apply(start));
    benchmark::DoNotOptimize(m->Apply(finish));
  }
}
BENCHMARK(BM_ApplyToolStartFinishPair);

void BM_Snapshot(benchmark::State& state) {
  auto m = NewManager();
  // Fills the manager with range(0) sessions (10, 1,000 or 10,000), each event without a hook,
  // before timing starts.
  for (std::int64_t i = 0; i < state.range(0); ++i) (void)m->Apply(Event("session-" + std::to_string(i), "working"));
  for (auto _ : state) benchmark::DoNotOptimize(m->Snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

// One expiry pass over live sessions that have no agent process yet: each one
// asks the real process discovery (a walk up from this process's parent).
void BM_ExpireWithoutProcess(benchmark::State& state) {
  auto m = std::make_unique<service::Manager>(std::chrono::minutes(5),
                                              plainlog::Logger(std::make_shared<plainlog::Handler>(
                                                  std::make_shared<plainlog::DiscardWriter>(), plainlog::kInfo)));
  // 2,000 sessions, each made from one working event with no hook.
  for (int i = 0; i < state.range(0); ++i) (void)m->Apply(Event("live-" + std::to_string(i), "working"));
  for (auto _ : state) benchmark::DoNotOptimize(m->Expire(core::Time::Now()));
}
BENCHMARK(BM_ExpireWithoutProcess)->Arg(2000)->Unit(benchmark::kMillisecond);
