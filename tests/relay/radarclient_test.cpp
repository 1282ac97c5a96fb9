// The radar client in-process, against a fake radar on loopback and real
// queues: fan-out order, back-pressure, reconnection, control frames and
// descriptors.

#include "relay/radarclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "log_capture.h"
#include "netns.h"
#include "proc_self.h"
#include "wiring.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::LogCapture;
using test::openDescriptors;
using test::take;

// The queues of the wiring; broadcast queues as many as asked.
struct Queues {
  explicit Queues(int broadcasts, std::size_t capacity = kQueueCapacity)
      : radar(capacity), control(kQueueCapacity), dump(capacity) {
    for (int i = 0; i < broadcasts; ++i) {
      broadcast.push_back(std::make_unique<MessageChannel>(capacity));
    }
  }
  std::vector<MessageChannel*> broadcastList() const {
    std::vector<MessageChannel*> list;
    for (const auto& b : broadcast) list.push_back(b.get());
    return list;
  }
  // Every queue the radar client writes, in the order it writes them.
  std::vector<MessageChannel*> outputs() {
    std::vector<MessageChannel*> list = {&radar, &dump};
    for (const auto& b : broadcast) list.push_back(b.get());
    return list;
  }
  MessageChannel radar;
  MessageChannel control;
  MessageChannel dump;
  std::vector<std::unique_ptr<MessageChannel>> broadcast;
};

// A radar client whose connect task runs until the test ends.
class RunningClient {
 public:
  RunningClient(const std::string& host, std::int64_t connectTimeout, Queues& queues,
                std::int64_t idleTimeout = 0, const FrameGate* radarGate = nullptr)
      : route_(test::wiredRoute(queues.radar, queues.control, queues.dump, queues.broadcastList(),
                                radarGate)),
        client_(createRadarClient({host, std::chrono::milliseconds(connectTimeout),
                                   std::chrono::milliseconds(idleTimeout)},
                                  route_, queues.control)),
        task_([this](std::stop_token stop) { client_->connect(stop); }) {}
  RadarClient& operator*() { return *client_; }
  RadarClient* operator->() { return client_.get(); }

 private:
  ActiveRoute route_;
  std::unique_ptr<RadarClient> client_;
  std::jthread task_;  // stopped and joined first, when the test ends
};

bool sameBytes(const TcpMessage& a, const TcpMessage& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// A body whose bytes count up from `first` in steps of 13.
std::vector<std::uint8_t> body(std::size_t length, std::uint8_t first) {
  return test::pattern(length, first, 13);
}

class FanOut : public testing::TestWithParam<int> {};

// Every frame reaches every queue, in the order read, as one shared allocation.
TEST_P(FanOut, EveryQueueGetsEveryFrameInOrder) {
  LogCapture logs(Level::Debug);
  test::Listener radar;
  Queues queues(GetParam());
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));

  std::vector<TcpMessage> frames = {
      test::frame(14, body(10, 1)),   test::frame(7, {}),
      test::frame(136, body(256, 2)), test::frame(156, body(65535, 3)),
      test::frame(251, body(1, 4)),   test::frame(138, body(4000, 5)),
  };
  for (const TcpMessage& f : frames) ASSERT_TRUE(test::sendFrame(link, f));
  // A burst in one write, of sizes that leave frames cut at every point of the
  // read-ahead buffer's end: read together, handed out together, in order.
  std::string burst;
  for (std::uint8_t i = 0; i < 40; ++i) {
    frames.push_back(test::frame(154, body(97 * i % 700, i)));
    burst.append(reinterpret_cast<const char*>(frames.back().data()), frames.back().size());
  }
  ASSERT_TRUE(net::writeAll(link.fd(), burst.data(), burst.size()).ok());

  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::optional<TcpMessage> first;
    for (MessageChannel* queue : queues.outputs()) {
      std::optional<TcpMessage> got = take(*queue);
      ASSERT_TRUE(got) << "frame " << i;
      EXPECT_TRUE(sameBytes(*got, frames[i])) << "frame " << i;
      if (!first) first = got;
      EXPECT_TRUE(got->sameBytesAs(*first)) << "frame " << i << ": the queues hold copies";
    }
  }
  for (MessageChannel* queue : queues.outputs()) EXPECT_EQ(queue->size(), 0u);

  // One message line per frame, in the order read.
  int at = 0;
  for (const char* line :
       {"New signals (GROUND)/14, bytes 18", "Unknown message/7, bytes 8",
        "Trace (GROUND)/136, bytes 264", "Trace (ANTIDRONE)/156, bytes 65543",
        "Read register response/251, bytes 9", "Post-trace (GROUND)/138, bytes 4008"}) {
    at = logs.find(line, at);
    EXPECT_GE(at, 0) << line;
    EXPECT_EQ(logs.count(Level::Debug, line), 1) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Broadcasts, FanOut, testing::Values(0, 2), [](const auto& info) {
  return std::to_string(info.param) + "Broadcasts";
});

