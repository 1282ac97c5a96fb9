// The control server in-process: a real server on a free loopback port, real
// TCP clients, and the three queues driven and read by the test.

#include "relay/controlserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/queues.h"
#include "frames.h"
#include "listening.h"
#include "log/log.h"
#include "log_capture.h"
#include "proc_self.h"
#include "service/service.h"
#include "wiring.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::eventually;
using test::kWait;
using test::listening;
using test::openDescriptors;
using test::portOf;
using test::resetConnection;
using test::socketInode;
using test::take;
using Level = log::Level;

// A body whose bytes count up from `first` in steps of 7.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first) {
  return test::pattern(size, first, 7);
}

// Waits until the port listens on a socket other than `previous`, and returns
// its inode. (The listener of the client before may still be open for a
// moment; a connection that landed on it would only be reset when it closes.)
std::string newListener(int port, const std::string& previous) {
  std::string inode;
  eventually([&] {
    inode = socketInode(port);
    return !inode.empty() && inode != previous;
  });
  return inode;
}

// A descriptor of the test's own for the server's end of a client connected
// from this process. The server may close its descriptors at any moment, so
// the test never uses one: it finds the number by the name under
// /proc/self/fd and has the kernel duplicate it (pidfd_getfd), then checks that
// the duplicate is the socket it looked for.
net::Socket serverSideOf(const net::Socket& client) {
  const std::string clientAddress = net::localAddress(client.fd());
  const std::string serverAddress = net::remoteAddress(client.fd());
  const std::string inode = socketInode(portOf(serverAddress), portOf(clientAddress));
  if (inode.empty()) return {};
  const net::Socket self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return {};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) != "socket:[" + inode + "]") continue;
    const int number = std::stoi(entry.path().filename().string());
    net::Socket own(static_cast<int>(::syscall(SYS_pidfd_getfd, self.fd(), number, 0)));
    struct stat st {};
    if (own && ::fstat(own.fd(), &st) == 0 && std::to_string(st.st_ino) == inode) return own;
  }
  return {};
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { runner = newBackgroundService(*server, logInfo()); }
  void TearDown() override { stopServer(); }

  // Stops the runner as the main task does; fails (and abandons the server
  // rather than hang) if start does not return.
  void stopServer() {
    if (!runner) return;
    auto stopped = std::make_shared<std::promise<void>>();
    std::thread([stopped, r = runner.get()] {
      r->stop();
      stopped->set_value();
    }).detach();
    if (stopped->get_future().wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "start did not return after stop";
      runner.release();
      server.release();
      return;
    }
    runner.reset();
  }

  // Connects a client and waits until the server has registered it.
  net::Socket connectClient() {
    net::Socket client = test::connectWithRetry(port);
    EXPECT_TRUE(client.valid());
    EXPECT_TRUE(eventually([&] { return server->isConnected(); }));
    return client;
  }

  test::LogCapture logs{Level::Debug};  // debug: trace lines of big frames are too many
  MessageChannel radar{kQueueCapacity};
  MessageChannel control{kQueueCapacity};
  MessageChannel dump{kQueueCapacity};
  const int port = test::freePort();
  ActiveRoute route{test::wiredRoute(radar, control, dump)};
  std::unique_ptr<ControlServer> server =
      createControlServer({.host = "127.0.0.1:" + std::to_string(port)}, radar, route);
  std::unique_ptr<BackgroundService> runner;
};

