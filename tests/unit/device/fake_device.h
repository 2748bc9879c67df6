// An in-process desk device for the manager's tests: it answers the AT
// protocol from its own small state (entries, usage, settings), records every
// line it receives, and misbehaves on request. FakeDevice is the device and
// outlives any one open port; FakePort is one open of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/error.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "platform/serial.h"

namespace dv::device::testing {

// Splits on every comma and keeps empty fields: "" gives {""} and "a,,b" gives {"a","","b"}. The
// result is never empty. Once no comma is left, substr with npos takes the rest of the text.
inline std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The fields below are read without the lock, while State is guarded by mu_. Locked, Binary and
// Answer all notify changed_ after they change state, so WaitFor wakes on each change.
class FakeDevice {
 public:
  explicit FakeDevice(std::string id) : id(std::move(id)) {}

  // Fixed before the device is first opened.
  std::string id;
  std::string model = "DV1";
  std::string firmware = "1.2.0";
  int sessions = 3;
  int usage_capacity = 4;
  bool clock_theme = true;
  bool clock_rgb = true;
  bool battery = true;
  bool ota = true;

  // Changed by tests under the lock (Locked).
  struct State {
    std::string mode = "NORMAL";
    std::string epoch = "-";
    // The second element is the whole SESSION argument as received.
    std::map<std::string, std::pair<std::uint64_t, std::string>> entries;  // key -> revision, fields
    // Present only between SYNCBEGIN and SYNCEND. While present, SESSION writes go here instead of
    // to entries.
    std::optional<std::map<std::string, std::pair<std::uint64_t, std::string>>> staged;
    std::vector<std::string> usage;
    std::vector<std::string> events;
    std::vector<std::string> received;
    std::map<std::string, int> settings{{"TFTBRIGHT", 50}, {"LEDBRIGHT", 30}, {"TFTROTATE", 0}};
    std::string theme = "MINT";
    std::string rgb = "241,188,116";
    std::string battery_line;
    std::map<std::string, std::string> errors;  // op -> code
    std::set<std::string> silent;               // ops never answered
    // Added to the host's time in each TIME answer.
    std::int64_t skew_ms = 0;
    // FakePort checks this on every read. A reader already waiting sees a change only after
    // FakePort::Poke.
    bool plugged = true;
    int opens = 0;
    // Firmware upgrades.
    std::string ota_state = "IDLE";
    // Reported as the last numeric field of each +OTA line.
    std::uint64_t ota_max = 1048576;
    std::string ota_version;  // announced by OTABEGIN
    std::uint64_t ota_size = 0;
    std::string ota_sha;
    std::string ota_image;  // received so far
    // While true, FakePort::Write passes every byte to Binary instead of parsing command lines.
    bool receiving = false;
    int packets = 0;          // good packets received
    int nak_first = 0;        // NAK this many packets before taking any
    int can_at = 0;           // send CAN instead of acknowledging this packet (1-based)
    int ignore_packet = 0;    // never answer this packet (1-based): the host times out
    std::string comeback_version;  // after a commit; empty: the announced version
    std::string comeback_id;       // after a commit; empty: the same id
    std::vector<std::string> binary_log;  // "C", "ACK n", "NAK n", "CAN", "EOT", "CANCELLED"
  };

