// The XMODEM-1K sender's speed against a real receiver: a 4 MiB image (4096
// packets, each waiting for its ACK) to lrzsz's `rx` through the pty relay the
// tests use. The figure is the round trip per packet more than the sender's
// own work, so the counters give both the whole time and the time per packet.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/rx_relay.h"
#include "../tests/support/temp_dir.h"
#include "device/link.h"
#include "plainlog/log.h"

namespace {

void UploadToRx(benchmark::State& state) {
  if (!dv::testing::HaveRx()) {
    state.SkipWithError("lrzsz's rx is not installed");
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  for (auto _ : state) {
    state.PauseTiming();
    dv::testing::TempDir dir;
    dv::testing::Receiver rx(dir.path());
    auto client = dv::device::OpenPort(rx.port(), dv::plainlog::Logger::Discard());
    if (!rx.ok() || !client) {
      state.SkipWithError("could not start rx behind its relay");
      return;
    }
    state.ResumeTiming();
    if (auto sent = (*client)->UploadXMODEM({}, image, nullptr); !sent) {
      state.SkipWithError(sent.error().message().c_str());
      return;
    }
    state.PauseTiming();
    rx.Wait();
    state.ResumeTiming();
  }
  const double packets = static_cast<double>((size + 1023) / 1024 + 1);  // and the EOT
  state.counters["per_packet"] = benchmark::Counter(packets * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}
BENCHMARK(UploadToRx)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
