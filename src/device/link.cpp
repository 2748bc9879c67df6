/*
 * Carries out the AT link over one serial port and checks each answer the device may give.
 * DoCommand writes a single command line ended by CR LF, then takes lines from ReadLine until "OK"
 * or "ERROR" ends the exchange. Echoed, blank and "+LOG:" lines are skipped; "+" lines are
 * collected and returned. A failure that may leave bytes on the line sets unclean_, and the next
 * DoCommand discards pending input before it writes. The free parsers turn those collected lines
 * into values, and any field out of form or range rejects the whole answer.
 */
#include "device/link.h"

#include <algorithm>
#include <thread>

#include "core/random.h"
#include "core/text.h"

namespace dv::device {
namespace {

using namespace std::chrono_literals;

// Each read waits at most this long, so deadlines hold to about that.
constexpr auto kReadSlice = 100ms;
// The first HELLO field must equal this number as text ("2"); Handshake writes the same number as
// a literal in its command.
constexpr int kProtocolVersion = 2;
constexpr std::string_view kProduct = "deskvigil";

// 1 to 32 characters, each a letter, digit, '-', '.' or '_'. This is the form of the HELLO model
// and firmware fields and of the OTA error field.
bool MetadataWord(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The parsers call this before ParseUint, so a sign, a space or empty text is rejected whatever
// ParseUint itself would accept.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer within [low, high], digits only.
std::optional<std::int64_t> Bounded(std::string_view text, std::int64_t low, std::int64_t high) {
  // Only plain digits get this far.
  if (!AllDigits(text)) return std::nullopt;
  auto n = core::ParseUint(text);
  // The upper bound is compared while the value is still unsigned, so a value above the int64
  // range is rejected before the cast could turn it negative. Example: "17" with [1, 16] gives 17
  // > 16, so the result is nothing.
  if (!n || *n > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(*n) < low) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// "v" digits "." digits, shorter than 32 characters.
bool VersionWord(std::string_view text) {
  // find takes the first dot. For "v1.2" the dot is at 2, giving "1" and "2", and the text passes.
  // "v.2" fails because its major part is empty. "v1.2.3" fails because "2.3" holds a dot.
  if (text.size() >= 32 || !text.starts_with('v')) return false;
  const std::size_t dot = text.find('.');
  return dot != std::string_view::npos && AllDigits(text.substr(1, dot - 1)) && AllDigits(text.substr(dot + 1));
}

// Space through tilde only: no control byte or non-ASCII byte may reach the device in a command.
bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The one "+" line an answer must consist of, after its prefix.
std::optional<std::string_view> OnlyLine(const std::vector<std::string>& lines, std::string_view prefix) {
  // An answer with more than one "+" line is rejected as a whole, not trimmed.
  if (lines.size() != 1 || !lines[0].starts_with(prefix)) return std::nullopt;
  return std::string_view(lines[0]).substr(prefix.size());
}

// DeviceErrorCode reads the code back out of this message form.
Error DeviceRefusal(std::string code) { return Error(kDeviceError, "device error: " + code); }

}  // namespace

std::optional<std::string> DeviceErrorCode(const Error& error) {
  if (!error.Is(kDeviceError)) return std::nullopt;
  const std::string& message = error.message();
  // rfind uses the last occurrence of the prefix, so any text placed before it is skipped:
  // "upgrade: device error: BUSY" yields "BUSY".
  const std::size_t at = message.rfind("device error: ");
  return message.substr(at + std::string_view("device error: ").size());
}

std::string AtOp(std::string_view line) {
  // "AT+HELLO=2,ab" gives "HELLO". A line with neither '=' nor '?' keeps its whole rest, because
  // find returns npos and substr then takes everything.
  if (line.starts_with("AT+")) line.remove_prefix(3);
  return std::string(line.substr(0, line.find_first_of("=?")));
}

std::string RandomHex(std::size_t n) {
  // Each byte becomes two hex digits, so RandomHex(16) gives the 32-digit form that ValidHex(text,
  // 32) accepts.
  std::vector<std::uint8_t> bytes(n);
  core::SecureRandomBytes(bytes);
  return core::HexEncode(bytes);
}

bool ValidHex(std::string_view text, std::size_t n) {
  // Upper-case digits fail, so the device must send lower-case hexadecimal.
  return text.size() == n &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AtClient::AtClient(std::unique_ptr<platform::SerialPort> port, plainlog::Logger logger)
    : port_(std::move(port)), logger_(std::move(logger)) {}

// The destructor ignores the result of Close. A Close already made earlier from another thread
// keeps its own result.
AtClient::~AtClient() { (void)Close(); }

Result<void> AtClient::Close() { return port_->Close(); }

Result<void> AtClient::Discard() { return port_->Discard(); }

// The loop checks the deadline before every read. Each read waits at most kReadSlice or the time
// left, and ceil keeps a sub-millisecond remainder from becoming a zero wait. A read that returns
// no byte just loops, so an idle line ends only at the deadline with kResponseTimeout.
Result<std::string> AtClient::ReadLine(Clock::time_point deadline) {
  std::string line;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return Fail(kResponseTimeout);
    const auto wait = std::min<Clock::duration>(kReadSlice, deadline - now);
    std::uint8_t byte = 0;
    auto n = port_->Read({&byte, 1}, std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (!n) return Fail(n.error().Wrap("read AT response"));
    if (*n == 0) continue;
    // CR and LF are the only control bytes allowed. Any other byte outside space to tilde fails
    // the read without looking at the rest of the line.
    if (byte != '\r' && byte != '\n' && (byte < 0x20 || byte > 0x7e)) return Fail("non-ASCII AT response");
    line.push_back(static_cast<char>(byte));
    // The count includes the ending. 510 characters plus CR LF reach 512 and pass; one more byte
    // fails.
    if (line.size() > kMaxLine) return Fail("AT response line too long");
    if (byte == '\n') {
      // The LF is dropped first and then an optional CR, so both LF and CR LF endings give the
      // same line.
      line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
  }
}

Result<std::vector<std::string>> AtClient::DoCommand(std::string_view line, core::Duration timeout) {
  // The 2 is the CR LF appended below, so the bytes written never exceed kMaxLine.
  if (line.size() + 2 > kMaxLine || line.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("invalid AT command line");
  }
  if (!Printable(line)) return Fail("non-ASCII AT command");
  // A single deadline covers the write and every read that follows, so the whole exchange takes at
  // most `timeout`.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  // What a failed exchange may have left (a late answer, the rest of a bad
  // line) must not pass for this exchange's answer.
  if (unclean_) {
    if (auto r = port_->Discard(); !r) return Fail(r.error().Wrap("reset serial input"));
    unclean_ = false;
  }
  std::string text(line);
  text += "\r\n";
  if (auto r = port_->Write(core::AsBytes(text), deadline); !r) {
    // Part of the line may still reach the device and be answered later.
    unclean_ = true;
    // A port timeout is recognised only by this exact message text.
    if (r.error().message() == "i/o timeout") return Fail("AT write timeout");
    return Fail(r.error().Wrap("write AT command"));
  }

  std::vector<std::string> lines;
  while (true) {
    auto got = ReadLine(deadline);
    if (!got) {
      // Every read failure except a closed port marks the line unclean, and that includes the
      // response timeout.
      if (!got.error().Is(platform::kPortClosed)) unclean_ = true;
      return Fail(got.error());
    }
    const std::string& l = *got;
    // The device may echo the command, send blank lines, or interleave "+LOG:" lines, and none of
    // them belong to the answer.
    if (l.empty() || l == line || l.starts_with("+LOG:")) continue;
    // "OK" may come with no "+" lines, which gives an empty answer.
    if (l == "OK") return lines;
    if (l == "ERROR") {
      // substr(5) drops "+ERR:", so "+ERR:BUSY" before "ERROR" becomes "device error: BUSY". An
      // exchange that ends in ERROR finished cleanly, so it does not set unclean_.
      if (!lines.empty() && lines.back().starts_with("+ERR:")) return Fail(DeviceRefusal(lines.back().substr(5)));
      return Fail(DeviceRefusal("UNKNOWN"));
    }
    // Text that is neither a status word nor a "+" line means this exchange lost track of the
    // line.
    if (!l.starts_with('+')) {
      unclean_ = true;
      return Fail("unexpected AT response");
    }
    lines.push_back(l);
    // The check runs after the push, so the 21st "+" line fails the exchange.
    if (lines.size() > kMaxAnswerLines) {
      unclean_ = true;
      return Fail("too many AT response lines");
    }
  }
}

Result<std::vector<std::string>> AtClient::Command(std::string_view line, core::Duration timeout) {
  // The measured time covers the whole exchange, including any discard of leftover input.
  const auto start = Clock::now();
  auto result = DoCommand(line, timeout);
  if (logger_.Enabled(plainlog::kDebug)) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::vector<plainlog::Attr> attrs{{"op", AtOp(line)},
                                      {"duration_ms", static_cast<std::int64_t>(took)},
                                      {"lines", static_cast<std::int64_t>(result ? result->size() : 0)},
                                      {"result", result ? "ok" : "error"}};
    // Attributes borrow their text: the code must outlive the call below.
    std::optional<std::string> code;
    if (!result) {
      attrs.push_back({"error", result.error()});
      code = DeviceErrorCode(result.error());
      if (code) attrs.push_back({"at_code", *code});
    }
    logger_.Log(plainlog::kDebug, "AT command", std::span<const plainlog::Attr>(attrs));
  }
  return result;
}

Result<HelloInfo> AtClient::Handshake() {
  // The device must echo these 32 digits in its answer, and ParseHello compares them. A late
  // answer to an earlier HELLO therefore cannot be accepted for this one.
  const std::string nonce = RandomHex(16);
  auto lines = Command("AT+HELLO=2," + nonce, kCommandTimeout);
  if (!lines) return Fail(lines.error());
  return ParseHello(*lines, nonce);
}

Result<HelloInfo> AtClient::Probe() {
  if (auto hello = Handshake()) return hello;
  // Sleeping before the discard lets any late bytes of the failed attempt arrive, so the discard
  // clears them too.
  std::this_thread::sleep_for(200ms);
  if (auto r = port_->Discard(); !r) return Fail(r.error().Wrap("reset serial input after HELLO failure"));
  auto again = Handshake();
  // Only the second failure is reported; the first attempt's error is dropped.
  if (!again) return Fail(again.error().Wrap("handshake requires device protocol 2"));
  return again;
}

Result<std::unique_ptr<AtClient>> OpenPort(const std::string& name, plainlog::Logger logger, const PortOpener& opener) {
  auto port = opener(name);
  if (!port) return Fail(port.error().Wrap("open serial port"));
  return std::make_unique<AtClient>(std::move(*port), std::move(logger));
}

// Nine fields after "+HELLO:", in order: protocol, product, nonce, device id (32 hex digits),
// model, firmware, sessions 1-16, usage entries 0-64, and mode NORMAL or FACTORY.
Result<HelloInfo> ParseHello(const std::vector<std::string>& lines, std::string_view nonce) {
  const auto rest = OnlyLine(lines, "+HELLO:");
  if (!rest) return Fail("missing HELLO response");
  const auto f = core::Split(*rest, ',');
  if (f.size() != 9 || f[0] != std::to_string(kProtocolVersion) || f[1] != kProduct || f[2] != nonce ||
      !ValidHex(f[3], 32)) {
    return Fail("invalid HELLO identity");
  }
  if (!MetadataWord(f[4]) || !MetadataWord(f[5])) return Fail("invalid HELLO metadata");
  const auto sessions = Bounded(f[6], 1, 16);
  if (!sessions) return Fail("invalid session capacity");
  const auto usage = Bounded(f[7], 0, 64);
  if (!usage) return Fail("invalid usage capacity");
  if (f[8] != "NORMAL" && f[8] != "FACTORY") return Fail("invalid device mode");
  return HelloInfo{std::string(f[3]),
                   std::string(f[4]),
                   std::string(f[5]),
                   std::string(f[8]),
                   static_cast<int>(*sessions),
                   static_cast<int>(*usage)};
}

Result<DeviceList> ParseList(const std::vector<std::string>& lines) {
  // The first line reads "+LIST:epoch,count,capacity", and exactly `count` "+ITEM:key,revision"
  // lines follow it.
  if (lines.empty() || !lines[0].starts_with("+LIST:")) return Fail("missing LIST response");
  const auto f = core::Split(std::string_view(lines[0]).substr(6), ',');
  if (f.size() != 3) return Fail("invalid LIST fields");
  const auto count = Bounded(f[1], 0, kMaxAnswerLines);
  if (!count || lines.size() != static_cast<std::size_t>(*count) + 1) return Fail("invalid LIST count");
  const auto capacity = Bounded(f[2], 1, 16);
  // Capacity is 1-16 and must be at least count. The epoch is "-" or 32 hex digits, and "-" is
  // allowed only with zero items. "+LIST:-,0,8" on its own passes.
  if (!capacity || *capacity < *count || !(f[0] == "-" || ValidHex(f[0], 32)) || (f[0] == "-" && *count != 0)) {
    return Fail("invalid LIST capacity");
  }
  DeviceList out{std::string(f[0]), {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].starts_with("+ITEM:")) return Fail("invalid ITEM response");
    const auto item = core::Split(std::string_view(lines[i]).substr(6), ',');
    if (item.size() != 2) return Fail("invalid ITEM fields");
    const std::string_view key = item[0];
    // A key is 1 to 8 lower-case letters or digits.
    if (key.empty() || key.size() > 8 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
      return Fail("invalid ITEM key");
    }
    // The revision must be all digits and non-zero.
    auto revision = AllDigits(item[1]) ? core::ParseUint(item[1]) : Result<std::uint64_t>(Fail("not digits"));
    if (!revision || *revision == 0) return Fail("invalid ITEM revision");
    // emplace returns false for a key already present, so the same key twice rejects the list.
    if (!out.Revisions.emplace(std::string(key), *revision).second) return Fail("duplicate ITEM key");
  }
  return out;
}

Result<OTAStatus> ParseOTA(const std::vector<std::string>& lines) {
  const auto rest = OnlyLine(lines, "+OTA:");
  if (!rest) return Fail("missing OTA response");
  const auto f = core::Split(*rest, ',');
  // Seven fields: state, received, size, target version, error, maximum size and transport. Only
  // the XMODEM1K_CRC transport is accepted.
  if (f.size() != 7 || f[6] != "XMODEM1K_CRC") return Fail("unsupported OTA response");
  constexpr std::string_view kStates[] = {"IDLE", "READY", "RECEIVING", "VERIFYING", "FAILED"};
  if (std::find(std::begin(kStates), std::end(kStates), f[0]) == std::end(kStates)) return Fail("invalid OTA state");
  // The same 4 MiB as kMaxFirmwareImage (4 * 1024 * 1024), and the 288 below matches
  // kMinFirmwareImage.
  constexpr std::int64_t kMaxImage = 4194304;
  const auto received = Bounded(f[1], 0, kMaxImage);
  const auto size = Bounded(f[2], 0, kMaxImage);
  const auto max = Bounded(f[5], 288, kMaxImage);
  const bool target_ok = f[3] == "-" || VersionWord(f[3]);
  const bool error_ok = f[4] == "-" || MetadataWord(f[4]);
  // The fields must satisfy received <= size <= max. "READY,0,0,-,-,1048576,XMODEM1K_CRC" passes
  // because 0 <= 0 <= 1048576.
  if (!received || !size || !max || *received > *size || *size > *max || !target_ok || !error_ok) {
    return Fail("invalid OTA metadata");
  }
  // "-" in the target or error field becomes an empty string, which the record then omits.
  return OTAStatus{std::string(f[0]),
                   static_cast<std::uint64_t>(*received),
                   static_cast<std::uint64_t>(*size),
                   f[3] == "-" ? std::string() : std::string(f[3]),
                   f[4] == "-" ? std::string() : std::string(f[4]),
                   static_cast<std::uint64_t>(*max)};
}

Result<void> CheckPong(const std::vector<std::string>& lines, std::string_view nonce) {
  // The nonce and its comma are part of the prefix, so a PONG for another nonce fails. Whatever
  // follows must parse as an unsigned number, whose value is dropped.
  const auto rest = OnlyLine(lines, "+PONG:" + std::string(nonce) + ",");
  if (!rest) return Fail("invalid PONG response");
  DV_TRY(core::ParseUint(*rest));
  return {};
}

Result<std::int64_t> CheckTime(const std::vector<std::string>& lines, int offset_minutes) {
  const auto rest = OnlyLine(lines, "+TIME:");
  if (!rest) return Fail("invalid TIME response");
  const auto f = core::Split(*rest, ',');
  if (f.size() != 3) return Fail("invalid TIME fields");
  // Fields: device time in milliseconds (signed), an unsigned field that is only checked, and the
  // offset in minutes.
  auto device_ms = core::ParseInt(f[0]);
  if (!device_ms) return Fail(device_ms.error());
  DV_TRY(core::ParseUint(f[1]));
  auto offset = core::ParseInt(f[2]);
  // The device's offset must equal the one the caller expects exactly.
  if (!offset || *offset != offset_minutes) return Fail("invalid TIME offset");
  return *device_ms;
}

Result<int> CheckSetting(const std::vector<std::string>& lines, std::string_view setting) {
  const auto rest = OnlyLine(lines, "+" + std::string(setting) + ":");
  if (!rest) return Fail("invalid setting response");
  auto value = core::ParseInt(*rest);
  if (!value) return Fail(value.error());
  // TFTROTATE accepts right angles only. Every other setting name gets 0-100, so "+TFTBRIGHT:50"
  // gives 50.
  const bool in_range = setting == "TFTROTATE" ? (*value == 0 || *value == 90 || *value == 180 || *value == 270)
                                               : (*value >= 0 && *value <= 100);
  if (!in_range) return Fail("invalid setting response value");
  return static_cast<int>(*value);
}

Result<std::string> CheckClockTheme(const std::vector<std::string>& lines) {
  const auto rest = OnlyLine(lines, "+CLOCKTHEME:");
  if (!rest) return Fail("invalid clock theme response");
  // The match is exact and case-sensitive against the five known theme names.
  if (std::find(kClockThemes.begin(), kClockThemes.end(), *rest) == kClockThemes.end()) {
    return Fail("invalid clock theme response value");
  }
  return std::string(*rest);
}

Result<std::array<int, 3>> CheckClockRGB(const std::vector<std::string>& lines) {
  const auto rest = OnlyLine(lines, "+CLOCKRGB:");
  if (!rest) return Fail("invalid clock RGB response");
  const auto f = core::Split(*rest, ',');
  if (f.size() != 3) return Fail("invalid clock RGB response fields");
  std::array<int, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Digits only, and each value at most 255: "255,128,0" gives {255, 128, 0}.
    if (!AllDigits(f[i])) return Fail("invalid clock RGB response value");
    auto value = core::ParseUint(f[i]);
    if (!value) return Fail(value.error().Wrap("invalid clock RGB response value"));
    if (*value > 255) return Failf("invalid clock RGB response value: value {} out of range", f[i]);
    rgb[i] = static_cast<int>(*value);
  }
  return rgb;
}

Result<void> CheckBatteryCapability(const std::vector<std::string>& lines) {
  // Only the first line's "+BATTERY:4," prefix is checked; its remaining fields and any further
  // lines are not examined.
  if (lines.empty() || !lines[0].starts_with("+BATTERY:4,")) return Fail("invalid battery capability response");
  return {};
}

}  // namespace dv::device
