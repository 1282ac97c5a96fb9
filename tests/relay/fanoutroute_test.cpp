// The route in use is replaced whole between two batches: the next batch goes
// by the new one, and a batch still on its way through the old one finds it
// whole.

#include "relay/fanoutroute.h"

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "wiring.h"

namespace orlim {
namespace {

using test::take;

struct Queues {
  MessageChannel toControlPort{kQueueCapacity};
  MessageChannel toRadar{kQueueCapacity};
  MessageChannel dump{kQueueCapacity};
  MessageChannel broadcast{kQueueCapacity};

  RouteConsumers route() { return test::wiredRoute(toControlPort, toRadar, dump, {&broadcast}); }
};

TEST(ActiveRoute, TheNextBatchGoesByTheNewRouteAndTheOldOneStaysWhole) {
  Queues before;
  Queues after;
  ActiveRoute route(before.route());
  const FanOutRoute& held = route.current();  // as a batch on its way holds it

  route.replace(after.route());
  const std::vector<TcpMessage> batch = {test::frame(136, {1, 2, 3})};
  ASSERT_TRUE(route.current().fromRadar(batch, {}));
  for (MessageChannel* q : {&after.toControlPort, &after.dump, &after.broadcast}) {
    const std::optional<TcpMessage> got = take(*q, std::chrono::milliseconds(0));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->sameBytesAs(batch.front()));
  }
  EXPECT_EQ(before.dump.size(), 0u);

  // The route that was replaced still routes what it was given.
  ASSERT_TRUE(held.fromControl(test::frame(252, {9}), {}));
  EXPECT_EQ(before.toRadar.size(), 1u);
  EXPECT_EQ(before.dump.size(), 1u);
  EXPECT_EQ(after.toRadar.size(), 0u);
}

}  // namespace
}  // namespace orlim
