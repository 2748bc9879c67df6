// Serial ports for desk devices: listing what is present, and one open port
// with the line settings the devices speak (115200 baud, 8 data bits, no
// parity, 1 stop bit, no flow control, modem lines de-asserted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace dv::platform {

// The port was closed (perhaps from another thread while a read waited).
inline constexpr ErrorCode kPortClosed{"serial port closed"};
// The user may not open the port (not in the group that owns it, say).
inline constexpr ErrorCode kPermissionDenied{"permission denied"};

class SerialPort {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~SerialPort() = default;
  // Waits at most `wait` for input and returns what arrived, at most
  // out.size() bytes; 0 means nothing arrived in time, which is not an error.
  // A port that hung up (the device was unplugged) is an error.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) = 0;
  // Writes all of `data` before `deadline`, or fails ("i/o timeout" when the
  // device stopped reading).
  virtual Result<void> Write(std::span<const std::uint8_t> data, Deadline deadline) = 0;
  // Drops input that arrived and was not read yet, and output not yet sent.
  virtual Result<void> Discard() = 0;
  // Closes the port once; later calls return the first call's result. Safe to
  // call from another thread: a Read or Write waiting meanwhile ends at once
  // with kPortClosed, and the descriptor is closed only after it has.
  virtual Result<void> Close() = 0;
};

// Opens `path` for exclusive use with the devices' line settings. Errors carry
// the system's words ("permission denied", "device or resource busy", …), and
// anything that is not a terminal is refused before a byte is written.
Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path);

// The serial ports this host reports, sorted by name.
Result<std::vector<std::string>> ListSerialPorts();

// Whether `path` (links followed) is a character device: a selected port that
// the list does not show (a pseudo-terminal, a /dev/serial/by-id link) is
// present when it is one.
bool IsCharacterDevice(const std::string& path);

}  // namespace dv::platform
