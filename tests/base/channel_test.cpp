#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  std::vector<int> last(kWriters, -1);
  for (int n = 0; n < kWriters * kEach; ++n) {
    int v = ch.receive();
    int w = v / kEach;
    EXPECT_GT(v, last[w]);  // each writer's items stay in order
    last[w] = v;
  }
  for (auto& t : writers) t.join();
}

// A batch takes what is waiting, up to its limit, in order; the rest stays.
TEST(Channel, ReceiveAllTakesWhatIsWaitingUpToTheLimit) {
  Channel<int> ch(10);
  for (int i = 0; i < 7; ++i) ch.send(i);
  std::vector<int> got{-1};
  ASSERT_TRUE(ch.receiveAll(got, 5, {}));
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4}));  // appended
  got.clear();
  ASSERT_TRUE(ch.receiveAll(got, 5, {}));
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
  EXPECT_EQ(ch.size(), 0u);
}

// An empty channel: the batch waits for the first item, or gives up on stop.
TEST(Channel, ReceiveAllWaitsForAnItemOrAStop) {
  Channel<int> ch(10);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ch.send(42);
  });
  std::vector<int> got;
  ASSERT_TRUE(ch.receiveAll(got, 64, {}));
  EXPECT_EQ(got, std::vector<int>{42});
  writer.join();

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  got.clear();
  EXPECT_FALSE(ch.receiveAll(got, 64, stop.get_token()));
  EXPECT_TRUE(got.empty());
  stopper.join();
}

// A batch longer than the channel goes in as room is made, in order; taking
// several items at once wakes every writer waiting for room.
TEST(Channel, SendAllWaitsForRoomAndLosesNothing) {
  Channel<int> ch(3);
  constexpr int kEach = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::vector<int> items;
      for (int i = 0; i < kEach; ++i) items.push_back(w * kEach + i);
      for (int i = 0; i < kEach; i += 7) {
        const std::size_t n = std::min<std::size_t>(7, kEach - i);
        EXPECT_TRUE(ch.sendAll(std::span<const int>(items).subspan(i, n), {}));
      }
    });
  }
  std::vector<int> last{-1, -1};
  std::vector<int> got;
  for (int n = 0; n < 2 * kEach;) {
    got.clear();
    ASSERT_TRUE(ch.receiveAll(got, 64, {}));
    ASSERT_LE(got.size(), 3u);
    for (int v : got) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    n += static_cast<int>(got.size());
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(last, (std::vector<int>{kEach - 1, 2 * kEach - 1}));
}

// A stop while the batch waits for room: what went in stays, the rest is not sent.
TEST(Channel, SendAllGivesUpOnStopKeepingWhatWasSent) {
  Channel<int> ch(2);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  const std::vector<int> items{1, 2, 3, 4};
  EXPECT_FALSE(ch.sendAll(std::span<const int>(items), stop.get_token()));
  stopper.join();
  std::vector<int> got;
  ASSERT_TRUE(ch.receiveAll(got, 64, {}));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// On a hand-over a batch is one item, and each send returns once it is taken.
TEST(Channel, HandOverBatchesPassOneItemAtATime) {
  Channel<int> ch(0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::vector<int> items{1, 2};
    EXPECT_TRUE(ch.sendAll(std::span<const int>(items), {}));
    done = true;
  });
  std::vector<int> got;
  ASSERT_TRUE(ch.receiveAll(got, 64, {}));
  ASSERT_TRUE(ch.receiveAll(got, 64, {}));
  writer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A try-send takes what fits, in order, and never waits: not for room, not
// for a receiver of a hand-over. A receiver waiting for an item is woken.
TEST(Channel, TrySendAllTakesWhatFitsWithoutWaiting) {
  Channel<int> ch(4);
  const std::vector<int> first{1, 2, 3};
  EXPECT_EQ(ch.trySendAll(first), 3u);
  const std::vector<int> more{4, 5, 6};
  EXPECT_EQ(ch.trySendAll(more), 1u);  // one place left: 5 and 6 are not taken
  EXPECT_EQ(ch.trySendAll(more), 0u);
  std::vector<int> got;
  ASSERT_TRUE(ch.receiveAll(got, 64, {}));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ch.trySendAll(std::span<const int>()), 0u);

  std::thread receiver([&] {
    got.clear();
    ch.receiveAll(got, 64, {});
  });
  // Whether or not the receiver waits already, it gets the item.
  const std::vector<int> one{7};
  EXPECT_EQ(ch.trySendAll(one), 1u);
  receiver.join();
  EXPECT_EQ(got, std::vector<int>{7});

  Channel<int> handOver(0);
  EXPECT_EQ(handOver.trySendAll(one), 0u);
  EXPECT_EQ(handOver.size(), 0u);
}

// A sender that wants to know when it is held back: told once its wait for
// room has lasted its patience, and again when room came; never told when
// there is room, or when the stop ends the wait.
TEST(Channel, SendAllWithPatienceTellsWhenItIsHeldBack) {
  Channel<int> ch(1);
  std::atomic<int> held{0}, moving{0};
  const auto onHeld = [&] { ++held; };
  const auto onMoving = [&] { ++moving; };
  const std::vector<int> items{1, 2};
  std::thread sender([&] {
    EXPECT_TRUE(ch.sendAll(std::span<const int>(items), {}, std::chrono::milliseconds(20), onHeld,
                           onMoving));
  });
  while (held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(moving.load(), 0);
  EXPECT_EQ(ch.tryReceive(), 1);
  sender.join();
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(moving.load(), 1);
  EXPECT_EQ(ch.tryReceive(), 2);

  const std::vector<int> one{3};
  EXPECT_TRUE(
      ch.sendAll(std::span<const int>(one), {}, std::chrono::milliseconds(20), onHeld, onMoving));
  EXPECT_EQ(held.load(), 1) << "room at once: nothing to tell";

  std::stop_source stop;
  std::thread stopped([&] {
    EXPECT_FALSE(ch.sendAll(std::span<const int>(one), stop.get_token(),
                            std::chrono::milliseconds(20), onHeld, onMoving));
  });
  while (held.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(moving.load(), 1) << "a stop is no moving again";
}

}  // namespace
}  // namespace orlim