// Frames that arrive together are handed out together, and the log still
// tells them one by one: each frame's "Read:" line, then its message line.
TEST(RadarClient, EachFramesMessageLineFollowsItsReadLine) {
  LogCapture logs(Level::Trace);
  test::Listener radar;
  Queues queues(1);
  // A full dump queue holds the hand-out right after the radar queue.
  const TcpMessage filler = test::frame(0, {0xEE});
  for (std::size_t i = 0; i < kQueueCapacity; ++i) queues.dump.send(filler);
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  const std::vector<TcpMessage> frames = {test::frame(14, {7, 9}), test::frame(136, {}),
                                          test::frame(7, {1})};
  std::string burst;
  for (const TcpMessage& f : frames) {
    burst.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  ASSERT_TRUE(net::writeAll(link.fd(), burst.data(), burst.size()).ok());

  // All three reached the radar queue before the full dump queue held them: one batch.
  ASSERT_TRUE(test::eventually([&] { return queues.radar.size() == frames.size(); }));
  const std::vector<std::string> expected = {
      "Read: [2 0 14 3 4 5 6 7 7 9]", "New signals (GROUND)/14, bytes 10",
      "Read: [0 0 136 3 4 5 6 7]",    "Trace (GROUND)/136, bytes 8",
      "Read: [1 0 7 3 4 5 6 7 1]",    "Unknown message/7, bytes 9"};
  std::vector<std::string> logged;
  for (const auto& e : logs.entries()) {
    for (const std::string& text : expected) {
      if (e.line.find(text) != std::string::npos) logged.push_back(text);
    }
  }
  EXPECT_EQ(logged, expected);
}

// With every queue full, freeing them one by one shows the order in which the
// frame is handed out: radar queue, dump queue, then the broadcast queues.
TEST(RadarClient, HandsOutInQueueOrder) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(2, 1);
  const TcpMessage filler = test::frame(0, {0xEE});
  for (MessageChannel* queue : queues.outputs()) queue->send(filler);
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  const TcpMessage frame = test::frame(136, body(20, 9));
  ASSERT_TRUE(test::sendFrame(link, frame));

  const std::vector<MessageChannel*> order = queues.outputs();
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("queue " + std::to_string(i));
    std::optional<TcpMessage> old = take(*order[i]);
    ASSERT_TRUE(old);
    EXPECT_TRUE(sameBytes(*old, filler));
    std::optional<TcpMessage> got = take(*order[i]);
    ASSERT_TRUE(got);
    EXPECT_TRUE(sameBytes(*got, frame));
    // The queues after this one still hold only their filler.
    for (std::size_t j = i + 1; j < order.size(); ++j) EXPECT_EQ(order[j]->size(), 1u) << j;
  }
}

// While its gate is shut the radar queue (to the control port) is skipped and
// every other queue still gets every frame; once it opens, the frames read
// from then on go there too, in order.
TEST(RadarClient, RadarQueueGetsFramesOnlyWhileItsGateIsOpen) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(1);
  FrameGate gate;
  RunningClient client(radar.address(), 100, queues, 0, &gate);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  const struct {
    bool open;
    std::uint8_t type;
  } steps[] = {{false, 14}, {true, 136}, {true, 138}, {false, 156}, {true, 16}};
  for (const auto& step : steps) {
    SCOPED_TRACE("type " + std::to_string(step.type));
    if (step.open) {
      gate.open();
    } else {
      gate.shut();
    }
    const TcpMessage frame = test::frame(step.type, body(40, step.type));
    ASSERT_TRUE(test::sendFrame(link, frame));
    // The radar queue is written first: once the last queue has the frame,
    // the radar queue has it or never will.
    std::optional<TcpMessage> last = take(*queues.broadcast[0]);
    ASSERT_TRUE(last);
    EXPECT_TRUE(sameBytes(*last, frame));
    std::optional<TcpMessage> dumped = take(queues.dump);
    ASSERT_TRUE(dumped);
    EXPECT_TRUE(sameBytes(*dumped, frame));
    if (step.open) {
      std::optional<TcpMessage> got = take(queues.radar);
      ASSERT_TRUE(got);
      EXPECT_TRUE(sameBytes(*got, frame));
    }
    EXPECT_EQ(queues.radar.size(), 0u);
  }
}

