/*
 * Tests AtClient over an in-memory port that releases one scripted answer per write. The tests
 * cover command-line checks, how answers are read, device error codes, and clearing the line after
 * a failed exchange. They also call the parsers for HELLO, LIST, OTA and smaller answers directly.
 * Pseudo-terminal tests then drive the real serial layer through a handshake retry, a close from
 * another thread and a hang-up. A last test shows that only terminals are opened.
 */
#include "device/link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace dv::device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// A port whose device answers from a script: each write of a command line
// releases the bytes scripted for it. Records what was written.
class ScriptedPort final : public platform::SerialPort {
 public:
  // Bytes waiting before any command (noise, a late answer).
  std::string pending;
  // Answers in order, one per command written.
  std::deque<std::string> answers;
  // Every byte written, in order. A failing write adds nothing.
  std::string written;
  // Counts Discard calls, which is how the tests see the line being cleared.
  int discards = 0;
  // Makes each Write fail with "i/o timeout" without recording anything or releasing an answer.
  bool write_fails = false;
  bool closed = false;

  // With nothing pending, sleeps at most 5 ms and returns 0 bytes, so the client keeps polling
  // until its own deadline.
  Result<std::size_t> Read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) override {
    if (closed) return Fail(platform::kPortClosed);
    if (pending.empty()) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
      return 0;
    }
    const std::size_t n = std::min(out.size(), pending.size());
    std::copy_n(pending.begin(), n, out.begin());
    pending.erase(0, n);
    return n;
  }
  Result<void> Write(std::span<const std::uint8_t> data, Deadline) override {
    if (closed) return Fail(platform::kPortClosed);
    if (write_fails) return Fail("i/o timeout");
    written.append(data.begin(), data.end());
    // Each Write call, whatever it carries, releases the next scripted answer after any bytes
    // still pending.
    if (!answers.empty()) {
      pending += answers.front();
      answers.pop_front();
    }
    return {};
  }
  Result<void> Discard() override {
    ++discards;
    pending.clear();
    return {};
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
};

// port points into the ScriptedPort that client owns, so it stays valid only as long as client.
struct Link {
  ScriptedPort* port;
  std::unique_ptr<AtClient> client;
};

Link Scripted(std::deque<std::string> answers, std::string pending = "") {
  auto port = std::make_unique<ScriptedPort>();
  port->answers = std::move(answers);
  port->pending = std::move(pending);
  auto* raw = port.get();
  return {raw, std::make_unique<AtClient>(std::move(port), plainlog::Logger::Discard())};
}

// Gives "(ok)" for success, so a comparison with an expected message fails visibly.
std::string Error(const Result<Lines>& r) { return r ? "(ok)" : r.error().message(); }

TEST(AtClient, CommandLinesAreCheckedBeforeAnythingIsWritten) {
  const struct {
    std::string line;
    std::string error;  // empty: sent
  } cases[] = {
      {"AT+" + std::string(507, 'A'), ""},  // 510 bytes
      {"AT+" + std::string(508, 'A'), "invalid AT command line"},
      {"AT+X=\r", "invalid AT command line"},
      {"AT+X=\n", "invalid AT command line"},
      {"AT+X=\t", "non-ASCII AT command"},
      {"AT+X=\x7f", "non-ASCII AT command"},
      {"AT+X=\xc3\xa9", "non-ASCII AT command"},
  };
  for (const auto& c : cases) {
    auto link = Scripted({"OK\r\n"});
    auto r = link.client->DoCommand(c.line, 1s);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << Error(r);
      EXPECT_EQ(link.port->written, c.line + "\r\n");
    } else {
      EXPECT_EQ(Error(r), c.error) << c.line.size();
      // Each check runs before the write, so a rejected line leaves the port untouched.
      EXPECT_EQ(link.port->written, "") << "nothing written";
    }
  }
}

