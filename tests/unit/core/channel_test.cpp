/*
 * Tests the bounded Channel: the three outcomes of TrySend, delivery of queued items after Close,
 * and Receive returning on a send, a close or a stop request. The last test checks that concurrent
 * producers lose nothing the channel reported as sent.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace dv::core {
namespace {

TEST(Channel, TrySendNeverBlocksAndReportsFullAndClosed) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendResult::kSent);
  EXPECT_EQ(ch.TrySend(2), SendResult::kSent);
  // Capacity 2 is full after two sends. Taking one item frees a slot, so the retry of 3 succeeds.
  EXPECT_EQ(ch.TrySend(3), SendResult::kFull);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TrySend(3), SendResult::kSent);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), SendResult::kClosed);
  // What was queued before the close is still delivered, then the end.
  std::stop_source never;
  EXPECT_EQ(ch.Receive(never.get_token()), 2);
  EXPECT_EQ(ch.Receive(never.get_token()), 3);
  EXPECT_EQ(ch.Receive(never.get_token()), std::nullopt);
}

TEST(Channel, ReceiveWakesOnSendCloseAndStop) {
  Channel<int> ch(1);
  std::stop_source stop;
  std::optional<int> got;
  // The consumer may reach Receive before or after the send; either way it gets 42.
  std::jthread consumer([&] { got = ch.Receive(stop.get_token()); });
  ch.TrySend(42);
  consumer.join();
  EXPECT_EQ(got, 42);

  // The same stop source is reused here, but no stop has been requested yet, so only the close can
  // end this Receive.
  std::jthread closed([&] { got = ch.Receive(stop.get_token()); });
  ch.Close();
  closed.join();
  EXPECT_EQ(got, std::nullopt);

  // A fresh channel is used because ch is closed. got is preset to 1, so a nullopt proves Receive
  // returned because of the stop.
  Channel<int> idle(1);
  got = 1;
  std::jthread stopped([&] { got = idle.Receive(stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ReceiveForTimesOut) {
  Channel<int> ch(1);
  std::stop_source stop;
  // Nothing is ever sent, so the call can only end by its 10 ms timeout.
  EXPECT_EQ(ch.ReceiveFor(stop.get_token(), std::chrono::milliseconds(10)), std::nullopt);
}

TEST(Channel, ManyProducersLoseNothingThatWasSent) {
  Channel<int> ch(64);
  std::atomic<int> sent{0};
  int received = 0;
  // The jthread's own token is stopped only when the thread is destroyed. The loop therefore ends
  // when Receive returns nullopt after the close drains the queue.
  std::jthread consumer([&](std::stop_token stop) {
    while (ch.Receive(stop)) ++received;
  });
  {
    // The producers' jthreads join when this block ends, so every send is finished before Close.
    // Sends that hit a full channel report kFull and are not counted.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (ch.TrySend(i) == SendResult::kSent) ++sent;
        }
      });
    }
  }
  ch.Close();
  consumer.join();
  EXPECT_EQ(received, sent.load());
  EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace dv::core