TEST_F(ControlServerTest, ClientFramesReachControlThenDumpAsTheSameFrame) {
  net::Socket client = connectClient();
  const std::vector<TcpMessage> frames = {
      test::frame(252, {}),
      test::frame(253, {1, 2, 3, 4, 5, 6}),
      test::frame(14, pattern(4090, 1)),  // crosses the 4096-byte read buffer
      test::frame(251, pattern(0xFFFF, 2)),
      test::frame(0, {9}),
  };
  // All of them in one write, then one more frame byte by byte.
  std::vector<std::uint8_t> all;
  for (const TcpMessage& f : frames) all.insert(all.end(), f.data(), f.data() + f.size());
  ASSERT_TRUE(test::sendAll(client, all));
  const TcpMessage slow = test::frame(136, pattern(20, 3));
  for (std::uint8_t byte : bytesOf(slow)) ASSERT_TRUE(test::sendAll(client, {byte}));

  std::vector<TcpMessage> expected = frames;
  expected.push_back(slow);
  for (const TcpMessage& want : expected) {
    auto inControl = take(control);
    auto inDump = take(dump);
    ASSERT_TRUE(inControl && inDump);
    EXPECT_EQ(bytesOf(*inControl), bytesOf(want));
    EXPECT_TRUE(inControl->sameBytesAs(*inDump)) << "the dump queue gets the very same frame";
  }
  EXPECT_TRUE(logs.waitFor(Level::Debug, "65543 bytes message read from control port"));
  EXPECT_TRUE(logs.waitFor(Level::Debug, "Read register response/251, bytes 65543"));
}

TEST_F(ControlServerTest, FullControlQueueHoldsBackTheDumpQueueAndTheClient) {
  net::Socket client = connectClient();
  for (std::size_t i = 0; i < kQueueCapacity; ++i) control.send(test::frame(1, {}));
  const TcpMessage sent = test::frame(253, {7, 7});
  ASSERT_TRUE(test::sendFrame(client, sent));
  ASSERT_TRUE(logs.waitFor(Level::Debug, "10 bytes message read from control port"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dump.size(), 0u) << "nothing reaches the dump queue before the control queue";

  ASSERT_TRUE(take(control));  // one place free: the frame goes in, then to the dump queue
  auto inDump = take(dump);
  ASSERT_TRUE(inDump);
  EXPECT_EQ(bytesOf(*inDump), bytesOf(sent));
  for (std::size_t i = 1; i < kQueueCapacity; ++i) ASSERT_TRUE(take(control));
  auto inControl = take(control);
  ASSERT_TRUE(inControl);
  EXPECT_TRUE(inControl->sameBytesAs(*inDump));
}

// However a client leaves, every complete frame it sent arrives, an incomplete
// last one is dropped, and the port takes the next client.
TEST_F(ControlServerTest, EveryWayOfLeavingFreesThePortForTheNextClient) {
  const TcpMessage whole = test::frame(253, {1, 2, 3});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;  // sent after two whole frames
    bool reset;
    const char* error;
  };
  const Case cases[] = {
      {"orderly close", {}, false, "Error while reading from control port: EOF"},
      {"close inside a header",
       {5, 0, 253},
       false,
       "Error while reading from control port: unexpected EOF"},
      {"close inside a body",
       {10, 0, 253, 0, 0, 0, 0, 0, 1, 2, 3},
       false,
       "Error while reading from control port: unexpected EOF"},
      {"reset", {}, true, "Error while reading from control port: connection reset by peer"},
      {"connect and close at once", {}, false, "Error while reading from control port: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    net::Socket client = connectClient();
    const bool sendsFrames = std::string(c.name) != "connect and close at once";
    if (sendsFrames) {
      std::vector<std::uint8_t> bytes = bytesOf(whole);
      bytes.insert(bytes.end(), bytes.begin(), bytes.end());
      ASSERT_TRUE(test::sendAll(client, bytes));
      if (c.reset) {
        // A reset may discard what the server has not read yet; let it read first.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(take(control) && take(dump));
      }
      ASSERT_TRUE(test::sendAll(client, c.tail));
    }
    if (c.reset) {
      resetConnection(client);
    } else {
      client.close();
    }
    ASSERT_TRUE(logs.waitFor(Level::Warning, c.error));
    ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
    if (sendsFrames && !c.reset) {
      for (int i = 0; i < 2; ++i) {
        auto inControl = take(control);
        auto inDump = take(dump);
        ASSERT_TRUE(inControl && inDump);
        EXPECT_EQ(bytesOf(*inControl), bytesOf(whole));
        EXPECT_TRUE(inControl->sameBytesAs(*inDump));
      }
    }
    EXPECT_EQ(control.size(), 0u) << "the incomplete frame is dropped";
    EXPECT_EQ(dump.size(), 0u);
  }
  // The last client is served both ways.
  net::Socket client = connectClient();
  ASSERT_TRUE(test::sendFrame(client, whole));
  ASSERT_TRUE(take(control));
  radar.send(test::frame(136, {4, 5}));
  auto got = test::readFrame(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(bytesOf(*got), bytesOf(test::frame(136, {4, 5})));
}

TEST_F(ControlServerTest, RadarFramesReachTheClientOnlyWhileOneIsConnected) {
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  for (std::uint8_t i = 0; i < 5; ++i) radar.send(test::frame(14, {i}));
  ASSERT_TRUE(eventually([&] { return radar.size() == 0; })) << "dropped without a client";

  net::Socket client = connectClient();
  const std::vector<TcpMessage> frames = {test::frame(136, {}), test::frame(138, pattern(5000, 4)),
                                          test::frame(156, pattern(0xFFFF, 5)),
                                          test::frame(16, {1})};
  for (const TcpMessage& f : frames) radar.send(f);
  for (const TcpMessage& want : frames) {
    auto got = test::readFrame(client);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytesOf(*got), bytesOf(want)) << "the frames dropped before do not come late";
  }
  EXPECT_TRUE(logs.waitFor(Level::Debug, "65543 bytes written to control port"));
}

// The gate that spares the radar link the control queue is open exactly while
// a client is registered: from before its first frame until it has left,
// however it leaves.
TEST_F(ControlServerTest, RadarFramesGateIsOpenWhileAClientIsRegistered) {
  const FrameGate& gate = server->radarFramesGate();
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  EXPECT_FALSE(gate.isOpen());

  net::Socket client = connectClient();
  EXPECT_TRUE(gate.isOpen());
  {
    const net::Socket serverSide = serverSideOf(client);
    ASSERT_TRUE(serverSide.valid());
    ASSERT_EQ(::shutdown(serverSide.fd(), SHUT_WR), 0);  // the next write to the client fails
  }
  radar.send(test::frame(136, {1}));
  ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
  EXPECT_FALSE(gate.isOpen()) << "a failed write unregisters the client";
  client.close();

  net::Socket next = connectClient();
  EXPECT_TRUE(gate.isOpen());
  radar.send(test::frame(138, {2}));
  auto got = test::readFrame(next);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), 138);
  next.close();
  ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
  EXPECT_FALSE(gate.isOpen()) << "the client left";
}

