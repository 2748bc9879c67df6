// The hook command's walk up the process tree: every hook event makes one, so
// its cost is part of every hook. Measured from this process, whose ancestors
// hold no agent: the walk goes all the way up (at most 16 processes), the most
// it ever costs.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "process/process.h"

namespace {

void BM_DiscoverWalkToTheTop(benchmark::State& state) {
  int depth = 0;
  for (auto _ : state) {
    depth = 0;
    const auto counting = [&depth](std::int64_t pid) {
      ++depth;
      return dv::process::details(pid);
    };
    benchmark::DoNotOptimize(dv::process::DiscoverFrom("claude", ::getppid(), counting));
  }
  state.counters["processes_read"] = depth;
}
BENCHMARK(BM_DiscoverWalkToTheTop);

}  // namespace