  // Runs f on the state under the lock and then wakes WaitFor callers. f must return a value,
  // because its result is stored in an auto variable.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    auto result = f(state_);
    changed_.notify_all();
    return result;
  }
  // Waits (at most 5 s) until `pred(state)` holds.
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu_);
    // The predicate form returns the predicate's last value, so the result is false when five
    // seconds pass without it holding.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pred(state_); });
  }
  // Lines received whose text begins with `prefix`.
  std::vector<std::string> Received(std::string_view prefix) {
    return Locked([&](State& s) {
      std::vector<std::string> out;
      for (const auto& l : s.received) {
        if (l.starts_with(prefix)) out.push_back(l);
      }
      return out;
    });
  }

  bool Receiving() {
    std::lock_guard lock(mu_);
    return state_.receiving;
  }

  // Transfer bytes while receiving an image: the bytes answered.
  std::string Binary(std::string& buffer) {
    // Consumes bytes from the front of buffer in place. A packet that has not fully arrived stays
    // in buffer for the next write, and stray bytes are dropped one at a time.
    std::lock_guard lock(mu_);
    State& s = state_;
    std::string out;
    while (!buffer.empty() && s.receiving) {
      const auto b = static_cast<std::uint8_t>(buffer[0]);
      // Two 0x18 bytes cancel the transfer. A single 0x18 not followed by another falls through
      // and is dropped as a stray byte.
      if (b == 0x18 && buffer.size() >= 2 && static_cast<std::uint8_t>(buffer[1]) == 0x18) {
        buffer.erase(0, 2);
        s.receiving = false;
        s.ota_state = "FAILED";
        s.binary_log.push_back("CANCELLED");
        out += "+ERR:CANCELLED\r\nERROR\r\n";
        break;
      }
      if (b == 0x04) {
        buffer.erase(0, 1);
        s.binary_log.push_back("EOT");
        s.receiving = false;
        // Trims the padding of the last packet. For example, with ota_size 2000, two packets bring
        // 2048 bytes and the first 2000 are hashed. With too few packets the size check fails and
        // the state becomes FAILED.
        std::string image = s.ota_image.substr(0, s.ota_size);
        const bool good = image.size() == s.ota_size && Sha(image) == s.ota_sha;
        s.ota_state = good ? "READY" : "FAILED";
        // The EOT is acknowledged first, then the final +OTA line follows, reporting the checksum
        // error as CHECKSUM.
        out += "\x06";
        out += fmt::format("+OTA:{},{},{},{},{},{},XMODEM1K_CRC\r\nOK\r\n", s.ota_state, image.size(), s.ota_size,
                           s.ota_version, good ? "-" : "CHECKSUM", s.ota_max);
        break;
      }
      if (b != 0x02) {
        buffer.erase(0, 1);
        continue;
      }
      // 1029 bytes is the start byte, the block number, its complement, 1024 data bytes and two
      // CRC bytes. A shorter buffer waits for more.
      if (buffer.size() < 1029) break;
      const std::string packet = buffer.substr(0, 1029);
      buffer.erase(0, 1029);
      // The expected number comes from the good packets counted so far, not from the packet. The
      // block byte is compared after a uint8_t cast, so packet 256 must carry block 0.
      const int number = s.packets + 1;
      const auto block = static_cast<std::uint8_t>(packet[1]);
      // The CRC is read big-endian from the last two bytes and computed over the 1024 data bytes
      // only.
      const bool intact = static_cast<std::uint8_t>(packet[2]) == 255 - block &&
                          Crc(packet.substr(3, 1024)) == ((static_cast<std::uint8_t>(packet[1027]) << 8) |
                                                          static_cast<std::uint8_t>(packet[1028]));
      // The packet is consumed and gets no answer. Clearing ignore_packet lets the host's resend,
      // which has the same number, be handled normally.
      if (number == s.ignore_packet) {
        s.ignore_packet = 0;
        s.binary_log.push_back(fmt::format("IGNORED {}", number));
        continue;
      }
      if (number == s.can_at) {
        s.binary_log.push_back("CAN");
        s.receiving = false;
        s.ota_state = "FAILED";
        out += "\x18\x18";
        break;
      }
      // A NAK leaves packets unchanged, so the resent packet is expected under the same number.
      // nak_first counts down even for intact packets.
      if (s.nak_first > 0 || !intact || block != static_cast<std::uint8_t>(number)) {
        if (s.nak_first > 0) --s.nak_first;
        s.binary_log.push_back(fmt::format("NAK {}", number));
        out += "\x15";
        continue;
      }
      s.packets = number;
      s.ota_image += packet.substr(3, 1024);
      s.binary_log.push_back(fmt::format("ACK {}", number));
      out += "\x06";
    }
    changed_.notify_all();
    return out;
  }

  // Bitwise CRC-16 with polynomial 0x1021, starting value 0, most significant bit first and no
  // final XOR.
  static std::uint16_t Crc(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char c : data) {
      crc ^= static_cast<std::uint16_t>(c << 8);
      for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
  }
  static std::string Sha(const std::string& data) {
    // Binary compares this hex text with the OTABEGIN argument as a plain string, so the host must
    // send the same hex form.
    return core::HexEncode(crypto::SHA256(core::AsBytes(data)));
  }

  // The bytes answered to one command line; nothing for a silent one.
  std::string Answer(const std::string& line) {
    std::lock_guard lock(mu_);
    // The line is recorded before the silent and error checks, so refused or unanswered commands
    // still appear in Received.
    state_.received.push_back(line);
    changed_.notify_all();
    // A line without "AT+" gives an empty op, which is answered with UNKNOWN_COMMAND unless "" was
    // made silent or given an error.
    std::string body = line.starts_with("AT+") ? line.substr(3) : std::string();
    const std::size_t eq = body.find('=');
    const std::string arg = eq == std::string::npos ? std::string() : body.substr(eq + 1);
    // Ends the op at the first '=' or '?', or takes the whole body when there is neither: "LIST?"
    // gives "LIST" and "TIME=1,2" gives "TIME".
    std::string op = body.substr(0, std::min(eq, body.find('?')));
    // A query has no argument and ends in '?'. "AT+X=?" has an argument, so it counts as a set.
    const bool query = eq == std::string::npos && body.ends_with('?');
    if (state_.silent.contains(op)) return {};
    // A scripted error is returned without touching state, even for commands that would otherwise
    // change it.
    if (auto e = state_.errors.find(op); e != state_.errors.end()) return fmt::format("+ERR:{}\r\nERROR\r\n", e->second);
    auto lines = answerLocked(op, arg, query);
    // The message of a Fail result becomes the error code on the +ERR line.
    if (!lines) return fmt::format("+ERR:{}\r\nERROR\r\n", lines.error().message());
    std::string out;
    for (const auto& l : *lines) out += l + "\r\n";
    out += "OK\r\n";
    // The "C" after the OK tells the host to start sending packets. Binary is active from the next
    // write on.
    if (op == "OTABEGIN") out += "C";
    return out;
  }

 private:
  // Runs with mu_ held by Answer. f.at, stoi, stoll and stoull throw on missing or non-numeric
  // fields. Any such exception leaves Answer, and lock_guard unlocks on the way out.
  Result<std::vector<std::string>> answerLocked(const std::string& op, const std::string& arg, bool query) {
    State& s = state_;
    const auto f = SplitFields(arg);
    if (op == "HELLO") {
      // Echoes the second HELLO field, which the link test sends as the nonce, and ignores the
      // first.
      return std::vector<std::string>{fmt::format(
          "+HELLO:2,deskvigil,{},{},{},{},{},{},{}", f.at(1), id, model, firmware, sessions, usage_capacity, s.mode)};
    }
    if (op == "PING") return std::vector<std::string>{fmt::format("+PONG:{},1000", arg)};
    if (op == "TIME") {
      // Answers with the first field plus skew_ms, a fixed 1000, and the second field echoed back.
      return std::vector<std::string>{fmt::format("+TIME:{},1000,{}", std::stoll(f.at(0)) + s.skew_ms, f.at(1))};
    }
    if (op == "TFTBRIGHT" || op == "LEDBRIGHT" || op == "TFTROTATE") {
      if (query) return std::vector<std::string>{fmt::format("+{}:{}", op, s.settings[op])};
      s.settings[op] = std::stoi(arg);
      return std::vector<std::string>{};
    }
    if (op == "SHOWINFO") return std::vector<std::string>{};
    if (op == "CLOCKTHEME") {
      // A missing theme feature is refused as UNSUPPORTED_FEATURE, while the other missing
      // features below answer UNKNOWN_COMMAND.
      if (!clock_theme) return Fail("UNSUPPORTED_FEATURE");
      if (query) return std::vector<std::string>{"+CLOCKTHEME:" + s.theme};
      s.theme = arg;
      return std::vector<std::string>{};
    }
    if (op == "CLOCKRGB") {
      if (!clock_rgb) return Fail("UNKNOWN_COMMAND");
      if (query) return std::vector<std::string>{"+CLOCKRGB:" + s.rgb};
      s.rgb = arg;
      // Setting a colour also switches the reported theme to CUSTOM.
      s.theme = "CUSTOM";
      return std::vector<std::string>{};
    }
    if (op == "BATTERY") {
      if (!battery) return Fail("UNKNOWN_COMMAND");
      if (query) return std::vector<std::string>{"+BATTERY:4,keyboard,mouse"};
      s.battery_line = arg;
      return std::vector<std::string>{};
    }
    if (op == "OTA") {
      if (!ota) return Fail("UNKNOWN_COMMAND");
      // The received count is capped at the announced size, because the last packet brings padding
      // beyond it.
      return std::vector<std::string>{fmt::format("+OTA:{},{},{},{},-,{},XMODEM1K_CRC", s.ota_state,
                                                  std::min<std::uint64_t>(s.ota_image.size(), s.ota_size), s.ota_size,
                                                  s.ota_version.empty() ? "-" : s.ota_version, s.ota_max)};
    }
    if (op == "OTABEGIN") {
      // A new transfer is refused with BUSY while RECEIVING or READY.
      if (s.ota_state != "IDLE" && s.ota_state != "FAILED") return Fail("BUSY");
      s.ota_version = f.at(0);
      s.ota_size = std::stoull(f.at(1));
      s.ota_sha = f.at(2);
      s.ota_image.clear();
      s.packets = 0;
      s.ota_state = "RECEIVING";
      s.receiving = true;
      s.binary_log.push_back("C");
      return std::vector<std::string>{};  // "C" follows the OK (see Answer)
    }
    if (op == "OTAABORT") {
      s.ota_state = "IDLE";
      s.receiving = false;
      return std::vector<std::string>{};
    }
    if (op == "OTACOMMIT") {
      if (s.ota_state != "READY") return Fail("NOT_READY");
      // Changes the public firmware, and possibly id, under the lock, so the next HELLO reports
      // the device as it comes back after the upgrade.
      firmware = s.comeback_version.empty() ? s.ota_version : s.comeback_version;
      if (!s.comeback_id.empty()) id = s.comeback_id;
      s.ota_state = "IDLE";
      return std::vector<std::string>{};
    }
    if (op == "LIST") {
      // The header carries the epoch, the entry count and the session capacity. Items follow in
      // key order, because entries is a std::map.
      std::vector<std::string> out{fmt::format("+LIST:{},{},{}", s.epoch, s.entries.size(), sessions)};
      for (const auto& [k, e] : s.entries) out.push_back(fmt::format("+ITEM:{},{}", k, e.first));
      return out;
    }
    if (op == "DELETE") {
      // A DELETE naming a different epoch is accepted but changes nothing.
      if (f.at(0) == s.epoch) s.entries.erase(f.at(1));
      return std::vector<std::string>{};
    }
    if (op == "SYNCBEGIN") {
      s.epoch = f.at(0);
      // emplace replaces any earlier staging with an empty map. Entries not sent again before
      // SYNCEND are dropped when the staged map replaces entries.
      s.staged.emplace();
      return std::vector<std::string>{};
    }
    if (op == "SYNCEND") {
      if (!s.staged) return Fail("NO_SYNC");
      s.entries = std::move(*s.staged);
      s.staged.reset();
      return std::vector<std::string>{};
    }
    if (op == "SESSION") {
      // Needs exactly 15 fields. The key is field 1 and the revision is field 2, and the whole
      // argument is stored as the entry.
      if (f.size() != 15) return Fail("INVALID_ARGUMENT");
      auto& target = s.staged ? *s.staged : s.entries;
      target[f[1]] = {std::stoull(f[2]), arg};
      return std::vector<std::string>{};
    }
    if (op == "USAGECLEAR") {
      s.usage.clear();
      return std::vector<std::string>{};
    }
    if (op == "USAGEBEGIN") {
      // USAGEBEGIN clears like USAGECLEAR. USAGEEND below is accepted without effect.
      s.usage.clear();
      return std::vector<std::string>{};
    }
    if (op == "USAGE") {
      s.usage.push_back(arg);
      return std::vector<std::string>{};
    }
    if (op == "USAGEEND") return std::vector<std::string>{};
    if (op == "EVENT") {
      s.events.push_back(arg);
      return std::vector<std::string>{};
    }
    return Fail("UNKNOWN_COMMAND");
  }

  std::mutex mu_;
  std::condition_variable changed_;
  State state_;
};

