// The time of receipt and the direction that each frame carries to the dump
// index, as the radar client and the control server set them.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/queues.h"
#include "frames.h"
#include "relay/controlserver.h"
#include "relay/radarclient.h"
#include "service/service.h"
#include "wiring.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::take;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Radar frames carry the time at which their batch was read, the same in every
// queue, rising from batch to batch.
TEST(Receipt, RadarFramesCarryTheTimeOfTheirBatch) {
  test::Listener radar;
  MessageChannel radarQueue(kQueueCapacity), control(kQueueCapacity), dump(kQueueCapacity);
  ActiveRoute route(test::wiredRoute(radarQueue, control, dump));
  auto client = createRadarClient({radar.address(), 50ms}, route, control);
  std::jthread task([&](std::stop_token stop) { client->connect(stop); });
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid());

  std::int64_t last = nowNanos();
  for (int round = 0; round < 5; ++round) {
    const std::int64_t before = nowNanos();
    for (std::uint8_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(test::sendFrame(link, test::frame(136, test::pattern(10 + i, i))));
    }
    for (int i = 0; i < 3; ++i) {
      const std::optional<TcpMessage> recorded = take(dump);
      const std::optional<TcpMessage> relayed = take(radarQueue);
      ASSERT_TRUE(recorded && relayed);
      EXPECT_EQ(recorded->direction(), Direction::FromRadar);
      EXPECT_GE(recorded->receivedNanos(), before);
      EXPECT_GE(recorded->receivedNanos(), last);
      EXPECT_LE(recorded->receivedNanos(), nowNanos());
      EXPECT_EQ(relayed->receivedNanos(), recorded->receivedNanos());
      last = recorded->receivedNanos();
    }
  }
  task.request_stop();
}

// Control frames carry the time at which the control port read them, and
// their side; without a dump index the clock is not read for them.
TEST(Receipt, ControlFramesCarryTheTimeTheyWereRead) {
  for (const bool stamp : {true, false}) {
    SCOPED_TRACE(stamp ? "index" : "no index");
    MessageChannel radar(kQueueCapacity), control(kQueueCapacity), dump(kQueueCapacity);
    const int port = test::freePort();
    ActiveRoute route(test::wiredRoute(radar, control, dump));
    auto server = createControlServer({test::loopback(port), {}, stamp}, radar, route);
    auto runner = newBackgroundService(*server, logInfo());
    net::Socket client = test::connectWithRetry(port);
    ASSERT_TRUE(client.valid());
    std::int64_t last = nowNanos();
    for (std::uint8_t i = 0; i < 4; ++i) {
      const std::int64_t before = nowNanos();
      ASSERT_TRUE(test::sendFrame(client, test::frame(252, test::pattern(i, i))));
      const std::optional<TcpMessage> recorded = take(dump);
      ASSERT_TRUE(recorded);
      EXPECT_EQ(recorded->direction(), Direction::FromControl);
      if (stamp) {
        EXPECT_GE(recorded->receivedNanos(), before);
        EXPECT_GE(recorded->receivedNanos(), last);
        EXPECT_LE(recorded->receivedNanos(), nowNanos());
        last = recorded->receivedNanos();
      } else {
        EXPECT_EQ(recorded->receivedNanos(), 0);
      }
    }
    client.close();
    runner->stop();
  }
}

}  // namespace
}  // namespace orlim