// A full dump queue holds the client: the frame being handed out has reached
// the radar queue only, and nothing more is read from the radar until the dump
// queue has room again. Nothing is dropped.
TEST(RadarClient, FullQueueHoldsTheReader) {
  LogCapture logs(Level::Debug);
  test::Listener radar;
  Queues queues(2);
  const TcpMessage filler = test::frame(0, {0xEE});
  for (std::size_t i = 0; i < kQueueCapacity; ++i) queues.dump.send(filler);
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  std::vector<TcpMessage> frames;
  for (std::uint8_t i = 0; i < 3; ++i) frames.push_back(test::frame(14, body(30, i)));
  // The first frame alone, so that it is read alone: frames that arrive
  // together are handed out together.
  ASSERT_TRUE(test::sendFrame(link, frames[0]));
  ASSERT_TRUE(test::eventually([&] { return queues.radar.size() == 1; }));
  for (std::size_t i = 1; i < frames.size(); ++i) ASSERT_TRUE(test::sendFrame(link, frames[i]));
  std::this_thread::sleep_for(300ms);  // time in which a second frame would have been read
  EXPECT_EQ(queues.radar.size(), 1u);
  EXPECT_EQ(queues.broadcast[0]->size(), 0u);
  EXPECT_EQ(queues.broadcast[1]->size(), 0u);
  EXPECT_EQ(queues.dump.size(), kQueueCapacity);
  EXPECT_EQ(logs.count(Level::Debug, "New signals (GROUND)/14, bytes 38"), 1);

  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(take(queues.dump));
  for (MessageChannel* queue : queues.outputs()) {
    for (const TcpMessage& f : frames) {
      std::optional<TcpMessage> got = take(*queue);
      ASSERT_TRUE(got);
      EXPECT_TRUE(sameBytes(*got, f));
    }
  }
}

// The radar closes the link: the client reports the end, pauses, and connects
// again; the log shows the three lines of a lost link in order.
TEST(RadarClient, ReconnectsAfterThePause) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(1);
  RunningClient client(radar.address(), 500, queues);
  net::Socket link = radar.accept();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("link " + std::to_string(round));
    ASSERT_TRUE(link);
    ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
    ASSERT_TRUE(test::sendFrame(link, test::frame(16, {1, 2})));
    ASSERT_TRUE(take(queues.radar));
    const auto closed = std::chrono::steady_clock::now();
    link.close();
    ASSERT_TRUE(test::eventually([&] { return !client->isConnected(); }));
    link = radar.accept();
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 500ms);
  }
  ASSERT_TRUE(logs.waitFor(Level::Info, "Connection established", 4));

  const std::string trying = "Trying to connect to " + radar.address();
  const int first = logs.find(trying);
  const int eof = logs.find("Data recv error EOF", first + 1);
  const int lost = logs.find("Data recv from radar error: EOF", eof + 1);
  const int again = logs.find(trying, first + 1);
  EXPECT_GT(eof, first);
  EXPECT_GT(lost, eof);
  EXPECT_GT(again, lost);
  EXPECT_EQ(logs.count(Level::Warning, "Data recv error EOF"), 3);
  EXPECT_EQ(logs.count(Level::Warning, "Data recv from radar error: EOF"), 3);
  EXPECT_EQ(logs.count(Level::Warning, "Connection failed"), 0);
}

