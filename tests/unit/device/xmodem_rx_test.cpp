// The XMODEM-1K sender against a receiver we did not write: lrzsz's `rx`,
// on pipes behind a relay to the pseudo-terminal our port opens (on a pty of
// its own, rx flushes its input after every ACK and loses a fast sender's
// packets).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../support/temp_dir.h"
#include "device/link.h"

extern char** environ;

namespace dv::device {
namespace {

using namespace std::chrono_literals;

bool HaveRx() { return ::access("/usr/bin/rx", X_OK) == 0; }

// rx in `dir`, receiving into "image.bin", its standard input and output
// relayed to the master side of a pty; our port opens the slave side.
class Receiver {
 public:
  Receiver(const std::filesystem::path& dir, std::vector<std::string> extra = {}) {
    // The relay may still write to rx's input after rx has exited.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    slave_path_ = ::ttyname(slave_);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> args{"rx", "-c", "-b", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("image.bin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, "/usr/bin/rx", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_rx_ = in[1];
    from_rx_ = out[0];
    relay_ = std::thread([this] { relay(); });
  }
  ~Receiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    done_ = true;
    relay_.join();
    for (int fd : {master_, slave_, to_rx_, from_rx_}) ::close(fd);
  }
  const std::string& port() const { return slave_path_; }
  void Terminate() { ::kill(pid_, SIGTERM); }
  // rx's exit status (once it has exited; at most 10 s).
  int Wait() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  void relay() {
    char buf[8192];
    while (!done_) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {from_rx_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) WriteAll(to_rx_, buf, static_cast<std::size_t>(n));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(from_rx_, buf, sizeof buf);
        if (n > 0) WriteAll(master_, buf, static_cast<std::size_t>(n));
      }
      if ((fds[1].revents & POLLHUP) && !(fds[1].revents & POLLIN)) std::this_thread::sleep_for(5ms);
    }
  }
  static void WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w <= 0) return;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int master_ = -1, slave_ = -1, to_rx_ = -1, from_rx_ = -1;
  pid_t pid_ = -1;
  std::string slave_path_;
  std::atomic<bool> done_ = false;
  std::thread relay_;
};

std::string EveryByte(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return s;
}

std::string Padded(const std::string& image) {
  std::string p = image;
  p.resize((image.size() + 1023) / 1024 * 1024, '\x1a');
  return p;
}

TEST(XmodemWithRx, ImagesArriveWholeAndPadded) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  for (const std::size_t size : {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{4 << 20}}) {
    SCOPED_TRACE(size);
    dv::testing::TempDir dir;
    Receiver rx(dir.path());
    auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
    ASSERT_TRUE(client) << client.error().message();
    const std::string image = EveryByte(size);
    std::uint64_t last = 0;
    auto sent = (*client)->UploadXMODEM({}, image, [&](std::uint64_t n) { last = n; });
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(last, size);
    EXPECT_EQ(rx.Wait(), 0);
    EXPECT_EQ(dv::testing::Slurp(dir / "image.bin"), Padded(image));
  }
}

TEST(XmodemWithRx, DamagedPacketsAreSentAgain) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  dv::testing::TempDir dir;
  Receiver rx(dir.path(), {"--errors", "3000"});
  auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
  ASSERT_TRUE(client);
  const std::string image = EveryByte(4000);
  auto sent = (*client)->UploadXMODEM({}, image, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(rx.Wait(), 0);
  EXPECT_EQ(dv::testing::Slurp(dir / "image.bin"), Padded(image));
}

TEST(XmodemWithRx, AReceiverThatGivesUpCancels) {
  if (!HaveRx()) GTEST_SKIP() << "lrzsz's rx is not installed";
  dv::testing::TempDir dir;
  Receiver rx(dir.path());
  auto client = OpenPort(rx.port(), plainlog::Logger::Discard());
  ASSERT_TRUE(client);
  const std::string image = EveryByte(4 << 20);
  std::atomic<bool> terminated = false;
  auto sent = (*client)->UploadXMODEM({}, image, [&](std::uint64_t n) {
    if (n >= 64 * 1024 && !terminated.exchange(true)) rx.Terminate();
  });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "device cancelled OTA transfer");
}

}  // namespace
}  // namespace dv::device