// Frames each way are counted as they pass; radar frames dropped for want of
// a client are not.
TEST_F(ControlServerTest, CountsFramesEachWay) {
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  for (std::uint8_t i = 0; i < 5; ++i) radar.send(test::frame(14, {i}));
  ASSERT_TRUE(eventually([&] { return radar.size() == 0; }));
  EXPECT_FALSE(server->stats().connected);

  net::Socket client = connectClient();
  EXPECT_TRUE(server->stats().connected);
  const std::vector<TcpMessage> up = {test::frame(252, {}), test::frame(253, pattern(300, 1))};
  for (const TcpMessage& f : up) ASSERT_TRUE(test::sendFrame(client, f));
  for (std::size_t i = 0; i < up.size(); ++i) ASSERT_TRUE(take(dump));
  const std::vector<TcpMessage> down = {test::frame(136, {}), test::frame(138, pattern(5000, 4)),
                                        test::frame(16, {1})};
  for (const TcpMessage& f : down) radar.send(f);
  for (std::size_t i = 0; i < down.size(); ++i) ASSERT_TRUE(test::readFrame(client));
  EXPECT_TRUE(eventually([&] { return server->stats().framesSent == 3u; }));
  const ControlStats stats = server->stats();
  EXPECT_EQ(stats.bytesSent, down[0].size() + down[1].size() + down[2].size());
  EXPECT_EQ(stats.framesReceived, 2u);
  EXPECT_EQ(stats.bytesReceived, up[0].size() + up[1].size());

  client.close();
  EXPECT_TRUE(eventually([&] { return !server->stats().connected; }));
}

