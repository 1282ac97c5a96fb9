// Slow consumers of the real orlim-proxy binary: a broadcast client that stops
// reading, one that reads too slowly, one whose process is stopped, one that
// vanished from the network, and a control client that stops reading, each on
// a port with a send timeout; and the same stalled client on a port without
// one, which holds the radar back and loses nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "netns.h"
#include "numbered_stream.h"
#include "running.h"

namespace orlim::test {
namespace {

// Small enough that a client which stops reading is full after a few frames;
// the peer's send buffer still takes a few megabytes before the relay sees it.
constexpr int kSmallWindow = 4096;

// The fake radar's stream of numbered frames (of type 1, as StreamReader
// reads them), sent in a task of its own until finish(), which ends it with
// its end mark. Steady rather than flat out: at a few megabytes a second a
// client that stops reading still fills its window within a second or two,
// and the clients that read keep up however busy the machine is.
class RadarFeed {
 public:
  // By default about 6 kB a millisecond.
  explicit RadarFeed(const net::Socket& link, int framesPerPause = 8,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(1))
      : link_(link),
        framesPerPause_(framesPerPause),
        pause_(pause),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  ~RadarFeed() {
    if (!thread_.joinable()) return;
    // A relay that stopped reading the radar would hold the task in its write.
    thread_.request_stop();
    link_.shutdownBoth();
  }
  RadarFeed(const RadarFeed&) = delete;
  RadarFeed& operator=(const RadarFeed&) = delete;

  // Frames sent so far.
  std::uint32_t sent() const { return sent_; }

  // Ends the stream with its end mark. False when the relay no longer took
  // the frames: the link is then cut, so that the task can end.
  bool finish() {
    thread_.request_stop();
    const bool ended = eventually([&] { return done_.load(); });
    if (!ended) link_.shutdownBoth();
    thread_.join();
    return ended && endMarkSent_;
  }

 private:
  void run(const std::stop_token& stop) {
    std::uint32_t seq = 0;
    while (!stop.stop_requested()) {
      for (int i = 0; i < framesPerPause_; ++i) {
        if (!sendFrame(link_, numbered(1, seq))) {
          done_ = true;
          return;
        }
        sent_ = ++seq;
      }
      std::this_thread::sleep_for(pause_);
    }
    endMarkSent_ = sendFrame(link_, endOfStream(seq));
    done_ = true;
  }

