// The broadcast server in-process: a real server on a free port, frames pushed
// into its queue, real TCP clients on loopback.

#include "relay/broadcastserver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/queues.h"
#include "frames.h"
#include "listening.h"
#include "log/log.h"
#include "log_capture.h"
#include "numbered_stream.h"
#include "proc_self.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::eventually;
using test::openDescriptors;
using test::resetConnection;

// ---- log capture -----------------------------------------------------------

// Every log line the process writes, at debug level, while its tests run.
test::ProgramLog& programLog = test::captureProgramLog(log::Level::Debug);

// ---- the server ------------------------------------------------------------

std::string localAddressOf(const net::Socket& s) { return net::localAddress(s.fd()); }

class BroadcastServerTest : public ::testing::Test {
 protected:
  void SetUp() override { programLog.capture().clear(); }

  void TearDown() override {
    if (runner_) runner_->stop();
    runner_.reset();
    server_.reset();
  }

  void startServer(std::vector<std::string> filter, BroadcastLimits limits = {}) {
    port_ = test::freePort();
    server_ = createBroadcastServer(
        {"127.0.0.1:" + std::to_string(port_), std::move(filter), std::move(limits)}, input_);
    runner_ = newBackgroundService(*server_, [](const std::string&, const std::string&) {});
  }

  // A client, registered once this returns.
  net::Socket connectClient() {
    const std::size_t before = server_->clientCount();
    net::Socket s = test::connectWithRetry(port_);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(eventually([&] { return server_->clientCount() == before + 1; }));
    return s;
  }

  void stopServer() {
    runner_->stop();
    runner_.reset();
  }

  MessageChannel input_{kQueueCapacity};
  int port_ = 0;
  std::unique_ptr<BroadcastServer> server_;
  std::unique_ptr<BackgroundService> runner_;
};

struct ServerFilterCase {
  const char* name;
  std::vector<std::string> filter;
  std::vector<int> passing;
};

void PrintTo(const ServerFilterCase& c, std::ostream* os) { *os << c.name; }

class BroadcastServerFilterTest : public BroadcastServerTest,
                                  public ::testing::WithParamInterface<ServerFilterCase> {};