TEST_F(ControlServerTest, SecondClientIsRefusedUntilTheFirstHasLeft) {
  net::Socket first = connectClient();
  // The listener closes just after the first client is registered.
  ASSERT_TRUE(eventually([&] { return !test::connectOnce(port).valid(); }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(test::connectOnce(port).valid());
  ASSERT_TRUE(test::sendFrame(first, test::frame(252, {1})));
  ASSERT_TRUE(take(control));

  first.close();
  net::Socket second = connectClient();
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(test::sendFrame(second, test::frame(253, {2})));
  auto fromSecond = take(control);
  ASSERT_TRUE(fromSecond);
  EXPECT_EQ(bytesOf(*fromSecond), bytesOf(test::frame(253, {2})));
  radar.send(test::frame(134, {3}));
  auto toSecond = test::readFrame(second);
  ASSERT_TRUE(toSecond);
  EXPECT_EQ(bytesOf(*toSecond), bytesOf(test::frame(134, {3})));
}

// A client that never reads blocks the forwarding task and then the radar
// queue (as specified), but its own frames still flow, and once it is gone the
// queue drains and the port serves the next client.
TEST_F(ControlServerTest, ClientThatNeverReadsHoldsUpOnlyTheRadarQueue) {
  net::Socket stuck = connectClient();
  std::atomic<int> pushed{0};
  const TcpMessage big = test::frame(136, pattern(0xFFFF, 6));
  std::jthread pusher([&](std::stop_token stop) {
    while (radar.send(big, stop)) ++pushed;
  });
  ASSERT_TRUE(eventually([&] {
    const int before = pushed;
    if (radar.size() < kQueueCapacity) return false;
    std::this_thread::sleep_for(300ms);
    return radar.size() == kQueueCapacity && pushed == before;
  })) << "the radar queue fills once the client's socket buffers are full";

  ASSERT_TRUE(test::sendFrame(stuck, test::frame(253, {8})));
  auto fromStuck = take(control);
  ASSERT_TRUE(fromStuck);
  EXPECT_EQ(fromStuck->type(), 253);

  // The forwarding task's blocked write fails with the reset (a warning), or the
  // client is gone before its next write; either way the queue drains.
  resetConnection(stuck);
  ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
  pusher.request_stop();
  pusher.join();
  ASSERT_TRUE(eventually([&] { return radar.size() == 0; })) << "dropped without a client";

  net::Socket next = connectClient();
  const TcpMessage marker = test::frame(253, {42});
  radar.send(marker);
  // A big frame taken just before the client registered may still come first.
  std::optional<TcpMessage> got;
  for (int i = 0; i < 3; ++i) {
    got = test::readFrame(next);
    if (!got || got->type() == 253) break;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(bytesOf(*got), bytesOf(marker));
}

// After a failed write the client is no longer registered: radar frames are
// dropped, its own frames still reach the queues, and the port stays closed
// until its connection ends.
TEST_F(ControlServerTest, FailedWriteUnregistersTheClientWithoutEndingIt) {
  net::Socket client = connectClient();
  {
    const net::Socket serverSide = serverSideOf(client);
    ASSERT_TRUE(serverSide.valid());
    ASSERT_EQ(::shutdown(serverSide.fd(), SHUT_WR), 0);  // every write to the client now fails
  }

  radar.send(test::frame(136, {1}));
  ASSERT_TRUE(logs.waitFor(
      Level::Warning, "Disconnected from control server from " + net::localAddress(client.fd())));
  ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
  for (std::uint8_t i = 0; i < 3; ++i) radar.send(test::frame(136, {i}));
  ASSERT_TRUE(eventually([&] { return radar.size() == 0; }));
  EXPECT_EQ(logs.count(Level::Warning, "Disconnected from control server from"), 1)
      << "later radar frames are dropped, not written";

  ASSERT_TRUE(test::sendFrame(client, test::frame(253, {5})));
  auto fromClient = take(control);
  ASSERT_TRUE(fromClient);
  EXPECT_EQ(fromClient->type(), 253);
  ASSERT_TRUE(take(dump));
  EXPECT_FALSE(test::connectOnce(port).valid()) << "no listener while the client is still there";

  client.close();
  net::Socket next = connectClient();
  radar.send(test::frame(138, {6}));
  auto got = test::readFrame(next);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), 138);
}

// A client that a failed write unregistered is not closed by the shutdown,
// which closes only the registered client, and its frames still reach the queues.
// Destroying the server ends its read task and the forwarding task, and what
// that cuts short is not logged.
TEST_F(ControlServerTest, DestructionEndsTheReadTaskOfAnUnregisteredClient) {
  net::Socket client = connectClient();
  {
    const net::Socket serverSide = serverSideOf(client);
    ASSERT_TRUE(serverSide.valid());
    ASSERT_EQ(::shutdown(serverSide.fd(), SHUT_WR), 0);  // every write to the client now fails
  }
  radar.send(test::frame(136, {1}));
  ASSERT_TRUE(eventually([&] { return !server->isConnected(); }));
  stopServer();
  ASSERT_TRUE(test::sendFrame(client, test::frame(253, {5})));
  ASSERT_TRUE(take(control)) << "the client is still served after the shutdown";
  ASSERT_TRUE(take(dump));

  const int threads = test::runningThreads();
  logs.clear();
  {
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    if (destroyed.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the destructor did not return";
      std::_Exit(1);
    }
  }
  EXPECT_TRUE(eventually([&] { return test::runningThreads() == threads - 2; }))
      << "the read task and the forwarding task end: " << threads - test::runningThreads();
  EXPECT_EQ(logs.entries().size(), 0u) << logs.entries().front().line;
}

// The server's end of a client that has left is closed at once, not when the
// next client comes, however the client left.
TEST_F(ControlServerTest, LeavingClientsDescriptorIsClosedWithoutANextClient) {
  std::string listener = newListener(port, "");
  ASSERT_FALSE(listener.empty());
  const int before = openDescriptors();  // the listener
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    net::Socket client = connectClient();
    if (reset) {
      resetConnection(client);
    } else {
      client.close();
    }
    listener = newListener(port, listener);
    ASSERT_FALSE(listener.empty());
    EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }))
        << openDescriptors() - before << " descriptors more than before";
  }
}