  const net::Socket& link_;
  const int framesPerPause_;
  const std::chrono::milliseconds pause_;
  std::atomic<std::uint32_t> sent_{0};
  std::atomic<bool> done_{false};
  bool endMarkSent_ = false;  // read once the task has ended
  std::jthread thread_;       // last: starts once the fields above exist
};

// A client of the broadcast port, once the relay has registered it.
net::Socket registered(const Process& proxy, int port, const Dial& how = {}) {
  net::Socket s = dial(port, how);
  EXPECT_TRUE(s.valid());
  if (s) {
    EXPECT_TRUE(proxy.waitForOutput(
        logEntry("info", "Connected to broadcast server from " + net::localAddress(s.fd()))))
        << proxy.output();
  }
  return s;
}

// Every frame that the feed sent reached the reader, whole and in order.
void expectWholeStream(StreamReader& reader, const RadarFeed& feed, const char* who) {
  reader.join();
  EXPECT_EQ(reader.failure, "") << who;
  EXPECT_EQ(reader.count.load(), feed.sent()) << who;
}

RelayConfig withPort(BroadcastConfig port) {
  port.filter = {"*"};
  return {.broadcasts = std::vector<BroadcastConfig>{port}, .logLevel = "info"};
}

// The two ways in which a stall shows. A busy radar fills the stalled
// client's send buffer: the relay's writes stop making progress and its own
// clock runs out. A quiet radar never fills it: the kernel takes every write,
// and it is the TCP user timeout, set to the send timeout, that gives up on a
// peer whose window stays shut.
struct Pace {
  const char* name;
  int framesPerPause;
  std::chrono::milliseconds pause;
  std::uint32_t framesAfterDrop;  // what the others must still get afterwards
};

void PrintTo(const Pace& pace, std::ostream* out) { *out << pace.name; }

class StalledE2e : public ::testing::TestWithParam<Pace> {
 protected:
  std::unique_ptr<RadarFeed> feed(const net::Socket& link) const {
    return std::make_unique<RadarFeed>(link, GetParam().framesPerPause, GetParam().pause);
  }
};

INSTANTIATE_TEST_SUITE_P(SlowConsumersE2e, StalledE2e,
                         ::testing::Values(Pace{"BusyRadar", 8, std::chrono::milliseconds(1), 1000},
                                           Pace{"QuietRadar", 1, std::chrono::milliseconds(5), 20}),
                         [](const ::testing::TestParamInfo<Pace>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(StalledE2e, BroadcastClientIsDroppedAfterItsTimeoutWhileTheOthersGetEveryFrame) {
  TempDir dir;
  const int port = freePort();
  // A backlog limit far beyond what the stall lets pile up: the timeout alone drops it.
  auto running = startRunning(
      dir, withPort({.host = loopback(port), .sendTimeout = "500ms", .maxBacklog = "1GiB"}));
  const Process& proxy = *running->proxy;
  net::Socket first = registered(proxy, port);
  net::Socket second = registered(proxy, port);
  net::Socket stalled = registered(proxy, port, {.receiveBuffer = kSmallWindow});
  const std::string stalledAddress = net::localAddress(stalled.fd());

  StreamReader firstReader(first, 0u);
  StreamReader secondReader(second, 0u);
  const std::unique_ptr<RadarFeed> radar = feed(running->link);
  ASSERT_TRUE(proxy.waitForOutput(logEntry(
      "warning", "Dropped slow broadcast client " + stalledAddress + ": no progress for 500ms")))
      << proxy.output();
  // The radar is read on, and the others take what follows.
  const std::uint32_t atDrop = radar->sent();
  const std::uint32_t after = atDrop + GetParam().framesAfterDrop;
  EXPECT_TRUE(eventually([&] { return firstReader.count > after && secondReader.count > after; }))
      << "the clients that read got no more after the drop";
  EXPECT_TRUE(closedByPeer(stalled));
  ASSERT_TRUE(radar->finish());
  expectWholeStream(firstReader, *radar, "first");
  expectWholeStream(secondReader, *radar, "second");
  EXPECT_EQ(proxy.countOutput("Dropped slow broadcast client "), 1) << proxy.output();
}

// A client that reads a little at a time makes progress, so no timeout finds
// it; its backlog grows until it passes the limit.
TEST(SlowConsumersE2e, SlowClientIsDroppedAtItsBacklogLimitWhileTheOthersGetEveryFrame) {
  TempDir dir;
  const int port = freePort();
  auto running = startRunning(
      dir, withPort({.host = loopback(port), .sendTimeout = "1h", .maxBacklog = "1MiB"}));
  const Process& proxy = *running->proxy;
  net::Socket fast = registered(proxy, port);
  net::Socket slow = registered(proxy, port, {.receiveBuffer = kSmallWindow});
  const std::string slowAddress = net::localAddress(slow.fd());

  // 512 bytes every few milliseconds, until told to take the rest at once.
  std::atomic<std::size_t> slowBytes{0};
  std::atomic<bool> drain{false};
  std::atomic<bool> slowEnded{false};
  std::jthread slowReader([&](std::stop_token stop) {
    std::vector<std::uint8_t> buffer(1 << 16);
    while (!stop.stop_requested()) {
      if (staysQuiet(slow, std::chrono::milliseconds(2))) continue;
      const net::IoResult r = net::readSome(slow.fd(), buffer.data(), drain ? buffer.size() : 512);
      if (!r.ok() || r.bytes == 0) break;
      slowBytes += r.bytes;
      if (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    slowEnded = true;
  });
  StreamReader fastReader(fast, 0u);
  RadarFeed feed(running->link);
  ASSERT_TRUE(proxy.waitForOutput(logEntry(
      "warning", "Dropped slow broadcast client " + slowAddress + ": backlog over 1048576 bytes")))
      << proxy.output();
  EXPECT_GT(slowBytes.load(), 0u) << "the slow client read nothing";
  drain = true;  // what the relay had handed to the kernel before the drop still comes
  EXPECT_TRUE(eventually([&] { return slowEnded.load(); })) << "the slow client was not closed";
  const std::uint32_t atDrop = feed.sent();
  EXPECT_TRUE(eventually([&] { return fastReader.count > atDrop + 1000; }));
  ASSERT_TRUE(feed.finish());
  expectWholeStream(fastReader, feed, "fast");
  EXPECT_EQ(proxy.countOutput("Dropped slow broadcast client "), 1) << proxy.output();
}

// A client in a process of its own, which connects and is then stopped with
// SIGSTOP: its kernel takes data until the window is full, then nothing more
// moves. Killed and reaped at the end, whatever happened.
class StoppedClient {
 public:
  explicit StoppedClient(int port) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) runChild(pipeEnds[1], port);
    ::close(pipeEnds[1]);
    std::uint16_t localPort = 0;
    if (pid_ > 0 && ::read(pipeEnds[0], &localPort, sizeof localPort) == sizeof localPort) {
      address_ = loopback(localPort);
    }
    ::close(pipeEnds[0]);
  }
  ~StoppedClient() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedClient(const StoppedClient&) = delete;
  StoppedClient& operator=(const StoppedClient&) = delete;

  // Its address as the relay shows it; empty when it could not connect.
  const std::string& address() const { return address_; }

  // Stops the process; true once it is stopped.
  bool stop() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }

 private:
  // Only calls that are safe after a fork of a process with threads.
  [[noreturn]] static void runChild(int report, int port) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    // Holds no descriptor of the test's: a radar link or a client of its stays its own.
    ::dup2(report, 3);
    ::close_range(4, ~0u, 0);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kSmallWindow, sizeof kSmallWindow);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) _exit(1);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
    const std::uint16_t localPort = ntohs(local.sin_port);
    if (::write(3, &localPort, sizeof localPort) != sizeof localPort) _exit(1);
    for (;;) ::pause();
  }

