// Costs on every event's path: one log line, one session written as JSON, one
// time stamp written and read.
#include <benchmark/benchmark.h>

#include "model/session.h"
#include "plainlog/log.h"

namespace {

using namespace dv;

void BM_LogLineToDiscard(benchmark::State& state) {
  plainlog::Logger log(std::make_shared<plainlog::Handler>(std::make_shared<plainlog::DiscardWriter>(),
                                                           plainlog::kInfo));
  const std::string id = "0123456789abcdef";
  for (auto _ : state) {
    log.Info("session state changed",
             {{"session_id", id}, {"provider", "codex"}, {"cwd", "/home/dev/project"}, {"from", "working"},
              {"to", "task_success"}});
  }
}
BENCHMARK(BM_LogLineToDiscard);

void BM_SessionToJSON(benchmark::State& state) {
  model::Session s;
  s.SourceID = std::string(64, 'a');
  s.HostLabel = "LOCAL";
  s.SessionShortName = "S12";
  s.Provider = "claude";
  s.SessionID = "8a4e1c2b-1d2e-4f00-9c61-0d9c3a1f7e55";
  s.CWD = "/home/dev/project";
  s.State = "working";
  s.FirstSeenAt = core::Time::Now();
  s.LastEventAt = core::Time::Now();
  s.LastEvent = "working";
  s.ContextUsage = std::make_shared<model::ContextUsage>(model::ContextUsage{12.5, 25000, 200000, s.LastEventAt});
  for (auto _ : state) benchmark::DoNotOptimize(core::DumpCompact(model::ToJSON(s)));
}
BENCHMARK(BM_SessionToJSON);

void BM_TimeFormatAndParse(benchmark::State& state) {
  const core::Time t = core::Time::Now();
  for (auto _ : state) benchmark::DoNotOptimize(core::Time::Parse(t.Format()));
}
BENCHMARK(BM_TimeFormatAndParse);

}  // namespace