// A client that resets right after connecting is logged with its address,
// taken at accept: asked for later, it is gone with the connection.
TEST_F(ControlServerTest, ClientThatResetsAtOnceIsLoggedWithItsAddress) {
  std::string listener;
  for (int i = 0; i < 10; ++i) {
    listener = newListener(port, listener);
    ASSERT_FALSE(listener.empty());
    net::Socket client = test::connectOnce(port);
    ASSERT_TRUE(client.valid());
    const std::string address = net::localAddress(client.fd());
    resetConnection(client);
    // The reading comes after the line that registers the client.
    ASSERT_TRUE(logs.waitFor(Level::Warning, "Error while reading from control port", i + 1));
    EXPECT_EQ(logs.count(Level::Info, "Connected to control server from " + address), 1) << address;
  }
}

TEST_F(ControlServerTest, ShutdownWithoutClientEndsQuietly) {
  ASSERT_TRUE(eventually([&] { return listening(port); }));
  stopServer();
  EXPECT_EQ(logs.count(Level::Info, "Shutdown control connection"), 0);
  EXPECT_EQ(logs.count(Level::Panic, ""), 0);
  EXPECT_FALSE(listening(port));
}

TEST_F(ControlServerTest, ShutdownWithClientClosesIt) {
  net::Socket client = connectClient();
  stopServer();
  EXPECT_EQ(logs.count(Level::Info, "Shutdown control connection"), 1);
  EXPECT_TRUE(test::closedByPeer(client));
  EXPECT_FALSE(listening(port));
  // Radar frames are still taken and dropped after the shutdown.
  for (std::uint8_t i = 0; i < 60; ++i) radar.send(test::frame(14, {i}));
  EXPECT_TRUE(eventually([&] { return radar.size() == 0; }));
}