// A radar that stays connected but sends nothing, after a frame or in the
// middle of one, loses its link after the idle timeout: the warning, then the
// lines of a lost link, the pause, and a new link on which frames flow again.
TEST(RadarClient, SilentRadarIsReconnectedAfterTheIdleTimeout) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(1);
  RunningClient client(radar.address(), 100, queues, 300);
  const TcpMessage frame = test::frame(16, {1, 2, 3});
  const std::vector<std::uint8_t> bytes = test::bytesOf(frame);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("link " + std::to_string(round));
    net::Socket link = radar.accept();
    ASSERT_TRUE(link);
    ASSERT_TRUE(test::sendFrame(link, frame));
    ASSERT_TRUE(take(queues.radar));
    // The second link goes silent part-way through a header.
    if (round == 2) {
      ASSERT_EQ(::send(link.fd(), bytes.data(), 3, MSG_NOSIGNAL), 3);
    }
    ASSERT_TRUE(logs.waitFor(Level::Warning, "No data from radar for 300ms, reconnecting", round));
    ASSERT_TRUE(test::eventually([&] { return !client->isConnected(); }));
  }
  net::Socket third = radar.accept();
  ASSERT_TRUE(third);
  ASSERT_TRUE(test::sendFrame(third, frame));
  ASSERT_TRUE(take(queues.radar));
  EXPECT_TRUE(client->isConnected());

  const int idle = logs.find("No data from radar for 300ms, reconnecting");
  const int lost = logs.find("Data recv from radar error: EOF", idle + 1);
  const int again = logs.find("Trying to connect to " + radar.address(), lost + 1);
  EXPECT_GT(lost, idle);
  EXPECT_GT(again, lost);
  EXPECT_EQ(logs.count(Level::Warning, "Data recv from radar error: unexpected EOF"), 1);
}

// Attempts to a radar that is not there, or to an address that cannot be
// used, fail one pause apart without end, and the link stays down. The
// outage's first attempt, failure and reason are logged in that order; the
// same lines again only once per 10 s.
TEST(RadarClient, UnreachableRadarIsTriedWithoutEnd) {
  for (const std::string& host : {"127.0.0.1:" + std::to_string(test::freePort()), std::string(),
                                  std::string("127.0.0.1"), std::string("[::1")}) {
    SCOPED_TRACE("host \"" + host + "\"");
    LogCapture logs(Level::Info);
    Queues queues(1);
    const auto started = std::chrono::steady_clock::now();
    RunningClient client(host, 100, queues);
    ASSERT_TRUE(test::eventually([&] { return client->counts().link.attempts.get() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);  // two pauses at least
    EXPECT_FALSE(client->isConnected());
    const int trying = logs.find("Trying to connect to " + host);
    const int failed = logs.find("Connection failed", trying + 1);
    const int reason = logs.find("Connection to " + host + " failed: ", failed + 1);
    EXPECT_GE(trying, 0);
    EXPECT_GT(failed, trying);
    EXPECT_GT(reason, failed);
    if (std::chrono::steady_clock::now() - started < 9s) {
      EXPECT_EQ(logs.count(Level::Info, "Trying to connect to "), 1);
      EXPECT_EQ(logs.count(Level::Warning, "Connection failed"), 1);
    }
  }
}

// The radar's port is the only ephemeral port and the radar is down, so every
// attempt would connect to itself: each counts as a failed attempt, the link
// stays down, and the radar can take its port once it comes up.
TEST(RadarClient, ConnectionToItselfIsAFailedAttempt) {
  constexpr int kPort = 40000;
  LogCapture logs(Level::Info);
  Queues queues(1);
  std::unique_ptr<RunningClient> client;
  net::Socket radarSocket;  // made in the namespace, so it listens there later
  std::string why;
  test::PrivateNetwork network;
  // The client's tasks live in the network of the thread that starts them.
  std::thread([&] {
    if (!network.enterWithOneEphemeralPort(kPort, why)) return;
    radarSocket = net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    client = std::make_unique<RunningClient>("127.0.0.1:" + std::to_string(kPort), 20, queues);
  }).join();
  if (!client) GTEST_SKIP() << why;

  ASSERT_TRUE(test::eventually([&] { return (*client)->counts().link.attempts.get() >= 3; }));
  EXPECT_FALSE((*client)->isConnected());
  EXPECT_EQ(logs.count(Level::Info, "Connection established"), 0);

  // No address reuse: a self-connection left in TIME_WAIT would block this bind.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(radarSocket.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
      << net::errorText(errno);
  ASSERT_EQ(::listen(radarSocket.fd(), 4), 0);
  // The radar now holds the only ephemeral port: give the client others.
  ASSERT_TRUE(network.setEphemeralRange(41000, 41999));
  pollfd ready{radarSocket.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kWait.count())), 1);
  net::Socket link = std::move(net::acceptTcp(radarSocket).value.socket);
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return (*client)->isConnected(); }));
  ASSERT_TRUE(test::sendFrame(link, test::frame(14, {1})));
  EXPECT_TRUE(take(queues.radar));
}