  pid_t pid_ = -1;
  std::string address_;
};

TEST(SlowConsumersE2e, StoppedClientProcessIsFoundByTheSendTimeout) {
  TempDir dir;
  const int port = freePort();
  auto running = startRunning(
      dir, withPort({.host = loopback(port), .sendTimeout = "500ms", .maxBacklog = "1GiB"}));
  const Process& proxy = *running->proxy;
  net::Socket reader = registered(proxy, port);
  StoppedClient stopped(port);
  ASSERT_NE(stopped.address(), "");
  ASSERT_TRUE(proxy.waitForOutput(
      logEntry("info", "Connected to broadcast server from " + stopped.address())));
  ASSERT_TRUE(stopped.stop());

  StreamReader streamReader(reader, 0u);
  RadarFeed feed(running->link);
  ASSERT_TRUE(proxy.waitForOutput(logEntry(
      "warning", "Dropped slow broadcast client " + stopped.address() + ": no progress for 500ms")))
      << proxy.output();
  const std::uint32_t atDrop = feed.sent();
  EXPECT_TRUE(eventually([&] { return streamReader.count > atDrop + 1000; }));
  ASSERT_TRUE(feed.finish());
  expectWholeStream(streamReader, feed, "reader");
}

// A peer that vanished without a word: in a network of the test's own its
// address, ::1, is taken off the loopback, so nothing sent to it arrives and
// no acknowledgement comes back, while IPv4 goes on. The radar sends so little
// that the relay's writes never stall: only the send timeout, set as the
// socket's TCP user timeout, can find it.
TEST(SlowConsumersE2e, VanishedPeerIsFoundByTheSendTimeout) {
  std::string why;
  const bool entered = runInPrivateNetwork(why, [] {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    TempDir dir;
    const int port = freePort();
    // Every address of both families: an IPv4 client stays when ::1 goes.
    auto running = startRunning(dir, withPort({.host = ":" + std::to_string(port),
                                               .sendTimeout = "500ms",
                                               .maxBacklog = "1GiB"}));
    const Process& proxy = *running->proxy;
    net::Socket reader = registered(proxy, port);
    net::Socket vanishing = registered(proxy, port, {.server = "::1"});
    const std::string vanishingAddress = net::localAddress(vanishing.fd());

    StreamReader streamReader(reader, 0u);
    RadarFeed feed(running->link, 1, std::chrono::milliseconds(20));
    ASSERT_TRUE(readFrame(vanishing).has_value()) << "served before it vanishes";
    std::string failure;
    ASSERT_TRUE(PrivateNetwork::removeIpv6Loopback(failure)) << failure;
    // Found through a failed write, or by the relay's own watch of the socket.
    ASSERT_TRUE(eventually([&] {
      return proxy.countOutput("Disconnected from broadcast server from " + vanishingAddress +
                               "\"") +
                 proxy.countOutput("Dropped slow broadcast client " + vanishingAddress + ": ") >
             0;
    })) << proxy.output();
    const std::uint32_t atDrop = feed.sent();
    EXPECT_TRUE(eventually([&] { return streamReader.count > atDrop + 10; }));
    ASSERT_TRUE(feed.finish());
    expectWholeStream(streamReader, feed, "IPv4 client");
  });
  if (!entered) GTEST_SKIP() << why;
}

