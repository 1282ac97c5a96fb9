// The benchmark's receiving clients over real loopback connections: a few
// clients each with a thread of its own, many shared by epoll threads; both
// ways must take every frame and tell apart the client whose stream broke.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "orlim-bench/clients.h"
#include "simframes.h"

namespace orlim::bench {
namespace {

using namespace std::chrono_literals;

TEST(BenchClientsTest, EveryClientTakesItsFramesAndABrokenStreamIsItsOwn) {
  const test::SimFrames sim{136};
  constexpr std::size_t kBody = 40;
  constexpr std::uint64_t kFrames = 300;
  const auto whole = sim.stream(test::upTo(kFrames), kBody);
  const auto cut = sim.stream(test::upTo(20), kBody);
  // Up to the threshold each client has a thread; above it, they share two.
  for (const std::size_t count : {std::size_t{3}, Reception::kThreadPerClientUpTo + 24}) {
    SCOPED_TRACE(std::to_string(count) + " clients");
    test::Listener listener;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<net::Socket> senders;
    for (std::size_t i = 0; i < count; ++i) {
      std::string error;
      clients.push_back(connectClient(listener.port(), kBody, 10000ms, error));
      ASSERT_TRUE(clients.back()) << error;
      senders.push_back(listener.accept());
      ASSERT_TRUE(senders.back());
    }
    std::vector<Client*> receivers;
    for (const auto& c : clients) receivers.push_back(c.get());
    Reception reception(receivers, kFrames, std::chrono::steady_clock::now() + 60s);
    // The last client's stream ends after 20 frames; every other one is whole,
    // written in two pieces that cut a frame.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 1001);
      const std::vector<std::uint8_t> tail(whole.begin() + 1001, whole.end());
      ASSERT_TRUE(test::sendAll(senders[i], head));
      ASSERT_TRUE(test::sendAll(senders[i], tail));
    }
    ASSERT_TRUE(test::sendAll(senders.back(), cut));
    senders.back().close();
    const std::vector<Received> received = reception.wait();
    ASSERT_EQ(received.size(), count);
    for (std::size_t i = 0; i + 1 < count; ++i) {
      EXPECT_EQ(received[i].error, "") << i;
      EXPECT_EQ(received[i].frames, kFrames) << i;
      EXPECT_EQ(received[i].latencies.size(), kFrames) << i;
      EXPECT_GE(received[i].lastNs, received[i].firstNs) << i;
    }
    EXPECT_EQ(received.back().frames, 20u);
    EXPECT_EQ(received.back().error, "the connection was closed");
    EXPECT_EQ(clients.front()->framesReceived(), kFrames);
  }
}

}  // namespace
}  // namespace orlim::bench