TEST(RadarClient, PauseIsConnectTimeoutInMilliseconds) {
  EXPECT_EQ(RadarClient::pauseFor(3000ms), 3s);
  EXPECT_EQ(RadarClient::pauseFor(1ms), 1ms);
  EXPECT_EQ(RadarClient::pauseFor(0ms), 0ms);
  EXPECT_EQ(RadarClient::pauseFor(-5ms), 0ms);
  // A value too large for a clock deadline still gives a very long pause.
  EXPECT_GT(RadarClient::pauseFor(std::chrono::milliseconds::max()), std::chrono::hours(24 * 365));
}

// A control frame taken while the link is down is dropped without a line and
// never sent later; once the link is up, control frames go to the radar.
TEST(RadarClient, ControlFramesDroppedWhileDownAndWrittenWhileUp) {
  LogCapture logs(Level::Trace);
  const int port = test::freePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Queues queues(1);
  RunningClient client(host, 50, queues);
  ASSERT_TRUE(logs.waitFor(Level::Warning, "Connection failed"));
  for (std::uint8_t i = 0; i < 3; ++i) queues.control.send(test::frame(253, {i, i}));
  ASSERT_TRUE(test::eventually([&] { return queues.control.size() == 0; }));
  const std::uint64_t attempts = client->counts().link.attempts.get();
  ASSERT_TRUE(test::eventually([&] { return client->counts().link.attempts.get() > attempts; }));

  net::Result<net::Socket> listened = net::listenTcp(host);
  ASSERT_TRUE(listened) << listened.error;
  net::Socket listener = std::move(listened.value);
  pollfd ready{listener.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kWait.count())), 1);
  net::Socket link = std::move(net::acceptTcp(listener).value.socket);
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));

  const TcpMessage control = test::frame(252, {0x10, 0x20});
  queues.control.send(control);
  std::optional<TcpMessage> got = test::readFrame(link);
  ASSERT_TRUE(got);
  EXPECT_TRUE(sameBytes(*got, control));
  EXPECT_TRUE(test::staysQuiet(link, 200ms));
  ASSERT_TRUE(logs.waitFor(Level::Debug, "10 bytes written to radar"));
  EXPECT_TRUE(logs.has(Level::Trace, "To radar: [2 0 252 3 4 5 6 7 16 32]"));
  EXPECT_EQ(logs.count(Level::Debug, "bytes written to radar"), 1);
  EXPECT_EQ(logs.count(Level::Trace, "To radar: "), 1);
  EXPECT_EQ(logs.count(Level::Warning, "Error while writing to radar"), 0);
}

// The counters follow the link: failed attempts (with the socket layer's
// text, while the log line stays bare), the link that came up, frames and
// bytes by type code, the time of the last frame, control frames written, and
// the loss.
TEST(RadarClient, CountsLinksAndFramesByType) {
  LogCapture logs(Level::Info);
  const int port = test::freePort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Queues queues(1);
  RunningClient client(host, 50, queues);
  const RadarCounts& counts = client->counts();
  ASSERT_TRUE(test::eventually([&] { return counts.link.attempts.get() >= 2u; }));
  EXPECT_EQ(client->lastError(), "dial tcp " + host + ": connection refused");
  EXPECT_TRUE(logs.has(Level::Warning, "Connection to " + host + " failed: connection refused"));
  EXPECT_EQ(counts.link.established.get(), 0u);
  EXPECT_EQ(counts.link.lastFrameNanos.get(), 0u);

  net::Result<net::Socket> listened = net::listenTcp(host);
  ASSERT_TRUE(listened) << listened.error;
  pollfd ready{listened.value.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(test::kWait.count())), 1);
  net::Socket link = std::move(net::acceptTcp(listened.value).value.socket);
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
  EXPECT_EQ(counts.link.established.get(), 1u);

  const std::vector<TcpMessage> frames = {test::frame(16, {1, 2}), test::frame(200, body(40, 3)),
                                          test::frame(16, {})};
  const auto before = std::chrono::system_clock::now();
  for (const TcpMessage& f : frames) ASSERT_TRUE(test::sendFrame(link, f));
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(take(queues.radar));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(counts.received.frames[16].get(), 2u);
  EXPECT_EQ(counts.received.bytes[16].get(), frames[0].size() + frames[2].size());
  EXPECT_EQ(counts.received.frames[200].get(), 1u);
  EXPECT_EQ(counts.received.bytes[200].get(), frames[1].size());
  std::uint64_t total = 0;
  for (const Count& c : counts.received.frames) total += c.get();
  EXPECT_EQ(total, 3u);
  const auto last = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(counts.link.lastFrameNanos.get())));
  EXPECT_GE(last, before);
  EXPECT_LE(last, after);

  queues.control.send(test::frame(252, {0x10, 0x20}));
  ASSERT_TRUE(test::readFrame(link));
  EXPECT_TRUE(test::eventually([&] { return counts.written.frames.get() == 1u; }));
  EXPECT_EQ(counts.written.bytes.get(), 10u);

  EXPECT_EQ(counts.link.losses.get(), 0u);
  link.close();
  EXPECT_TRUE(test::eventually([&] { return counts.link.losses.get() == 1u; }));
  EXPECT_EQ(counts.link.established.get(), 1u);
}