TEST(AtClient, AnswersAreReadAsTheProtocolSays) {
  // The longest answer line accepted; one more character is too long.
  const std::string long_line = "+" + std::string(509, 'x');  // 512 bytes with CR LF
  const struct {
    std::string answer;
    Lines lines;
    std::string error;
  } cases[] = {
      {"OK\r\n", {}, ""},
      {"AT+X?\r\nOK\r\n", {}, ""},  // an echo
      {"+LOG:boot\r\n+A:1\r\n+LOG:x\r\n\r\n+B:2\nOK\r\n+LOG:after\r\n", {"+A:1", "+B:2"}, ""},
      {long_line + "\r\nOK\r\n", {long_line}, ""},
      {long_line + "x\r\nOK\r\n", {}, "AT response line too long"},
      {"+ERR:BUSY\r\nERROR\r\n", {}, "device error: BUSY"},
      {"+ERR:BUSY\r\n+X\r\nERROR\r\n", {}, "device error: UNKNOWN"},
      {"ERROR\r\n", {}, "device error: UNKNOWN"},
      {"HELLO\r\nOK\r\n", {}, "unexpected AT response"},
      {"+A\x01\r\nOK\r\n", {}, "non-ASCII AT response"},
      {"+A", {}, "AT response timeout"},
  };
  for (const auto& c : cases) {
    auto link = Scripted({c.answer});
    auto r = link.client->DoCommand("AT+X?", 300ms);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.answer << ": " << Error(r);
      EXPECT_EQ(*r, c.lines) << c.answer;
    } else {
      EXPECT_EQ(Error(r), c.error) << c.answer;
    }
  }

  // Twenty "+" lines are an answer; twenty-one are not. "+LOG:" lines do not count.
  std::string twenty, logs;
  // Each round adds one counted line and one log line.
  for (int i = 0; i < 20; ++i) twenty += "+L" + std::to_string(i) + "\r\n+LOG:x\r\n";
  // Two scripted answers, one for each of the two LIST commands below.
  auto link = Scripted({twenty + "OK\r\n", twenty + "+L20\r\nOK\r\n"});
  auto ok = link.client->DoCommand("AT+LIST?");
  ASSERT_TRUE(ok) << Error(ok);
  EXPECT_EQ(ok->size(), 20u);
  EXPECT_EQ(Error(link.client->DoCommand("AT+LIST?")), "too many AT response lines");
}

TEST(AtClient, DeviceRefusalsCarryTheirCode) {
  // The second answer is a line without "+", which fails as a transport error of another kind, so
  // it has no device code.
  auto link = Scripted({"+ERR:UNSUPPORTED_FEATURE\r\nERROR\r\n", "garbage\r\n"});
  auto refused = link.client->Command("AT+BATTERY?");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kDeviceError));
  EXPECT_EQ(DeviceErrorCode(refused.error()), "UNSUPPORTED_FEATURE");
  // The code is still found after the error is wrapped.
  EXPECT_EQ(DeviceErrorCode(refused.error().Wrap("battery")), "UNSUPPORTED_FEATURE");
  auto transport = link.client->Command("AT+PING=00000000");
  ASSERT_FALSE(transport);
  EXPECT_FALSE(DeviceErrorCode(transport.error()));
}