// Every type goes through the queue; each client receives exactly the passing
// frames, whole and in order, and a frame that fails the filter is written to nobody.
TEST_P(BroadcastServerFilterTest, ClientsReceiveExactlyThePassingFrames) {
  startServer(GetParam().filter);
  std::vector<net::Socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectClient());

  std::vector<TcpMessage> sent;
  for (int t = 0; t < 256; ++t) {
    std::vector<std::uint8_t> body(static_cast<std::size_t>(t) * 3 % 200);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(t ^ i);
    if (t == 130) body.assign(0xFFFF, 0xA5);  // the longest frame there is
    if (t == 131) body.clear();
    sent.push_back(test::frame(static_cast<std::uint8_t>(t), body));
  }
  std::jthread writer([&](std::stop_token stop) {
    for (const TcpMessage& m : sent) {
      if (!input_.send(m, stop)) return;
    }
  });

  // Each client reads in a task of its own: one that waited for the others
  // would fill its socket and hold up the fan-out.
  std::vector<std::string> failures(clients.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      readers.emplace_back([&, i] {
        for (int t : GetParam().passing) {
          std::optional<TcpMessage> got = test::readFrame(clients[i]);
          if (!got || bytesOf(*got) != bytesOf(sent[t])) {
            failures[i] = "type " + std::to_string(t) + (got ? " differs" : " missing");
            return;
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  ASSERT_TRUE(eventually([&] { return input_.size() == 0; }));
  for (net::Socket& client : clients) EXPECT_TRUE(test::staysQuiet(client, 200ms));
  EXPECT_EQ(programLog.capture().count("bytes written to 127.0.0.1:"),
            static_cast<int>(GetParam().passing.size() * clients.size()));
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int t = from; t <= to; ++t) out.push_back(t);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Filters, BroadcastServerFilterTest,
                         ::testing::Values(ServerFilterCase{"Pair",
                                                            {"13?", "200"},
                                                            [] {
                                                              auto v = range(130, 139);
                                                              v.push_back(200);
                                                              return v;
                                                            }()},
                                           ServerFilterCase{"Star", {"*"}, range(0, 255)},
                                           ServerFilterCase{"EmptyList", {}, {}},
                                           ServerFilterCase{"EmptyEntry", {""}, {}},
                                           ServerFilterCase{
                                               "LookAlikes", {"086", "0x56", "+86", " 86"}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BroadcastServerTest, IdleServerDrainsItsQueueSilently) {
  startServer({"*"});
  std::atomic<bool> done{false};
  std::jthread writer([&](std::stop_token stop) {
    for (std::size_t i = 0; i < 20 * kQueueCapacity; ++i) {
      if (!input_.send(test::frame(1, {1, 2, 3}), stop)) return;
    }
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); })) << "the writer was held up";
  writer.request_stop();
  EXPECT_EQ(programLog.capture().count("broadcast"), 0);
  EXPECT_EQ(programLog.capture().count("bytes written"), 0);
}

TEST_F(BroadcastServerTest, RegistersClientsWithoutWaitingForAFrame) {
  startServer({"*"});
  net::Socket a = connectClient();  // waits for the count to rise, with no frame sent
  net::Socket b = connectClient();
  EXPECT_EQ(server_->clientCount(), 2u);
  EXPECT_EQ(programLog.capture().count("Connected to broadcast server from " + localAddressOf(a)),
            1);
  EXPECT_EQ(programLog.capture().count("Connected to broadcast server from " + localAddressOf(b)),
            1);
  EXPECT_TRUE(test::staysQuiet(a, 100ms));  // nothing is sent on registration
}

// The counters say what passed: a frame once per client it reached whole, the
// filtered frames nowhere, and a client that left once.
TEST_F(BroadcastServerTest, CountsEachFrameOncePerClientItReached) {
  startServer({"1"});
  net::Socket a = connectClient();
  net::Socket b = connectClient();
  const std::vector<TcpMessage> frames = {test::frame(1, {1}), test::frame(2, {1, 2}),
                                          test::frame(1, test::pattern(300, 0)), test::frame(2, {}),
                                          test::frame(1, {})};
  std::uint64_t passingBytes = 0;
  for (const TcpMessage& f : frames) {
    if (f.type() == 1) passingBytes += f.size();
    input_.send(f);
  }
  for (net::Socket* client : {&a, &b}) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::readFrame(*client).has_value());
  }
  EXPECT_TRUE(eventually([&] { return server_->stats().framesSent == 6u; }))
      << server_->stats().framesSent;
  EXPECT_EQ(server_->stats().bytesSent, 2 * passingBytes);
  EXPECT_EQ(server_->stats().accepted, 2u);
  EXPECT_EQ(server_->stats().clients, 2u);
  EXPECT_EQ(server_->stats().droppedDisconnected, 0u);

  resetConnection(a);
  ASSERT_TRUE(eventually([&] {
    input_.send(test::frame(1, {7}));
    return server_->clientCount() == 1;
  }));
  const BroadcastStats after = server_->stats();
  EXPECT_EQ(after.droppedDisconnected, 1u);
  EXPECT_EQ(after.clients, 1u);
  EXPECT_EQ(after.droppedSlowTimeout + after.droppedSlowBacklog, 0u);
  EXPECT_EQ(after.refusedNotAllowed + after.refusedMaxClients, 0u);
}

// A client turned away at accept is counted under its reason, never as accepted.
TEST_F(BroadcastServerTest, RefusedClientsAreCountedByTheirReason) {
  struct Case {
    const char* name;
    std::uint64_t maxClients;
    const char* allow;  // nullptr: every peer
    std::uint64_t BroadcastStats::*counted;
  };
  const Case cases[] = {
      {"max_clients", 1, nullptr, &BroadcastStats::refusedMaxClients},
      {"not_allowed", 0, "10.0.0.0/8", &BroadcastStats::refusedNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastLimits limits;
    limits.maxClients = c.maxClients;
    if (c.allow) {
      limits.allow.emplace();
      ASSERT_TRUE(limits.allow->add(c.allow));
    }
    startServer({"*"}, std::move(limits));
    net::Socket first;
    if (c.maxClients > 0) first = connectClient();
    net::Socket refused = test::connectWithRetry(port_);
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(eventually([&] { return server_->stats().*c.counted == 1u; }));
    const BroadcastStats stats = server_->stats();
    EXPECT_EQ(stats.refusedMaxClients + stats.refusedNotAllowed, 1u);
    EXPECT_EQ(stats.accepted, c.maxClients > 0 ? 1u : 0u);
    TearDown();
  }
}

// A client that joins while frames stream receives whole frames only, with no
// gap from the first one it gets; the client that was there all along misses nothing.
TEST_F(BroadcastServerTest, ClientJoiningMidStreamGetsWholeFramesOnly) {
  startServer({"*"});
  net::Socket early = connectClient();
  std::atomic<std::uint32_t> pushed{0};
  std::jthread writer([&](std::stop_token stop) {
    for (std::uint32_t seq = 0;; ++seq) {
      if (!input_.send(test::numbered(1, seq), stop)) return;
      pushed = seq + 1;
    }
  });
  // Both clients read along: one that stopped reading would hold up the fan-out.
  test::StreamReader earlyReader(early, 0u);
  EXPECT_TRUE(eventually([&] { return earlyReader.count > 300; }));
  net::Socket late = connectClient();
  test::StreamReader lateReader(late, std::nullopt);
  EXPECT_TRUE(eventually([&] { return lateReader.count >= 200; }));
  writer.request_stop();
  writer.join();
  input_.send(test::endOfStream(pushed.load()));
  earlyReader.join();
  lateReader.join();
  EXPECT_EQ(earlyReader.failure, "");
  EXPECT_EQ(lateReader.failure, "");
  EXPECT_GT(lateReader.first.load(), 0u);
  EXPECT_GE(lateReader.count.load(), 200u);
}

// One client resets, one closes in order; both are dropped (the one that closed
// in order on a failed write, the reset one perhaps before) and the third
// receives every frame.
TEST_F(BroadcastServerTest, DeadClientsAreDroppedAndTheOthersGoOn) {
  startServer({"*"});
  net::Socket resets = connectClient();
  net::Socket closes = connectClient();
  net::Socket stays = connectClient();
  const std::string resetAddress = localAddressOf(resets);
  const std::string closeAddress = localAddressOf(closes);
  resetConnection(resets);
  ::shutdown(closes.fd(), SHUT_RDWR);
  closes.close();

  std::uint32_t seq = 0;
  ASSERT_TRUE(eventually([&] {
    input_.send(test::numbered(1, seq++));
    return server_->clientCount() == 1;
  }));
  for (int i = 0; i < 5; ++i) input_.send(test::numbered(1, seq++));

  for (std::uint32_t s = 0; s < seq; ++s) {
    std::optional<TcpMessage> got = test::readFrame(stays);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(bytesOf(*got), bytesOf(test::numbered(1, s)));
  }
  EXPECT_EQ(programLog.capture().count("Disconnected from broadcast server from " + resetAddress),
            1);
  EXPECT_EQ(programLog.capture().count("Disconnected from broadcast server from " + closeAddress),
            1);
  EXPECT_EQ(programLog.capture().count("Disconnected from broadcast server from "), 2);
}

// Clients whose connection ends while no frame passes the filter are released
// at once: the set and the descriptors do not grow with every client that
// comes and goes while the radar is silent or sends only other types.
TEST_F(BroadcastServerTest, DepartedClientsAreReleasedWithoutAFrame) {
  struct Departure {
    const char* name;
    std::function<void(net::Socket&)> leave;
  };
  const Departure departures[] = {
      {"reset", resetConnection},
      {"half-close, then reset",
       [](net::Socket& s) {
         ::shutdown(s.fd(), SHUT_WR);
         resetConnection(s);
       }},
      {"send bytes that are never read, then reset",
       [](net::Socket& s) {
         ASSERT_TRUE(test::sendAll(s, {1, 2, 3}));
         resetConnection(s);
       }},
  };
  startServer({"200"});
  ASSERT_TRUE(eventually([&] { return test::listening(port_); }));
  const int before = openDescriptors();
  std::vector<std::string> addresses;
  for (const Departure& d : departures) {
    SCOPED_TRACE(d.name);
    std::vector<net::Socket> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(connectClient());
    for (net::Socket& c : clients) {
      addresses.push_back(localAddressOf(c));
      d.leave(c);
      input_.send(test::frame(7, {1}));  // the radar talks, but nothing passes the filter
    }
    ASSERT_TRUE(eventually([&] { return server_->clientCount() == 0; }))
        << server_->clientCount() << " clients left";
  }
  EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }))
      << openDescriptors() - before << " descriptors more than before";
  for (const std::string& address : addresses) {
    EXPECT_EQ(programLog.capture().count("Disconnected from broadcast server from " + address), 1)
        << address;
  }
  EXPECT_EQ(programLog.capture().count("bytes written"), 0);
}

