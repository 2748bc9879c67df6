// The AT command link to a desk device, protocol version 2: one open serial
// port, one command at a time, and the parsers of the device's answers. This
// is the one place where the command lines and the answers they accept are
// written down; the connection worker, the session projection and the
// firmware upgrade decide when each is sent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "plainlog/log.h"
#include "platform/serial.h"

namespace dv::device {

// A command the device refused: the message is "device error: " and the code.
inline constexpr ErrorCode kDeviceError{"device error"};
inline constexpr ErrorCode kResponseTimeout{"AT response timeout"};
// The firmware transfer: a failed write of its data ("write OTA data: " and
// the reason), the waits for a control byte and for the result lines, and a
// transfer stopped by its caller.
inline constexpr ErrorCode kBinaryWrite{"write OTA data"};
inline constexpr ErrorCode kControlTimeout{"OTA control timeout"};
inline constexpr ErrorCode kResultTimeout{"OTA result timeout"};
inline constexpr ErrorCode kTransferCancelled{"context canceled"};

// The device's code of a refusal ("UNKNOWN" when it gave none); nothing for
// any other error, however wrapped.
std::optional<std::string> DeviceErrorCode(const Error& error);

struct HelloInfo {
  std::string DeviceID;  // 32 lower-case hexadecimal digits
  std::string Model;
  std::string Firmware;
  std::string Mode;  // "NORMAL" or "FACTORY"
  int MaxSessions = 0;
  int MaxUsageEntries = 0;
};

struct OTAStatus {
  std::string State;
  std::uint64_t Received = 0;
  std::uint64_t Size = 0;
  std::string TargetVersion;
  std::string Error;
  std::uint64_t MaxImageSize = 0;
};

constexpr auto RecordOf(std::type_identity<OTAStatus>) {
  using R = OTAStatus;
  constexpr auto kEmpty = core::Omit::kEmpty;
  return core::Describe("OTAStatus",
                        core::Field{"state", &R::State},
                        core::Field{"received", &R::Received},
                        core::Field{"size", &R::Size},
                        core::Field{"target_version", &R::TargetVersion, kEmpty},
                        core::Field{"error", &R::Error, kEmpty},
                        core::Field{"max_image_size", &R::MaxImageSize});
}

// The device's entries as "AT+LIST?" reports them.
struct DeviceList {
  std::string Epoch;  // "-" when the device holds none of any run
  std::map<std::string, std::uint64_t> Revisions;
};

inline constexpr std::size_t kMaxLine = 512;  // line ending included
inline constexpr std::size_t kMaxAnswerLines = 20;
inline constexpr auto kCommandTimeout = std::chrono::seconds(2);

// The link over one open port, owned by one connection worker. Exchanges are
// strictly sequential; Close alone may come from another thread, and ends an
// exchange that waits meanwhile.
class AtClient {
 public:
  using Clock = std::chrono::steady_clock;

  AtClient(std::unique_ptr<platform::SerialPort> port, plainlog::Logger logger);
  ~AtClient();
  AtClient(const AtClient&) = delete;
  AtClient& operator=(const AtClient&) = delete;

  // One exchange (DoCommand) and its Debug record "AT command".
  Result<std::vector<std::string>> Command(std::string_view line, core::Duration timeout = kCommandTimeout);
  // One exchange: the "+" lines the device sent before its "OK".
  Result<std::vector<std::string>> DoCommand(std::string_view line, core::Duration timeout = kCommandTimeout);
  // One line without its ending.
  Result<std::string> ReadLine(Clock::time_point deadline);
  // Drops whatever the device sent and nobody read.
  Result<void> Discard();
  // Closes the port once; every later call returns the first one's result.
  Result<void> Close();

  // "AT+HELLO=2,<nonce>" and its answer.
  Result<HelloInfo> Handshake();
  // A handshake, and once more after 200 ms and a discard when it fails.
  Result<HelloInfo> Probe();

  // The firmware transfer, XMODEM-1K with CRC-16 on the same line. `stop`
  // is looked at between steps and before every control byte.
  Result<void> WriteBinary(std::span<const std::uint8_t> bytes);
  // The next ACK or NAK (or, waiting for the receiver, "C"); a CAN ends it.
  Result<std::uint8_t> Control(std::stop_token stop, core::Duration timeout, bool wait_for_c);
  Result<void> SendPacket(std::stop_token stop, std::span<const std::uint8_t> packet);
  // The whole image; `progress` gets the image bytes acknowledged so far.
  Result<void> UploadXMODEM(std::stop_token stop,
                            std::string_view image,
                            const std::function<void(std::uint64_t)>& progress);
  // The "+" lines the device sends after a transfer, up to its "OK".
  Result<std::vector<std::string>> OTATerminal(core::Duration timeout);

 private:
  std::unique_ptr<platform::SerialPort> port_;
  plainlog::Logger logger_;
  // Set when an exchange failed in a way that may leave its answer, or part of
  // it, on the line: the next exchange starts from a clean line.
  bool unclean_ = false;
};

using PortOpener = std::function<Result<std::unique_ptr<platform::SerialPort>>(const std::string& name)>;

// Opens `name` with the devices' line settings: "open serial port: <reason>".
Result<std::unique_ptr<AtClient>> OpenPort(const std::string& name,
                                           plainlog::Logger logger,
                                           const PortOpener& opener = platform::OpenSerialPort);

// "AT+LIST?" -> "LIST", a time command -> "TIME".
std::string AtOp(std::string_view line);
// n random bytes as 2n lower-case hexadecimal digits.
std::string RandomHex(std::size_t n);
bool ValidHex(std::string_view text, std::size_t n);

Result<HelloInfo> ParseHello(const std::vector<std::string>& lines, std::string_view nonce);
Result<DeviceList> ParseList(const std::vector<std::string>& lines);
Result<OTAStatus> ParseOTA(const std::vector<std::string>& lines);

// The small answers, checked as the command table says.
Result<void> CheckPong(const std::vector<std::string>& lines, std::string_view nonce);
// The device's time in Unix milliseconds.
Result<std::int64_t> CheckTime(const std::vector<std::string>& lines, int offset_minutes);
// A setting's value: "TFTBRIGHT" and "LEDBRIGHT" 0-100, "TFTROTATE" 0, 90, 180 or 270.
Result<int> CheckSetting(const std::vector<std::string>& lines, std::string_view setting);
Result<std::string> CheckClockTheme(const std::vector<std::string>& lines);
Result<std::array<int, 3>> CheckClockRGB(const std::vector<std::string>& lines);
Result<void> CheckBatteryCapability(const std::vector<std::string>& lines);

// The five clock themes, in the order the device knows them.
inline constexpr std::array<std::string_view, 5> kClockThemes{"MINT", "AMBER", "CODEX", "WHITE", "CUSTOM"};

}  // namespace dv::device