// A late answer to a command that timed out is not taken for the next
// command's answer: the line is cleared after a failed exchange.
TEST(AtClient, ALateAnswerDoesNotEndTheNextExchange) {
  // The empty first answer makes the first ping time out.
  auto link = Scripted({"", "+PONG:0000abcd,7\r\nOK\r\n"});
  EXPECT_EQ(Error(link.client->DoCommand("AT+PING=000000aa", 100ms)), "AT response timeout");
  // These bytes are set only after the failed call returned, so they can be gone only if the
  // clearing runs as the next exchange starts.
  link.port->pending = "+PONG:000000aa,1\r\nOK\r\n";  // the first answer, late
  auto second = link.client->DoCommand("AT+PING=0000abcd", 1s);
  ASSERT_TRUE(second) << Error(second);
  EXPECT_EQ(*second, Lines{"+PONG:0000abcd,7"});
  // One discard over both calls, for the exchange after the timeout.
  EXPECT_EQ(link.port->discards, 1);

  // A write that failed half-way may still be answered: the next exchange starts clean too.
  link.port->write_fails = true;
  EXPECT_EQ(Error(link.client->DoCommand("AT+PING=000000bb", 1s)), "AT write timeout");
  link.port->write_fails = false;
  // The failed write released nothing, so a fresh answer is scripted for the next ping.
  link.port->answers = {"+PONG:000000cc,1\r\nOK\r\n"};
  EXPECT_TRUE(link.client->DoCommand("AT+PING=000000cc", 1s));
  // The exchange after the failed write cleared the line too.
  EXPECT_EQ(link.port->discards, 2);
}

// Builds a HELLO answer: version 2, product, nonce, then identity, model, firmware, session
// capacity, usage capacity and mode. The default identity is 32 'a' characters.
std::string Hello(std::string_view nonce, std::string fields = "") {
  if (fields.empty()) fields = std::string(32, 'a') + ",DV-1,v1.2,4,2,NORMAL";
  return "+HELLO:2,deskvigil," + std::string(nonce) + "," + fields;
}

TEST(Parsers, Hello) {
  const std::string nonce(32, '0');
  const std::string id(32, 'a');
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {Hello(nonce), ""},
      {Hello(nonce, id + ",DV-1,v1.2,4,0,FACTORY"), ""},
      {Hello(nonce, std::string(32, 'A') + ",DV-1,v1.2,4,2,NORMAL"), "invalid HELLO identity"},
      {Hello(std::string(32, '1')), "invalid HELLO identity"},
      {"+HELLO:2,other," + nonce + "," + id + ",DV-1,v1.2,4,2,NORMAL", "invalid HELLO identity"},
      {"+HELLO:3,deskvigil," + nonce + "," + id + ",DV-1,v1.2,4,2,NORMAL", "invalid HELLO identity"},
      {Hello(nonce, id + ",DV-1,v1.2,4,NORMAL"), "invalid HELLO identity"},
      {Hello(nonce, id + ",DV-1,v1.2,4,2,NORMAL,x"), "invalid HELLO identity"},
      {Hello(nonce, id + ",DV-1,v1.2,0,2,NORMAL"), "invalid session capacity"},
      {Hello(nonce, id + ",DV-1,v1.2,17,2,NORMAL"), "invalid session capacity"},
      {Hello(nonce, id + ",DV-1,v1.2,4,65,NORMAL"), "invalid usage capacity"},
      {Hello(nonce, id + ",DV-1,v1.2,4,2,normal"), "invalid device mode"},
      {Hello(nonce, id + "," + std::string(33, 'm') + ",v1.2,4,2,NORMAL"), "invalid HELLO metadata"},
      {Hello(nonce, id + ",DV 1,v1.2,4,2,NORMAL"), "invalid HELLO metadata"},
  };
  for (const auto& c : cases) {
    auto r = ParseHello({c.line}, nonce);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.line;
  }
  auto ok = ParseHello({Hello(nonce)}, nonce);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->DeviceID, id);
  EXPECT_EQ(ok->Model, "DV-1");
  EXPECT_EQ(ok->Firmware, "v1.2");
  EXPECT_EQ(ok->MaxSessions, 4);
  EXPECT_EQ(ok->MaxUsageEntries, 2);
  EXPECT_EQ(ParseHello({}, nonce).error().message(), "missing HELLO response");
  // Exactly one line is expected, so two HELLO lines count as missing.
  EXPECT_EQ(ParseHello({Hello(nonce), Hello(nonce)}, nonce).error().message(), "missing HELLO response");
}