// A client that only ends its own sending side may still read: it stays
// registered and gets the next frame, while a client that resets beside it is
// dropped.
TEST_F(BroadcastServerTest, HalfClosedClientKeepsReceiving) {
  startServer({"*"});
  net::Socket halfClosed = connectClient();
  net::Socket resets = connectClient();
  const std::string halfClosedAddress = localAddressOf(halfClosed);
  const std::string resetAddress = localAddressOf(resets);
  ASSERT_EQ(::shutdown(halfClosed.fd(), SHUT_WR), 0);
  resetConnection(resets);
  ASSERT_TRUE(eventually([&] {
    return programLog.capture().count("Disconnected from broadcast server from " + resetAddress) ==
           1;
  }));
  EXPECT_EQ(server_->clientCount(), 1u);

  const TcpMessage sent = test::frame(134, {5, 6, 7});
  input_.send(sent);
  std::optional<TcpMessage> got = test::readFrame(halfClosed);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bytesOf(*got), bytesOf(sent));
  EXPECT_EQ(server_->clientCount(), 1u);
  EXPECT_EQ(
      programLog.capture().count("Disconnected from broadcast server from " + halfClosedAddress),
      0);
}

// A client that resets right after connecting is logged with its address,
// taken at accept: asked for later, it is gone with the connection.
TEST_F(BroadcastServerTest, ClientThatResetsAtOnceIsLoggedWithItsAddress) {
  startServer({"*"});
  ASSERT_TRUE(eventually([&] { return test::listening(port_); }));
  std::vector<std::string> addresses;
  for (int i = 0; i < 20; ++i) {
    net::Socket s = test::connectOnce(port_);
    ASSERT_TRUE(s.valid());
    addresses.push_back(localAddressOf(s));
    resetConnection(s);
  }
  ASSERT_TRUE(eventually([&] {
    return programLog.capture().count("Connected to broadcast server from ") ==
           static_cast<int>(addresses.size());
  }));
  for (const std::string& address : addresses) {
    EXPECT_EQ(programLog.capture().count("Connected to broadcast server from " + address), 1)
        << address;
  }
  EXPECT_TRUE(eventually([&] { return server_->clientCount() == 0; }));
}

