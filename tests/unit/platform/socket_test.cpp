/*
 * Tests Stream over an AF_UNIX socket pair built by Pair, plus one dial to a socket path that does
 * not exist. The cases cover bytes moving across, a write ending at its deadline, and the three
 * ways a read ends without data. Those are the deadline, the peer closing and a stop token, which
 * give kTimeout, kEndOfStream and kCanceled. The tests also check the fixed messages for use after
 * Close and for a failed dial.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a blocking socket pair, adopted as streams.
struct Pair {
  Stream a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = Stream::Adopt(fds[0]);
    b = Stream::Adopt(fds[1]);
  }
};

TEST(Stream, AdoptedSocketMovesBytesBothWays) {
  Pair p;
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(p.a.Write(hello));
  std::uint8_t buf[8];
  auto n = p.b.Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + *n), hello);
}

// An adopted socket must not block in the kernel: a writer whose peer never
// reads gives up at its deadline (a blocking socket would hang there).
TEST(Stream, WriteToPeerThatNeverReadsEndsAtDeadline) {
  Pair p;
  p.a.SetWriteDeadline(Clock::now() + 200ms);
  // 64 writes of 1 MiB make 64 MiB, more than the socket can buffer while b never reads. So some
  // write must wait and meet the 200 ms deadline; the loop stops at the first failure.
  const std::vector<std::uint8_t> block(1 << 20, 'x');
  // A default Result<void> holds success, so the loop's first write runs.
  Result<void> r;
  const auto start = Clock::now();
  for (int i = 0; i < 64 && r; ++i) r = p.a.Write(block);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(Stream, ReadEnds) {
  struct Case {
    const char* name;
    void (*arrange)(Pair&, std::stop_source&);
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"deadline", [](Pair& p, std::stop_source&) { p.b.SetReadDeadline(Clock::now() + 100ms); }, &kTimeout},
      {"peer closed", [](Pair& p, std::stop_source&) { p.a.Close(); }, &kEndOfStream},
      {"stopped",
       [](Pair& p, std::stop_source& s) {
         p.b.SetStopToken(s.get_token());
         // The source is copied into the thread, and copies share one stop state. The detached
         // thread therefore keeps that state alive and stops the already blocked Read 50 ms later.
         std::thread([s]() mutable {
           std::this_thread::sleep_for(50ms);
           s.request_stop();
         }).detach();
       },
       &kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::stop_source stop;
    c.arrange(p, stop);
    std::uint8_t buf[4];
    auto r = p.b.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
  }
}

TEST(Stream, ClosedStreamRefusesUse) {
  Pair p;
  p.b.Close();
  std::uint8_t buf[1];
  // After Close, both directions fail with the same fixed message.
  EXPECT_EQ(p.b.Read(buf).error().message(), "use of closed network connection");
  EXPECT_EQ(p.b.Write(buf).error().message(), "use of closed network connection");
}

TEST(Stream, DialMissingSocketNamesPath) {
  const auto path = std::filesystem::temp_directory_path() / "dv-no-such-socket";
  auto r = Stream::DialUnix(path, Clock::now() + 1s);
  ASSERT_FALSE(r);
  // The message names the path and the failing step, connect, before the system's reason.
  EXPECT_EQ(r.error().message(), "dial unix " + path.string() + ": connect: no such file or directory");
}

}  // namespace
}  // namespace dv::platform