TEST(Parsers, List) {
  const std::string epoch(32, 'e');
  const struct {
    Lines lines;
    std::string error;
  } cases[] = {
      {{"+LIST:-,0,4"}, ""},
      {{"+LIST:" + epoch + ",2,4", "+ITEM:s1,3", "+ITEM:s2,18446744073709551615"}, ""},
      {{"+LIST:-,1,4", "+ITEM:s1,3"}, "invalid LIST capacity"},
      {{"+LIST:" + epoch + ",2,4", "+ITEM:s1,3"}, "invalid LIST count"},
      {{"+LIST:" + epoch + ",0,17"}, "invalid LIST capacity"},
      {{"+LIST:" + epoch + ",2,1", "+ITEM:s1,3", "+ITEM:s2,3"}, "invalid LIST capacity"},
      {{"+LIST:" + epoch + ",1"}, "invalid LIST fields"},
      {{"+LIST:" + epoch + ",1,4", "+ITEM:S1,3"}, "invalid ITEM key"},
      {{"+LIST:" + epoch + ",1,4", "+ITEM:s123456789,3"}, "invalid ITEM key"},
      {{"+LIST:" + epoch + ",1,4", "+ITEM:s1,0"}, "invalid ITEM revision"},
      {{"+LIST:" + epoch + ",1,4", "+ITEM:s1,18446744073709551616"}, "invalid ITEM revision"},
      {{"+LIST:" + epoch + ",1,4", "+ITEM:s1"}, "invalid ITEM fields"},
      {{"+LIST:" + epoch + ",1,4", "+OTHER:s1,1"}, "invalid ITEM response"},
      {{"+LIST:" + epoch + ",2,4", "+ITEM:s1,1", "+ITEM:s1,2"}, "duplicate ITEM key"},
      {{}, "missing LIST response"},
  };
  for (const auto& c : cases) {
    auto r = ParseList(c.lines);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << (c.lines.empty() ? "" : c.lines[0]);
  }
  auto empty = ParseList({"+LIST:-,0,4"});
  EXPECT_EQ(empty->Epoch, "-");
  EXPECT_TRUE(empty->Revisions.empty());
  auto two = ParseList({"+LIST:" + epoch + ",2,4", "+ITEM:s1,3", "+ITEM:s2,5"});
  // Revisions maps each key to its revision.
  EXPECT_EQ(two->Revisions, (std::map<std::string, std::uint64_t>{{"s1", 3}, {"s2", 5}}));
}

TEST(Parsers, OTA) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"+OTA:IDLE,0,0,-,-,1048576,XMODEM1K_CRC", ""},
      {"+OTA:RECEIVING,10,20,v1.3,-,4194304,XMODEM1K_CRC", ""},
      {"+OTA:FAILED,0,0,-,CRC_MISMATCH,288,XMODEM1K_CRC", ""},
      {"+OTA:RECEIVING,21,20,v1.3,-,4194304,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:RECEIVING,0,300,v1.3,-,299,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:IDLE,0,0,-,-,287,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:IDLE,0,0,-,-,4194305,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:IDLE,0,0,1.3,-,288,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:IDLE,0,0,-,bad word,288,XMODEM1K_CRC", "invalid OTA metadata"},
      {"+OTA:IDLE,0,0,-,-,288,YMODEM", "unsupported OTA response"},
      {"+OTA:BUSY,0,0,-,-,288,XMODEM1K_CRC", "invalid OTA state"},
  };
  for (const auto& c : cases) {
    auto r = ParseOTA({c.line});
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.line;
  }
  auto idle = ParseOTA({"+OTA:IDLE,0,0,-,-,1048576,XMODEM1K_CRC"});
  EXPECT_EQ(idle->TargetVersion, "");
  EXPECT_EQ(idle->Error, "");
  // An empty version and error are left out of the JSON.
  EXPECT_EQ(core::ToJSONText(*idle), R"({"state":"IDLE","received":0,"size":0,"max_image_size":1048576})");
}

