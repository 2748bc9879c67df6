#include "core/threads.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace dv::core {
namespace {

// Work started from several threads at once, some still running at JoinAll,
// some finished long before (joined by later starts): all of it ran, and every
// thread is joined (a joinable std::thread left behind would end the process).
TEST(ThreadSet, EveryThreadIsJoined) {
  std::atomic<int> ran = 0;
  std::atomic<bool> release = false;
  {
    ThreadSet set;
    std::vector<std::jthread> starters;
    for (int s = 0; s < 4; ++s) {
      starters.emplace_back([&] {
        for (int i = 0; i < 50; ++i) set.Start([&] { ++ran; });
      });
    }
    starters.clear();
    set.Start([&] {
      while (!release) std::this_thread::yield();
      ++ran;
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return ran.load() == 200; }));
    release = true;
    set.JoinAll();
    EXPECT_EQ(ran.load(), 201);
    set.Start([&] { ++ran; });  // usable again; the destructor joins this one
  }
  EXPECT_EQ(ran.load(), 202);
}

}  // namespace
}  // namespace dv::core
