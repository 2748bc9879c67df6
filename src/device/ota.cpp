// The link's side of a firmware transfer: XMODEM-1K with CRC-16, one packet
// at a time, each waiting for its acknowledgement, and the device's result
// lines afterwards.
#include <algorithm>

#include "device/firmware.h"
#include "device/link.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each single-byte read waits at most this long, so the read loops check the stop token and their
// deadline at least every 100 ms.
constexpr auto kByteWait = 100ms;
constexpr auto kBinaryWriteLimit = 10s;  // a 1029-byte packet takes 90 ms at 115200 baud
constexpr auto kPacketWait = 5s;
constexpr auto kReceiverWait = 30s;
// Each packet, the final EOT included, is written at most this many times; a NAK or a missed
// acknowledgement uses up one attempt.
constexpr int kPacketAttempts = 10;

Error BinaryWriteError(const Error& inner) { return Error(kBinaryWrite, "write OTA data: " + inner.message()); }

}  // namespace

Result<void> AtClient::WriteBinary(std::span<const std::uint8_t> bytes) {
  // The port writes until every byte is out (a pseudo-terminal takes them in
  // parts), or fails.
  if (auto r = port_->Write(bytes, Clock::now() + kBinaryWriteLimit); !r) {
    // The failed write may have left part of a packet on the line, so the client is marked before
    // the failure is returned.
    unclean_ = true;
    return Fail(BinaryWriteError(r.error()));
  }
  return {};
}

// The deadline is fixed on entry, so ignored bytes do not extend it. With wait_for_c only the
// CRC-mode byte is accepted; otherwise only ACK or NAK. Any other byte is skipped, and CAN fails
// at once.
Result<std::uint8_t> AtClient::Control(std::stop_token stop, core::Duration timeout, bool wait_for_c) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    if (stop.stop_requested()) return Fail(kTransferCancelled);
    const auto now = Clock::now();
    if (now >= deadline) return Fail(kControlTimeout);
    std::uint8_t byte = 0;
    const auto wait = std::min<Clock::duration>(kByteWait, deadline - now);
    // Rounding up keeps a sub-millisecond remainder from becoming a zero-length wait.
    auto n = port_->Read({&byte, 1}, std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (!n) return Fail(n.error().Wrap("read OTA control"));
    if (*n == 0) continue;
    if (byte == xmodem::kCAN) return Fail("device cancelled OTA transfer");
    if (wait_for_c ? byte == xmodem::kCRCMode : (byte == xmodem::kACK || byte == xmodem::kNAK)) return byte;
  }
}

Result<void> AtClient::SendPacket(std::stop_token stop, std::span<const std::uint8_t> packet) {
  for (int attempt = 0; attempt < kPacketAttempts; ++attempt) {
    if (stop.stop_requested()) return Fail(kTransferCancelled);
    DV_TRY(WriteBinary(packet));
    auto answer = Control(stop, kPacketWait, false);
    // A stop that arrives together with the answer is reported as cancellation, even if the answer
    // was an ACK.
    if (stop.stop_requested()) return Fail(kTransferCancelled);
    if (answer && *answer == xmodem::kACK) return {};
    // Only a timeout is retried; read errors, CAN and cancellation end the transfer.
    if (!answer && !answer.error().Is(kControlTimeout)) return Fail(answer.error());
    // NAK, or no answer in time: send the packet again.
  }
  return Fail("OTA retransmission limit reached");
}

Result<void> AtClient::UploadXMODEM(std::stop_token stop,
                                    std::string_view image,
                                    const std::function<void(std::uint64_t)>& progress) {
  // Nothing is sent until the receiver asks for CRC mode, which it must do within 30 s.
  if (auto ready = Control(stop, kReceiverWait, true); !ready) return Fail(ready.error());
  const auto bytes = core::AsBytes(image);
  std::uint8_t block = 1;  // wraps from 255 to 0
  // After each acknowledged packet, progress receives the total bytes sent so far. The last slice
  // holds whatever remains, which may be shorter than a block.
  for (std::size_t at = 0; at < bytes.size(); at += xmodem::kBlock) {
    const auto slice = bytes.subspan(at, std::min(xmodem::kBlock, bytes.size() - at));
    const auto packet = xmodem::Packet(block, slice);
    DV_TRY(SendPacket(stop, packet));
    if (progress) progress(at + slice.size());
    ++block;
  }
  const std::uint8_t eot = xmodem::kEOT;
  // EOT goes through the same retry path, so the transfer succeeds only once the device
  // acknowledges it.
  return SendPacket(stop, {&eot, 1});
}

Result<std::vector<std::string>> AtClient::OTATerminal(core::Duration timeout) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Fail(kResultTimeout);
    std::uint8_t byte = 0;
    const auto wait = std::min<Clock::duration>(kByteWait, deadline - now);
    auto n = port_->Read({&byte, 1}, std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (!n) return Fail(n.error().Wrap("read OTA result"));
    if (*n == 0) continue;
    if (byte != '\n') {
      // Only printable text is kept: CR and the transfer's own bytes go.
      if (byte < 0x20 || byte > 0x7e) continue;
      line.push_back(static_cast<char>(byte));
      if (line.size() > kMaxLine) return Fail("OTA result line too long");
      continue;
    }
    std::string done = std::move(line);
    line.clear();
    // On ERROR, the first collected "+ERR:" line with text after the prefix names the failure,
    // e.g. "+ERR:busy" gives "device error: busy"; without one, a generic failure is returned.
    if (done == "OK") return lines;
    if (done == "ERROR") {
      for (const auto& l : lines) {
        if (l.size() > 5 && l.starts_with("+ERR:")) return Fail(Error(kDeviceError, "device error: " + l.substr(5)));
      }
      return Fail("OTA failed");
    }
    // Only '+' lines other than "+LOG:" are kept as results; every other line is dropped.
    if (done.starts_with('+') && !done.starts_with("+LOG:")) {
      lines.push_back(std::move(done));
      if (lines.size() > kMaxAnswerLines) return Fail("too many OTA result lines");
    }
  }
}

}  // namespace dv::device