TEST(Parsers, SmallAnswers) {
  EXPECT_TRUE(CheckPong({"+PONG:0000abcd,42"}, "0000abcd"));
  // The echoed nonce must match the one sent, and the second field must be a number.
  EXPECT_EQ(CheckPong({"+PONG:0000abce,42"}, "0000abcd").error().message(), "invalid PONG response");
  EXPECT_EQ(CheckPong({"+PONG:0000abcd,x"}, "0000abcd").error().message(), "invalid number \"x\"");

  // Returns the first field. The third must equal the value passed in, so 61 against 60 is
  // refused.
  EXPECT_EQ(CheckTime({"+TIME:-5,3,60"}, 60).value(), -5);
  EXPECT_EQ(CheckTime({"+TIME:1,3,61"}, 60).error().message(), "invalid TIME offset");
  EXPECT_EQ(CheckTime({"+TIME:1,3"}, 60).error().message(), "invalid TIME fields");
  EXPECT_EQ(CheckTime({}, 60).error().message(), "invalid TIME response");

  // 270 is a valid rotation and 45 is not. Brightness above 100 is refused, and the answer must
  // name the setting asked for.
  EXPECT_EQ(CheckSetting({"+TFTROTATE:270"}, "TFTROTATE").value(), 270);
  EXPECT_EQ(CheckSetting({"+TFTROTATE:45"}, "TFTROTATE").error().message(), "invalid setting response value");
  EXPECT_EQ(CheckSetting({"+LEDBRIGHT:101"}, "LEDBRIGHT").error().message(), "invalid setting response value");
  EXPECT_EQ(CheckSetting({"+TFTBRIGHT:5"}, "LEDBRIGHT").error().message(), "invalid setting response");

  EXPECT_EQ(CheckClockTheme({"+CLOCKTHEME:AMBER"}).value(), "AMBER");
  EXPECT_EQ(CheckClockTheme({"+CLOCKTHEME:amber"}).error().message(), "invalid clock theme response value");

  // Exactly three fields, each from 0 to 255.
  EXPECT_EQ(CheckClockRGB({"+CLOCKRGB:1,2,255"}).value(), (std::array<int, 3>{1, 2, 255}));
  EXPECT_EQ(CheckClockRGB({"+CLOCKRGB:1,2"}).error().message(), "invalid clock RGB response fields");
  EXPECT_EQ(CheckClockRGB({"+CLOCKRGB:1,,2"}).error().message(), "invalid clock RGB response value");
  EXPECT_EQ(CheckClockRGB({"+CLOCKRGB:1,-2,3"}).error().message(), "invalid clock RGB response value");
  EXPECT_EQ(CheckClockRGB({"+CLOCKRGB:1,256,3"}).error().message(),
            "invalid clock RGB response value: value 256 out of range");

  // Only the first field, which must be 4, is checked.
  EXPECT_TRUE(CheckBatteryCapability({"+BATTERY:4,anything"}));
  EXPECT_EQ(CheckBatteryCapability({"+BATTERY:3,x"}).error().message(), "invalid battery capability response");
}

TEST(Names, AtOpAndHex) {
  EXPECT_EQ(AtOp("AT+LIST?"), "LIST");
  EXPECT_EQ(AtOp("AT+TIME=1,2"), "TIME");
  EXPECT_EQ(AtOp("AT+OTAABORT"), "OTAABORT");
  // 16 random bytes give 32 hex characters. ValidHex refuses upper case.
  const std::string nonce = RandomHex(16);
  EXPECT_TRUE(ValidHex(nonce, 32)) << nonce;
  EXPECT_FALSE(ValidHex("ABCD", 4));
}