TEST_P(StalledE2e, ControlClientIsDroppedAndThePortListensAgain) {
  TempDir dir;
  const int controlPort = freePort();
  const int port = freePort();
  auto running = startRunning(dir, {
                                       .control = loopback(controlPort),
                                       .controlSendTimeout = "500ms",
                                       .controlMaxBacklog = "1GiB",
                                       .broadcasts = {{{loopback(port), {"*"}}}},
                                       .logLevel = "info",
                                   });
  const Process& proxy = *running->proxy;
  // A broadcast client without limits sees the whole stream: the stall on the
  // control port cost nobody a frame.
  net::Socket reader = registered(proxy, port);
  net::Socket stalled = dial(controlPort, {.receiveBuffer = kSmallWindow});
  ASSERT_TRUE(stalled.valid());
  const std::string stalledAddress = net::localAddress(stalled.fd());
  ASSERT_TRUE(
      proxy.waitForOutput(logEntry("info", "Connected to control server from " + stalledAddress)));

  StreamReader streamReader(reader, 0u);
  const std::unique_ptr<RadarFeed> radar = feed(running->link);
  ASSERT_TRUE(proxy.waitForOutput(logEntry(
      "warning", "Dropped slow control client " + stalledAddress + ": no progress for 500ms")))
      << proxy.output();
  EXPECT_TRUE(closedByPeer(stalled));

  // The next control client is taken and is given the radar's frames, whole and in order.
  net::Socket next = dial(controlPort);
  ASSERT_TRUE(next.valid());
  ASSERT_TRUE(proxy.waitForOutput(
      logEntry("info", "Connected to control server from " + net::localAddress(next.fd()))));
  std::optional<TcpMessage> previous;
  for (int i = 0; i < 100; ++i) {
    std::optional<TcpMessage> got = readFrame(next);
    ASSERT_TRUE(got.has_value()) << "frame " << i;
    ASSERT_EQ(bytesOf(*got), bytesOf(numbered(1, numberOf(*got)))) << "frame " << i;
    if (previous) {
      ASSERT_EQ(numberOf(*got), numberOf(*previous) + 1) << "frame " << i;
    }
    previous = got;
  }
  ASSERT_TRUE(radar->finish());
  expectWholeStream(streamReader, *radar, "broadcast client");
  EXPECT_EQ(proxy.countOutput("Dropped slow control client "), 1) << proxy.output();
}