// One open of a FakeDevice. Reads wait for answers; an unplugged device hangs up.
class FakePort final : public platform::SerialPort {
 public:
  explicit FakePort(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  // Returned by every Close call.
  Result<void> close_result;  // what Close reports

  Result<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    // Wakes on close, on pending bytes or on unplugging, or returns 0 bytes when the wait ends.
    // plugged() takes the device's lock while mu_ is held. Write does the same, so the order is
    // always this port's lock before the device's.
    cv_.wait_for(lock, wait, [&] { return closed_ || !pending_.empty() || !plugged(); });
    if (closed_) return Fail(platform::kPortClosed);
    if (!plugged()) return Fail("read serial port: hung up");
    const std::size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.begin(), n, out.begin());
    pending_.erase(0, n);
    return n;
  }
  Result<void> Write(std::span<const std::uint8_t> data, Deadline) override {
    std::string lines;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(platform::kPortClosed);
      partial_.append(data.begin(), data.end());
      // While a transfer is running, each write goes straight to Binary. An incomplete packet
      // stays in partial_ for the next write.
      if (device_->Receiving()) {
        // The transfer: packets, EOT or CAN CAN, answered byte by byte.
        pending_ += device_->Binary(partial_);
        cv_.notify_all();
        return {};
      }
      // Moves the buffered text out, so Answer runs without this port's lock held.
      lines.swap(partial_);
    }
    std::string answers;
    std::size_t start = 0;
    // Each complete line is answered in turn, with a trailing CR removed. Text after the last LF
    // is kept for a later write.
    for (std::size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = lines.substr(start, nl - start);
      if (line.ends_with('\r')) line.pop_back();
      answers += device_->Answer(line);
    }
    std::lock_guard lock(mu_);
    // The unfinished tail goes back in front of anything another writer appended while the lock
    // was released.
    partial_ = lines.substr(start) + partial_;
    pending_ += answers;
    cv_.notify_all();
    return {};
  }
  Result<void> Discard() override {
    std::lock_guard lock(mu_);
    // Drops only the unread answers. A partly written command line in partial_ is kept.
    pending_.clear();
    return {};
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    // Never reopened: every later Read and Write fails with kPortClosed.
    closed_ = true;
    cv_.notify_all();
    return close_result;
  }
  // Wakes a waiting read after the device was unplugged.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  bool plugged() {
    return device_->Locked([](FakeDevice::State& s) { return s.plugged; });
  }

  std::shared_ptr<FakeDevice> device_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string partial_;
  bool closed_ = false;
};

}  // namespace dv::device::testing