// The real serial layer on a pseudo-terminal: a device simulated at the
// master end answers a handshake; a garbled first answer is retried; closing
// from another thread ends an exchange that waits; a hang-up is an error.
class PtyTest : public ::testing::Test {
 protected:
  // openpty writes the slave's path into name. The master end plays the device.
  void SetUp() override {
    char name[256];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    ::close(slave_);  // the link opens the slave by name, as a port
    slave_ = -1;
  }
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
  }

  // Reads a command line at the master end (within 5 s).
  std::string ReadCommand() {
    // Reads one byte at a time, polling every 100 ms, until CR LF arrives or five seconds pass; a
    // partial line is returned on timeout.
    std::string line;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && !line.ends_with("\r\n")) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(master_, &c, 1) == 1) line.push_back(c);
    }
    return line;
  }
  void Send(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }

  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(PtyTest, HandshakeOverAPseudoTerminal) {
  auto client = OpenPort(path_, plainlog::Logger::Discard());
  ASSERT_TRUE(client) << client.error().message();
  // Probe blocks until the master end answers, so it runs on another thread while this one plays
  // the device.
  auto hello = std::async(std::launch::async, [&] { return (*client)->Probe(); });
  // First answer garbled; the probe clears the line and asks again.
  std::string first = ReadCommand();
  ASSERT_TRUE(first.starts_with("AT+HELLO=2,")) << first;
  Send("\x01garbage\r\n");
  std::string second = ReadCommand();
  ASSERT_TRUE(second.starts_with("AT+HELLO=2,")) << second;
  // The nonce follows the 11 characters of "AT+HELLO=2,". The answer echoes the one in the second
  // request.
  const std::string nonce = second.substr(11, 32);
  Send(Hello(nonce) + "\r\nOK\r\n");
  auto info = hello.get();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Model, "DV-1");
}

TEST_F(PtyTest, CloseFromAnotherThreadEndsAWaitingExchange) {
  auto client = OpenPort(path_, plainlog::Logger::Discard());
  ASSERT_TRUE(client) << client.error().message();
  // The 30 s wait means only Close can end the exchange within the 5 s checked below.
  auto waiting = std::async(std::launch::async, [&] { return (*client)->DoCommand("AT+PING=00000000", 30s); });
  EXPECT_EQ(ReadCommand(), "AT+PING=00000000\r\n");
  const auto start = Clock::now();
  EXPECT_TRUE((*client)->Close());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::kPortClosed)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE((*client)->Close()) << "a second close returns the first one's result";
  EXPECT_FALSE((*client)->DoCommand("AT+PING=00000000", 1s));
}

TEST_F(PtyTest, AHangUpIsAReadError) {
  auto client = OpenPort(path_, plainlog::Logger::Discard());
  ASSERT_TRUE(client) << client.error().message();
  auto waiting = std::async(std::launch::async, [&] { return (*client)->DoCommand("AT+PING=00000000", 30s); });
  EXPECT_EQ(ReadCommand(), "AT+PING=00000000\r\n");
  const auto start = Clock::now();
  ::close(master_);  // the device is unplugged
  master_ = -1;
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read AT response: ")) << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SerialPort, OnlyTerminalsAreOpened) {
  char dir[] = "/tmp/dv-serial-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  const std::string file = std::string(dir) + "/file";
  // An ASSERT failure returns early and leaves the temporary directory behind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  for (const auto& path : {fifo, file}) {
    auto port = platform::OpenSerialPort(path);
    ASSERT_FALSE(port) << path;
    EXPECT_EQ(port.error().message(), "open " + path + ": not a serial port");
    // Neither a FIFO nor a regular file is a character device.
    EXPECT_FALSE(platform::IsCharacterDevice(path));
  }
  auto null = platform::OpenSerialPort("/dev/null");  // a character device, but no terminal
  ASSERT_FALSE(null);
  // The terminal setup fails on /dev/null, and the error carries the system's text for that
  // failure.
  EXPECT_EQ(null.error().message(), "open /dev/null: inappropriate ioctl for device");
  auto missing = platform::OpenSerialPort(std::string(dir) + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + std::string(dir) + "/none: no such file or directory");
  ::unlink(fifo.c_str());
  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace dv::device