TEST_F(BroadcastServerTest, ShutdownClosesEveryClient) {
  startServer({"*"});
  std::vector<net::Socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectClient());
  stopServer();
  EXPECT_EQ(programLog.capture().count("Shutdown 3 broadcast connections"), 1);
  for (net::Socket& client : clients) EXPECT_TRUE(test::closedByPeer(client));
  EXPECT_FALSE(test::connectOnce(port_).valid());

  // The sender task goes on: the closed clients are dropped on the next passing frame.
  EXPECT_EQ(server_->clientCount(), 3u);
  input_.send(test::frame(9, {1}));
  EXPECT_TRUE(eventually([&] { return server_->clientCount() == 0; }));
  EXPECT_EQ(programLog.capture().count("Disconnected from broadcast server from "), 3);
}

TEST_F(BroadcastServerTest, ShutdownWithoutClientsLogsNothing) {
  startServer({"*"});
  test::connectWithRetry(port_).close();  // it listens
  ASSERT_TRUE(
      eventually([&] { return programLog.capture().count("Connected to broadcast") == 1; }));
  ASSERT_TRUE(eventually([&] {
    input_.send(test::frame(9, {1}));  // drops the closed client once a write fails
    // "Connected" is logged before the client joins the set, so a count of 0
    // alone may come before it was ever registered: wait for its departure.
    return programLog.capture().count("Disconnected from broadcast server") == 1 &&
           server_->clientCount() == 0;
  }));
  stopServer();
  EXPECT_EQ(programLog.capture().count("Shutdown"), 0);
}