// Keeps the control queue topped up with large frames until the control
// writer sleeps in a write that the radar's full buffers hold back.
void blockTheControlWriter(Queues& queues) {
  const TcpMessage big = test::frame(253, body(65535, 1));
  ASSERT_TRUE(test::eventually([&] {
    while (queues.control.size() < 40) queues.control.send(big);
    return test::aThreadWaitsForRoomInSend();
  }));
}

// A control write blocked on a radar that reads nothing does not hold the
// writer once the link ends: the radar half-closes (it keeps its socket and
// still reads nothing), the client sees the end of the stream, and the writer
// is released. The frame in hand fails, or goes out whole when the radar's
// last segment acknowledged enough to make room for it; the frames behind it
// are written or dropped. The old socket is closed and the client connects
// again.
TEST(RadarClient, BlockedControlWriteIsReleasedWhenTheLinkEnds) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(1);
  const int before = openDescriptors();
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
  blockTheControlWriter(queues);

  ::shutdown(link.fd(), SHUT_WR);
  ASSERT_TRUE(logs.waitFor(Level::Warning, "Data recv from radar error: EOF"));
  ASSERT_TRUE(test::eventually([&] { return queues.control.size() == 0; }));
  net::Socket next = radar.accept();
  ASSERT_TRUE(next);
  // The old link in the test's hand, the new one on both sides; nothing else.
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() == before + 3; }))
      << openDescriptors() << " open, " << before << " before";
}

// The same blocked write meets a radar that resets the link: the write fails,
// and the warning carries the error's text right after its fixed part.
TEST(RadarClient, BlockedControlWriteFailsWhenTheRadarResets) {
  LogCapture logs(Level::Info);
  test::Listener radar;
  Queues queues(1);
  RunningClient client(radar.address(), 100, queues);
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
  blockTheControlWriter(queues);

  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(link.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  link.close();
  ASSERT_TRUE(logs.waitFor(Level::Warning, "Error while writing to radar"));
  EXPECT_TRUE(logs.waitFor(Level::Warning, "Data recv from radar error: "));
  const std::string line = logs.entries()[logs.find("Error while writing to radar")].line;
  const char next = line[line.find("Error while writing to radar") + 28];
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(next))) << line;
  // The writer goes on (the rest is dropped or written to the next link) and the
  // client connects again.
  ASSERT_TRUE(test::eventually([&] { return queues.control.size() == 0; }));
  EXPECT_TRUE(radar.accept());
}

// Hundreds of lost links in a row leave no descriptor behind.
TEST(RadarClient, LostLinksLeaveNoDescriptorsOpen) {
  LogCapture logs(Level::Warning);
  test::Listener radar;
  Queues queues(1);
  const int before = openDescriptors();
  RunningClient client(radar.address(), 0, queues);
  for (int i = 0; i < 40; ++i) {
    net::Socket link = radar.accept();
    ASSERT_TRUE(link) << i;
    if (i % 10 == 0) {
      ASSERT_TRUE(test::sendFrame(link, test::frame(14, {1})));
    }
    if (i % 3 == 1) queues.control.send(test::frame(253, {2}));
  }
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::eventually([&] { return client->isConnected(); }));
  // The client's socket and the one accepted here; nothing else.
  EXPECT_TRUE(test::eventually([&] { return openDescriptors() == before + 2; }))
      << openDescriptors() << " open, " << before << " before";
}

}  // namespace
}  // namespace orlim
