/*
 * Checks a bounded channel shared between threads. A capacity of three makes the fourth send wait,
 * and a capacity of zero makes a send wait until a receiver takes the item. A stop token ends
 * either wait, and several writers can share one channel without losing items or their own order.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orlim {
namespace {

TEST(Channel, KeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) ch.send(i);
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    ch.send(3);  // waits: the channel holds three
    sent = true;
  });
  // Gives the writer time to reach its blocking send; one that returned too early would set the
  // flag meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ch.receive(), i);
  writer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, HandOverReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<int> stage{0};
  std::thread writer([&] {
    ch.send(7);
    stage = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 0);
  EXPECT_EQ(ch.receive(), 7);
  writer.join();
  EXPECT_EQ(stage.load(), 1);
}

TEST(Channel, ReceiveAndSendGiveUpOnStop) {
  Channel<int> ch(0);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  EXPECT_FALSE(ch.receive(stop.get_token()).has_value());
  EXPECT_FALSE(ch.send(1, stop.get_token()));  // withdrawn: nobody took it
  EXPECT_FALSE(ch.tryReceive().has_value());
  stopper.join();
}

TEST(Channel, ManyWritersLoseNothing) {
  Channel<int> ch(50);
  constexpr int kWriters = 4, kEach = 5000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) ch.send(w * kEach + i);
    });
  }
  // Each value encodes its writer: 5003 / 5000 = 1, so it is item 3 of writer 1. Starting at -1
  // lets item 0 of writer 0 pass the strict comparison, which also catches duplicates.
  std::vector<int> last(kWriters, -1);
  for (int n = 0; n < kWriters * kEach; ++n) {
    int v = ch.receive();
    int w = v / kEach;
    EXPECT_GT(v, last[w]);  // each writer's items stay in order
    last[w] = v;
  }
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace orlim