// A stop that comes before start has stored its listener still ends start,
// and leaves nothing listening.
TEST_F(BroadcastServerTest, StopAtAnyMomentEndsStart) {
  for (int round = 0; round < 20; ++round) {
    const int port = test::freePort();
    auto server = createBroadcastServer(
        {.host = "127.0.0.1:" + std::to_string(port), .allowedTags = {"*"}}, input_);
    if (round == 0) {
      // Stopped before it ever ran.
      server->shutdownChannel().request_stop();
      server->stop();
      server->start();
    } else {
      // Stopped at whatever point the runner's task has reached.
      auto runner = newBackgroundService(*server, [](const std::string&, const std::string&) {});
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      runner->stop();
    }
    EXPECT_FALSE(test::connectOnce(port).valid()) << "round " << round;
  }
}

// A client that never reads fills its socket and holds the sender in a write
// (as intended: writes have no time limit). The shutdown must still end start,
// even with the accept loop waiting to hand a new client over.
TEST_F(BroadcastServerTest, ShutdownEndsStartWhileTheSenderIsStuck) {
  startServer({"*"});
  net::Socket stuck = connectClient();
  std::jthread writer([&](std::stop_token stop) {
    const TcpMessage big = test::frame(1, std::vector<std::uint8_t>(60000, 1));
    while (input_.send(big, stop)) {
    }
  });
  ASSERT_TRUE(eventually([&] { return input_.size() == kQueueCapacity; }));
  net::Socket waiting = test::connectOnce(port_);
  ASSERT_TRUE(waiting.valid());
  stopServer();
  EXPECT_TRUE(test::closedByPeer(waiting));
  EXPECT_TRUE(test::closedByPeer(stuck));
  writer.request_stop();
}

// Out of descriptors at accept: a warning, a short pause, and the client is
// accepted once descriptors are free again.
TEST_F(BroadcastServerTest, AcceptRetriesWhenOutOfDescriptors) {
#ifdef ORLIM_UBSAN_VPTR
  // That check probes memory through a pipe, so at the descriptor limit it
  // takes the control block of any shared handle let go meanwhile (the
  // port's client set is replaced whole when a client comes) for invalid.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check needs free descriptors";
#endif
  startServer({"*"});
  test::connectWithRetry(port_).close();
  ASSERT_TRUE(eventually([&] { return server_->clientCount() == 1; }));

  net::Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.valid());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool warned = eventually([&] {
    return programLog.capture().count("Error while accepting a broadcast client: too many") > 0;
  });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(warned);
  EXPECT_TRUE(eventually([&] { return server_->clientCount() == 2; }));
  input_.send(test::frame(4, {4, 4}));
  std::optional<TcpMessage> got = test::readFrame(client);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(bytesOf(*got), bytesOf(test::frame(4, {4, 4})));
}

}  // namespace
}  // namespace orlim
