// What both ways of delivering to a port's clients share, through the one
// interface: a client removed by its owner gets nothing more and is not
// reported; the others go on.

#include "relay/delivery.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;

struct Pair {
  // Shared, so the test still holds the socket after handing it to the delivery: it names the
  // client to remove() and is shut down here afterwards.
  net::Connection server;  // the end the delivery writes to
  net::Socket client;
  std::string address;
};

// Connects before accepting, on one thread: the kernel completes the handshake for a listening
// socket, and the connection waits in its queue.
Pair connectPair(const net::Socket& listener) {
  net::Result<net::Socket> client = net::connectTcp(net::localAddress(listener.fd()));
  EXPECT_TRUE(client) << client.error;
  net::Result<net::Accepted> accepted = net::acceptTcp(listener);
  EXPECT_TRUE(accepted);
  return {std::make_shared<net::Socket>(std::move(accepted.value.socket)), std::move(client.value),
          accepted.value.remote};
}

// Sizes are compared first, because this form of std::equal would read past the end of a shorter
// b.
bool sameBytes(const TcpMessage& a, const TcpMessage& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

struct Case {
  const char* name;
  SendLimits limits;
};

class DeliveryKinds : public testing::TestWithParam<Case> {};

TEST_P(DeliveryKinds, RemovedClientGetsNothingMoreAndIsNotReported) {
  // Declared before the delivery, so the mutex and the list outlive it and any hook it still
  // calls.
  std::mutex mutex;
  std::vector<std::string> reported;
  DeliveryHooks hooks;
  const auto report = [&](const DeliveryClient& c) {
    std::lock_guard lock(mutex);
    reported.push_back(c.address);
  };
  // All three hooks feed one list, so a report of any kind, for either client, fails the last
  // check.
  hooks.failed = report;
  hooks.hungUp = report;
  hooks.slow = [&](const DeliveryClient& c, std::string_view) { report(c); };
  std::unique_ptr<Delivery> delivery = makeDelivery({GetParam().limits, true, {}}, hooks);

  net::Socket listener = std::move(net::listenTcp("127.0.0.1:0").value);
  Pair kept = connectPair(listener);
  Pair removed = connectPair(listener);
  delivery->add({kept.server, kept.address});
  delivery->add({removed.server, removed.address});
  ASSERT_TRUE(test::eventually([&] { return delivery->clientCount() == 2; }));

  const TcpMessage first = test::frame(14, test::pattern(100, 1));
  const TcpMessage* one[] = {&first};
  delivery->push(one);
  // Reading the first frame from both shows that the removed client was being served, and leaves
  // its socket empty for the quiet check.
  for (Pair* p : {&kept, &removed}) {
    const std::optional<TcpMessage> got = test::readFrame(p->client);
    ASSERT_TRUE(got);
    EXPECT_TRUE(sameBytes(*got, first));
  }

  delivery->remove(removed.server);
  // Without this wait the second push could race with the removal.
  ASSERT_TRUE(test::eventually([&] { return delivery->clientCount() == 1; }));
  const TcpMessage second = test::frame(136, test::pattern(200, 2));
  const TcpMessage* two[] = {&second};
  delivery->push(two);
  // Once the kept client has the second frame, silence on the other cannot mean that the push has
  // yet to happen.
  const std::optional<TcpMessage> got = test::readFrame(kept.client);
  ASSERT_TRUE(got);
  EXPECT_TRUE(sameBytes(*got, second));
  EXPECT_TRUE(test::staysQuiet(removed.client, 200ms)) << "a removed client gets no frame";

  // The owner closes what it removed; nobody reports it, the kept one stays.
  removed.server->shutdownBoth();
  // Leaves time for a late report; the lock is taken only after end(), as a hook still running
  // needs the mutex.
  std::this_thread::sleep_for(100ms);
  delivery->end();
  std::lock_guard lock(mutex);
  EXPECT_EQ(reported, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Senders, DeliveryKinds,
                         testing::Values(Case{"Blocking", {}},
                                         Case{"Paced", {std::chrono::milliseconds(5000), 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlim
