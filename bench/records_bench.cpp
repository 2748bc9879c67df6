// Costs on every event's path: one log line, one session written as JSON, one
// time stamp written and read.
#include <benchmark/benchmark.h>

#include "model/session.h"
#include "plainlog/log.h"

namespace {

using namespace dv;

// The message is logged at the handler's own level, Info, and its writer drops the text, so the
// figure is building and formatting the line with its five fields.
void BM_LogLineToDiscard(benchmark::State& state) {
  plainlog::Logger log(
      std::make_shared<plainlog::Handler>(std::make_shared<plainlog::DiscardWriter>(), plainlog::kInfo));
  const std::string id = "0123456789abcdef";
  for (auto _ : state) {
    log.Info("session state changed",
             {{"session_id", id},
              {"provider", "codex"},
              {"cwd", "/home/dev/project"},
              {"from", "working"},
              {"to", "task_success"}});
  }
}
BENCHMARK(BM_LogLineToDiscard);

// Source ID is 64 copies of 'a'; both time stamps come from the clock, so they may differ
// slightly.
model::Session TypicalSession() {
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
  // The three numbers agree with each other: 25,000 of 200,000 is 12.5 percent.
  s.ContextUsage = std::make_shared<model::ContextUsage>(model::ContextUsage{12.5, 25000, 200000, s.LastEventAt});
  return s;
}

void BM_SessionToJSON(benchmark::State& state) {
  const model::Session s = TypicalSession();
  for (auto _ : state) benchmark::DoNotOptimize(core::ToJSONText(s));
}
BENCHMARK(BM_SessionToJSON);

// A status of 1,000 sessions as /v1/status writes it: straight to text, and,
// for comparison, through a document first.
model::Status ThousandSessions() {
  // Appending the index keeps the 1,000 session IDs distinct: copy 7 ends in "7e557", copy 999 in
  // "7e55999".
  std::vector<model::Session> sessions(1000, TypicalSession());
  for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i].SessionID += std::to_string(i);
  return model::MakeStatus(std::move(sessions));
}

// Sized by the last text written, as the daemon does.
void BM_Status1000Streamed(benchmark::State& state) {
  const model::Status status = ThousandSessions();
  std::size_t last = 0;
  for (auto _ : state) {
    // The first pass has last at 0, so no size is given; after that it asks for an eighth more
    // than the last text, e.g. 800,000 bytes last time gives 900,000.
    std::string text = core::ToJSONText(status, last * 9 / 8);
    last = text.size();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Status1000Streamed)->Unit(benchmark::kMillisecond);

void BM_Status1000StreamedUnsized(benchmark::State& state) {
  const model::Status status = ThousandSessions();
  // The same status written with no size given, for comparison with the sized one.
  for (auto _ : state) benchmark::DoNotOptimize(core::ToJSONText(status));
}
BENCHMARK(BM_Status1000StreamedUnsized)->Unit(benchmark::kMillisecond);

void BM_Status1000ThroughDocument(benchmark::State& state) {
  const model::Status status = ThousandSessions();
  // Builds the whole JSON document first and then writes it compactly, the path the streamed
  // version avoids.
  for (auto _ : state) benchmark::DoNotOptimize(core::DumpCompact(core::ToJSON(status)));
}
BENCHMARK(BM_Status1000ThroughDocument)->Unit(benchmark::kMillisecond);

void BM_TimeFormatAndParse(benchmark::State& state) {
  const core::Time t = core::Time::Now();
  // Formats a time stamp and parses that text back, one round trip per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(core::Time::Parse(t.Format()));
}
BENCHMARK(BM_TimeFormatAndParse);

}  // namespace