// Without the new keys nothing changes: the port waits for its slowest
// client. While a client that does not read stays, the radar cannot send a
// stream larger than everything that lies between it and that client (the
// kernel's buffers of three sockets and the relay's queues hold less than
// kHeldBack); once it leaves, everything flows again and nothing was lost.
// The hold is not silent: after 5 s a warning names the port, the client and
// the key that would drop it, the metrics show it, and an info line follows
// when frames move again.
TEST(SlowConsumersE2e, WithoutTheKeysAClientThatDoesNotReadHoldsThePortBackAndNothingIsLost) {
  constexpr std::size_t kHeldBack = 64u << 20;
  TempDir dir;
  const int port = freePort();
  const int metricsPort = freePort();
  RelayConfig config = withPort({.host = loopback(port)});
  config.metrics = loopback(metricsPort);
  auto running = startRunning(dir, config);
  const Process& proxy = *running->proxy;
  net::Socket first = registered(proxy, port);
  net::Socket second = registered(proxy, port);
  net::Socket stalled = registered(proxy, port, {.receiveBuffer = kSmallWindow});
  const std::string stalledAddress = net::localAddress(stalled.fd());

  std::uint32_t frames = 0;
  for (std::size_t bytes = 0; bytes < kHeldBack; ++frames) bytes += numbered(1, frames).size();
  StreamReader firstReader(first, 0u);
  StreamReader secondReader(second, 0u);
  std::atomic<bool> radarDone{false};
  std::jthread radar([&] {
    for (std::uint32_t seq = 0; seq < frames; ++seq) {
      if (!sendFrame(running->link, numbered(1, seq))) return;
    }
    sendFrame(running->link, endOfStream(frames));
    radarDone = true;
  });
  // Nothing is held for certain until all of it could have gone: a wait that
  // ends only when the relay lets the stream through, which it must not.
  EXPECT_FALSE(eventually([&] { return radarDone.load(); }, std::chrono::seconds(2)))
      << "the radar was not held back";
  EXPECT_LT(firstReader.count.load(), frames);
  EXPECT_LT(secondReader.count.load(), frames);
  EXPECT_EQ(proxy.countOutput("Disconnected from broadcast server from " + stalledAddress + "\""),
            0);
  const std::string by = "{by=\"broadcast " + loopback(port) + "\"}";
  EXPECT_TRUE(proxy.waitForOutput("level=warning msg=\"Broadcast port " + loopback(port) +
                                  " has held the radar link back for 5s: its client " +
                                  stalledAddress +
                                  " takes no frames (broadcasts[].sendTimeout would drop it)\""))
      << proxy.output();
  EXPECT_EQ(metricSample(metricsPort, "orlim_radar_held_back" + by), 1);
  EXPECT_EQ(metricSample(metricsPort, "orlim_radar_held_back{by=\"recorder\"}"), 0);

  stalled.close();
  const bool flowing = eventually([&] { return radarDone.load(); });
  EXPECT_TRUE(flowing) << "the radar is still held back";
  if (!flowing) running->link.shutdownBoth();
  radar.join();
  firstReader.join();
  secondReader.join();
  EXPECT_EQ(firstReader.failure, "");
  EXPECT_EQ(secondReader.failure, "");
  EXPECT_EQ(firstReader.count.load(), frames);
  EXPECT_EQ(secondReader.count.load(), frames);
  EXPECT_EQ(proxy.countOutput("Dropped slow"), 0) << proxy.output();
  EXPECT_TRUE(proxy.waitForOutput("level=info msg=\"Frames move again: the broadcast port " +
                                  loopback(port) + " no longer holds the radar link back\""))
      << proxy.output();
  EXPECT_EQ(proxy.countOutput("has held the radar link back"), 1) << proxy.output();
  EXPECT_EQ(metricSample(metricsPort, "orlim_radar_held_back" + by), 0);
  EXPECT_GE(metricSample(metricsPort, "orlim_radar_held_back_seconds_total" + by), 5);
}

}  // namespace
}  // namespace orlim::test
