// The paced sender in-process: real TCP connections on loopback, numbered
// frames pushed in, and what each client reads, and why a client was dropped.

#include "relay/pacedsender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "numbered_stream.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::endOfStream;
using test::eventually;
using test::numbered;

// A loopback connection: the end the sender writes to, and the client's end.
struct Pair {
  net::Connection server;
  net::Socket client;
  std::string address;  // the client's, as the sender names it
};

class Listener {
 public:
  Listener() : socket_(std::move(net::listenTcp("127.0.0.1:0").value)) {}

  Pair connect() {
    net::Result<net::Socket> client = net::connectTcp(net::localAddress(socket_.fd()));
    EXPECT_TRUE(client) << client.error;
    net::Result<net::Accepted> accepted = net::acceptTcp(socket_);
    EXPECT_TRUE(accepted);
    return {std::make_shared<net::Socket>(std::move(accepted.value.socket)),
            std::move(client.value), accepted.value.remote};
  }

 private:
  net::Socket socket_;
};

// What the hooks were told, in order.
class Events {
 public:
  PacedSender::Hooks hooks() {
    PacedSender::Hooks hooks;
    hooks.slow = [this](const PacedSender::Client& c, std::string_view reason) {
      record(c.address + " slow: " + std::string(reason));
    };
    hooks.failed = [this](const PacedSender::Client& c) { record(c.address + " failed"); };
    hooks.hungUp = [this](const PacedSender::Client& c) { record(c.address + " hung up"); };
    return hooks;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool any() const { return !lines().empty(); }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Pushes numbered frames from `next` on, a batch at a time, until `done` holds
// (or a generous bound passes); returns the next number.
template <typename Done>
std::uint32_t pushUntil(PacedSender& sender, std::uint32_t next, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + test::kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::vector<TcpMessage> batch;
    for (int i = 0; i < 16; ++i) batch.push_back(numbered(1, next++));
    sender.pushFrames(batch);
    std::this_thread::sleep_for(1ms);
  }
  return next;
}

void pushRange(PacedSender& sender, std::uint32_t from, std::uint32_t to) {
  std::vector<TcpMessage> batch;
  for (std::uint32_t seq = from; seq < to; ++seq) batch.push_back(numbered(1, seq));
  sender.pushFrames(batch);
}

void pushEnd(PacedSender& sender, std::uint32_t next) {
  sender.pushFrames(std::vector<TcpMessage>{endOfStream(next)});
}

TEST(DurationText, WholeSecondsAndMilliseconds) {
  EXPECT_EQ(durationText(500ms), "500ms");
  EXPECT_EQ(durationText(2000ms), "2s");
  EXPECT_EQ(durationText(1500ms), "1500ms");
}

// A client that never reads is dropped for its send timeout or its backlog;
// the client beside it reads every frame, whole and in order, meanwhile.
struct SlowCase {
  const char* name;
  SendLimits limits;
  const char* reason;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class PacedSenderSlowClient : public ::testing::TestWithParam<SlowCase> {};

TEST_P(PacedSenderSlowClient, IsDroppedWhileTheOtherGetsEveryFrame) {
  Events events;
  PacedSender sender(GetParam().limits, events.hooks());
  ASSERT_EQ(sender.setupError(), 0);
  Listener listener;
  Pair fast = listener.connect();
  Pair stalled = listener.connect();
  sender.add({fast.server, fast.address});
  sender.add({stalled.server, stalled.address});
  test::StreamReader reader(fast.client, 0u);

  const std::uint32_t next = pushUntil(sender, 0, [&] { return events.any(); });
  pushEnd(sender, next);
  reader.join();

  EXPECT_EQ(reader.failure, "");
  EXPECT_EQ(reader.count, next);
  EXPECT_EQ(events.lines(),
            std::vector<std::string>{stalled.address + " slow: " + GetParam().reason});
  EXPECT_EQ(sender.clientCount(), 1u);
  // Counted under its reason, and under no other.
  const bool backlog = std::string_view(GetParam().reason).starts_with("backlog");
  EXPECT_EQ(sender.counts().slowBacklog.get(), backlog ? 1u : 0u);
  EXPECT_EQ(sender.counts().slowTimeout.get(), backlog ? 0u : 1u);
  EXPECT_EQ(sender.counts().failed.get() + sender.counts().hungUp.get(), 0u);
  // The dropped client was shut down: after what its buffers held, the end.
  EXPECT_TRUE(eventually([&] {
    char buffer[65536];
    return ::recv(stalled.client.fd(), buffer, sizeof buffer, MSG_DONTWAIT) == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PacedSenderSlowClient,
    ::testing::Values(SlowCase{"Timeout", {200ms, 0}, "no progress for 200ms"},
                      SlowCase{"Backlog", {0ms, 64 * 1024}, "backlog over 65536 bytes"},
                      SlowCase{
                          "BacklogBeforeTimeout", {60s, 64 * 1024}, "backlog over 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacedSender, ClientAddedBetweenPushesStartsWithTheNextOne) {
  Events events;
  PacedSender sender({1s, 0}, events.hooks());
  Listener listener;
  Pair first = listener.connect();
  Pair late = listener.connect();
  sender.add({first.server, first.address});
  test::StreamReader firstReader(first.client, 0u);
  pushRange(sender, 0, 100);
  sender.add({late.server, late.address});
  test::StreamReader lateReader(late.client, std::nullopt);
  pushRange(sender, 100, 200);
  pushEnd(sender, 200);
  firstReader.join();
  lateReader.join();
  EXPECT_EQ(firstReader.failure, "");
  EXPECT_EQ(firstReader.count, 200u);
  EXPECT_EQ(lateReader.failure, "");
  EXPECT_EQ(lateReader.first, 100u);
  EXPECT_EQ(lateReader.count, 100u);
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
  // Each frame is counted once per client it went to: 0..199 and the end to
  // the first, 100..199 and the end to the late one.
  std::uint64_t bytes = 2 * endOfStream(200).size();
  for (std::uint32_t seq = 0; seq < 200; ++seq)
    bytes += numbered(1, seq).size() * (seq < 100 ? 1 : 2);
  EXPECT_TRUE(eventually([&] { return sender.counts().frames.get() == 302u; }))
      << sender.counts().frames.get();
  EXPECT_TRUE(eventually([&] { return sender.counts().bytes.get() == bytes; }))
      << sender.counts().bytes.get() << " of " << bytes;
}

// A reader that starts late still gets a stream of many socket buffers,
// every frame whole, though most sends end part-way through a frame.
TEST(PacedSender, ReaderManyBuffersBehindGetsEveryByte) {
  Events events;
  PacedSender sender({30s, 64 << 20}, events.hooks());
  Listener listener;
  Pair pair = listener.connect();
  sender.add({pair.server, pair.address});
  constexpr std::uint32_t kFrames = 20000;  // about 15 MB
  pushRange(sender, 0, kFrames);
  pushEnd(sender, kFrames);
  test::StreamReader reader(pair.client, 0u);
  reader.join();
  EXPECT_EQ(reader.failure, "");
  EXPECT_EQ(reader.count, kFrames);
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
}

// Frames pushed faster than any client reads wait for the fastest client
// instead of piling up: a client that keeps reading is never dropped for its
// backlog, however fast the frames come.
TEST(PacedSender, PushesWaitForTheFastestClientWithASendTimeout) {
  Events events;
  PacedSender sender({10s, 4 << 20}, events.hooks());
  Listener listener;
  Pair pair = listener.connect();
  sender.add({pair.server, pair.address});
  test::StreamReader reader(pair.client, 0u);
  constexpr std::uint32_t kFrames = 40000;  // about 30 MB, far beyond the limit
  for (std::uint32_t seq = 0; seq < kFrames; seq += 1000) pushRange(sender, seq, seq + 1000);
  pushEnd(sender, kFrames);
  reader.join();
  EXPECT_EQ(reader.failure, "");
  EXPECT_EQ(reader.count, kFrames);
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
}

// With a backlog limit alone nothing waits: a client that falls behind by
// more than the limit is dropped, though it reads.
TEST(PacedSender, PushesNeverWaitWithABacklogLimitAlone) {
  Events events;
  PacedSender sender({0ms, 64 * 1024}, events.hooks());
  Listener listener;
  Pair pair = listener.connect();
  sender.add({pair.server, pair.address});
  // Far more than the socket buffers hold, before the client reads at all.
  pushRange(sender, 0, 40000);
  ASSERT_TRUE(eventually([&] { return events.any(); }));
  EXPECT_EQ(events.lines(),
            std::vector<std::string>{pair.address + " slow: backlog over 65536 bytes"});
}

// The backlog is what is left once the socket has taken its fill: a frame
// larger than the limit costs a client with room for it nothing.
TEST(PacedSender, FrameLargerThanTheBacklogLimitReachesAClientWithRoom) {
  Events events;
  PacedSender sender({0ms, 1024}, events.hooks());
  Listener listener;
  Pair pair = listener.connect();
  sender.add({pair.server, pair.address});
  const TcpMessage big = test::frame(9, test::pattern(8000, 7));
  sender.pushFrames(std::vector<TcpMessage>{big});
  std::optional<TcpMessage> got = test::readFrame(pair.client);
  ASSERT_TRUE(got);
  EXPECT_EQ(test::bytesOf(*got), test::bytesOf(big));
  EXPECT_EQ(events.lines(), std::vector<std::string>{});
  EXPECT_EQ(sender.clientCount(), 1u);
}

TEST(PacedSender, ClientThatLeavesIsReportedAndFramesGoOn) {
  Events events;
  PacedSender sender({1s, 0}, events.hooks());
  Listener listener;
  Pair leaving = listener.connect();
  Pair staying = listener.connect();
  sender.add({leaving.server, leaving.address});
  sender.add({staying.server, staying.address});
  ASSERT_EQ(sender.clientCount(), 2u);
  test::StreamReader reader(staying.client, 0u);
  // A reset ends the connection with an error, seen without a write.
  linger off{1, 0};
  ::setsockopt(leaving.client.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  leaving.client.close();
  ASSERT_TRUE(eventually([&] { return events.any(); }));
  EXPECT_EQ(events.lines(), std::vector<std::string>{leaving.address + " failed"});
  EXPECT_EQ(sender.clientCount(), 1u);
  EXPECT_EQ(sender.counts().failed.get(), 1u);
  pushRange(sender, 0, 50);
  pushEnd(sender, 50);
  reader.join();
  EXPECT_EQ(reader.failure, "");
  EXPECT_EQ(reader.count, 50u);
}

TEST(PacedSender, SendTimeoutIsTheSocketsUserTimeoutToo) {
  Events events;
  PacedSender sender({750ms, 0}, events.hooks());
  Listener listener;
  Pair pair = listener.connect();
  sender.add({pair.server, pair.address});
  unsigned timeout = 0;
  socklen_t size = sizeof timeout;
  ASSERT_EQ(::getsockopt(pair.server->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &size), 0);
  EXPECT_EQ(timeout, 750u);
}

TEST(PacedSender, ShutdownAllEndsEveryClient) {
  Events events;
  PacedSender sender({1s, 0}, events.hooks());
  Listener listener;
  Pair a = listener.connect();
  Pair b = listener.connect();
  sender.add({a.server, a.address});
  sender.add({b.server, b.address});
  sender.shutdownAll();
  ASSERT_TRUE(eventually([&] { return sender.clientCount() == 0; }));
  std::vector<std::string> lines = events.lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want{a.address + " hung up", b.address + " hung up"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace orlim
