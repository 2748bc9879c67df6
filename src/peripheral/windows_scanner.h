// The scanner of Windows hosts: two PowerShell scripts run side by side, one
// over the Windows Runtime Bluetooth interfaces (which devices are connected,
// and their live battery level), one over PnP queries (keyboard or mouse, and
// the battery level Windows keeps). They run in separate processes because
// mixing both kinds of query in one process slows the enumeration several
// times over.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "peripheral/peripheral.h"

namespace dv::peripheral {

// The scripts, each passed whole after "-Command". Each writes one compact
// JSON list, also when it found no device or one.
extern const std::string_view kWinRTScript;
extern const std::string_view kPnpScript;

// The note of a device whose battery could not be read over Bluetooth.
inline constexpr std::string_view kBatteryServiceNote = "电量服务不可用、读取超时或未获授权";

// One element of the WinRT script's output.
struct WindowsWinRTRecord {
  std::string Address;
  std::string Name;
  bool Connected = false;
  std::optional<std::int64_t> Battery;
  std::string Source;
  std::string Note;
};

// One element of the PnP script's output.
struct WindowsPnpRecord {
  std::string Address;
  std::string Kind;
  std::optional<std::int64_t> Battery;
};

constexpr auto RecordOf(std::type_identity<WindowsWinRTRecord>) {
  return core::Describe("WindowsWinRTRecord",
                        core::Field{"address", &WindowsWinRTRecord::Address},
                        core::Field{"name", &WindowsWinRTRecord::Name},
                        core::Field{"connected", &WindowsWinRTRecord::Connected},
                        core::Field{"battery", &WindowsWinRTRecord::Battery},
                        core::Field{"source", &WindowsWinRTRecord::Source},
                        core::Field{"note", &WindowsWinRTRecord::Note});
}

constexpr auto RecordOf(std::type_identity<WindowsPnpRecord>) {
  return core::Describe("WindowsPnpRecord",
                        core::Field{"address", &WindowsPnpRecord::Address},
                        core::Field{"kind", &WindowsPnpRecord::Kind},
                        core::Field{"battery", &WindowsPnpRecord::Battery});
}

// Joins the two outputs on the address: the devices of the WinRT output that
// are connected keyboards or mice, the first of each address, with the kind
// and, failing a live one, the battery of the PnP output. A kind the PnP
// output does not give is taken from the name. Unreadable PnP output counts
// as none. Fails with "decode Windows Bluetooth devices: ..." when the WinRT
// output is not a list of records.
Result<std::vector<Device>> mergeWindows(std::string_view winrt_output, std::string_view pnp_output);

// The most either script may write.
inline constexpr std::size_t kMaxScriptOutput = 4 << 20;

class WindowsScanner final : public Scanner {
 public:
  // `program`: the PowerShell to run; tests put a stand-in there.
  explicit WindowsScanner(std::string program = "powershell.exe") : program_(std::move(program)) {}

  // Starts both scripts at once and waits for both; `stop` kills them. The
  // scan fails when the WinRT script fails ("read Windows Bluetooth devices
  // (PowerShell/WinRT required): ..."); a failed PnP script only leaves its
  // part out.
  Result<std::vector<Device>> Scan(std::stop_token stop) override;

 private:
  std::string program_;
};

}  // namespace dv::peripheral