TEST_F(ControlServerTest, TransientAcceptFailureIsRetried) {
  // Leave exactly one free descriptor when the server listens again after a
  // client: the listen takes it, and accept then fails with "too many open
  // files" until descriptors are free again. (A blocked accept has its
  // descriptor already, so the shortage must come before accept is called.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (a pipe to check an
  // object's type, the memory statistics), so the count cannot be held exact
  // there; the plain build runs this test.
  GTEST_SKIP() << "the sanitizer runtime uses descriptors of its own";
#endif
  const int knockerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(knockerFd, 0);
  net::Socket knocker(knockerFd);
  net::Socket first = connectClient();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(knockerFd)) >= 0;) fillers.push_back(fd);

  // The server closes its end once the client has ended its side: that frees
  // the one descriptor that the next listen takes.
  ASSERT_EQ(::shutdown(first.fd(), SHUT_WR), 0);
  const bool warned = logs.waitFor(
      Level::Warning, "Accept error on control port, trying again: accept tcp 127.0.0.1:" +
                          std::to_string(port) + ": too many open files");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(knockerFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(warned);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(logs.waitFor(Level::Info, "Connected to control server from", 2));
  EXPECT_TRUE(eventually([&] { return server->isConnected(); }));
  EXPECT_EQ(logs.count(Level::Panic, ""), 0);
}

// Shutdown at any moment ends start: right after it began, and while it is
// about to listen again after a client left.
TEST(ControlServerShutdown, EndsStartAtAnyMoment) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    MessageChannel radar(kQueueCapacity), control(kQueueCapacity), dump(kQueueCapacity);
    const int port = test::freePort();
    ActiveRoute route(test::wiredRoute(radar, control, dump));
    auto server = createControlServer({.host = "127.0.0.1:" + std::to_string(port)}, radar, route);
    auto runner = newBackgroundService(*server, logInfo());
    if (round % 2 == 1) {
      net::Socket client = test::connectWithRetry(port);
      ASSERT_TRUE(client.valid());
      ASSERT_TRUE(eventually([&] { return server->isConnected(); }));
      client.close();  // the server is about to listen again when the stop comes
    }
    auto stopped = std::async(std::launch::async, [&] { runner->stop(); });
    if (stopped.wait_for(kWait) != std::future_status::ready) {
      // Abandon everything rather than hang.
      ADD_FAILURE() << "start did not return after stop";
      std::_Exit(1);
    }
    runner.reset();
    EXPECT_FALSE(listening(port)) << "no listener is left open";
  }
}

void startOn(const std::string& address) {
  MessageChannel radar(kQueueCapacity);
  MessageChannel control(kQueueCapacity);
  MessageChannel dump(kQueueCapacity);
  ActiveRoute route(test::wiredRoute(radar, control, dump));
  createControlServer({.host = address}, radar, route)->start();
}

TEST(ControlServerDeathTest, FailedListenEndsTheProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::Listener occupied;
  EXPECT_EXIT(
      startOn(occupied.address()), ::testing::ExitedWithCode(2),
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen tcp 127\\.0\\.0\\.1:[0-9]+: "
      "address already in use");
}

}  // namespace
}  // namespace orlim
