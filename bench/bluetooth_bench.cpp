// Decoding BlueZ's GetManagedObjects reply, which every pass of the battery
// collector does: a host with fifty paired devices, two adapters and the
// interfaces BlueZ puts beside Device1 and Battery1. Target: under 1 ms.
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/posix/bluetooth_decode.h"
#include "support/bluez_reply.h"

namespace {

using dv::testing::Object;

void BM_DecodeFiftyDevices(benchmark::State& state) {
  std::vector<Object> objects = {
      {"/org/bluez", {{"org.bluez.AgentManager1", {}}, {"org.bluez.ProfileManager1", {}}}},
      {"/org/bluez/hci0",
       {{"org.bluez.Adapter1",
         {{"Address", dv::testing::Text("00:01:02:03:04:05")},
          {"Name", dv::testing::Text("desk")},
          {"Powered", dv::testing::Bool(true)},
          {"UUIDs",
           dv::testing::Texts({"00001200-0000-1000-8000-00805f9b34fb", "00001800-0000-1000-8000-00805f9b34fb"})}}},
        {"org.bluez.Media1", {}},
        {"org.bluez.NetworkServer1", {}}}},
      {"/org/bluez/hci1", {{"org.bluez.Adapter1", {{"Address", dv::testing::Text("00:01:02:03:04:06")}}}}},
  };
  for (int i = 0; i < 50; ++i) objects.push_back(dv::testing::TypicalDevice(i < 40 ? "hci0" : "hci1", i));
  dv::testing::BuiltMessage message;
  dv::testing::AppendObjects(message.get(), objects);
  message.Seal();
  for (auto _ : state) {
    message.Rewind();
    auto devices = dv::platform::DecodeManagedObjects(message.get());
    if (!devices || devices->size() != 50) {
      state.SkipWithError("the reply did not decode to 50 devices");
      break;
    }
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_DecodeFiftyDevices)->Unit(benchmark::kMicrosecond);

}  // namespace
