// The radar simulator, run as the real program against test sockets.

#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "orlim-sim/stamp.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::loopback;
using test::Process;

std::unique_ptr<Process> startSim(const std::vector<std::string>& args) {
  return std::make_unique<Process>(test::toolPath("orlim-sim"), args);
}

// Reads `count` frames; stops at the first that does not arrive.
std::vector<TcpMessage> readFrames(const net::Socket& socket, std::size_t count) {
  std::vector<TcpMessage> frames;
  while (frames.size() < count) {
    std::optional<TcpMessage> f = test::readFrame(socket);
    if (!f) break;
    frames.push_back(*f);
  }
  return frames;
}

// Generated bodies count up from the frame's number, except where the stamp is.
void expectPattern(const TcpMessage& f, std::size_t number, std::size_t from) {
  for (std::size_t i = from; i < f.bodyLength(); ++i) {
    ASSERT_EQ(f.data()[kHeaderSize + i], static_cast<std::uint8_t>(number + i))
        << "frame " << number << ", body byte " << i;
  }
  for (std::size_t i = 3; i < kHeaderSize; ++i) ASSERT_EQ(f.data()[i], 0) << "header byte " << i;
}

TEST(Sim, HelpExplainsEveryOption) {
  auto sim = startSim({"--help"});
  EXPECT_EQ(sim->waitExit(), 0);
  const std::string text = sim->output();
  for (const char* option :
       {"--listen ADDR", "--config FILE", "--connect ADDR", "--fanout-listen ADDR", "--clients N",
        "--types LIST", "--size N", "--seed N", "--stamp", "--replay FILE", "--rate N", "--count N",
        "--summary SECONDS", "--print-bytes", "--batch N", "--help"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

TEST(Sim, OptionErrorsEndWithStatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--size", "70000"}, "--size: \"70000\""},
      {{"--size", "9-3"}, "--size: \"9-3\""},
      {{"--types", "14,300"}, "--types: \"300\""},
      {{"--types", "14:0"}, "--types: \"14:0\""},
      {{"--rate", "-1"}, "--rate: \"-1\""},
      {{"--count"}, "--count needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--listen", ":1", "--connect", ":2"}, "give only one of"},
      {{"--clients", "2"}, "--clients goes with --fanout-listen"},
      {{"--replay", "x.rec", "--stamp"}, "--replay sends recorded frames unchanged"},
      {{"--replay", "/nonexistent/rec-1"}, "open /nonexistent/rec-1: no such file or directory"},
      {{"-bogus"}, "unknown option -bogus"},
      {{"---rate", "0"}, "unknown option ---rate"},
      {{"-size=9-3"}, "--size: \"9-3\""},
      {{"--batch", "0"}, "--batch: \"0\" is not a whole number from 1 to 4096"},
      {{"--batch", "4097"}, "--batch: \"4097\" is not a whole number from 1 to 4096"},
  };
  for (const auto& [args, message] : cases) {
    auto sim = startSim(args);
    EXPECT_EQ(sim->waitExit(), 2) << message;
    EXPECT_NE(sim->output().find("orlim-sim: " + message), std::string::npos) << sim->output();
  }
}

// --connect: the frames follow the type weights, the size range and the body
// pattern; after --count frames the simulator closes the link and ends.
TEST(Sim, ConnectSendsTheConfiguredFrames) {
  test::Listener receiver;
  auto sim = startSim({"--connect", receiver.address(), "--rate", "0", "--count", "30", "--types",
                       "14,136:2", "--size", "0-20", "--summary", "0"});
  net::Socket link = receiver.accept();
  ASSERT_TRUE(link);
  const std::vector<TcpMessage> frames = readFrames(link, 30);
  ASSERT_EQ(frames.size(), 30u);
  const std::uint8_t turns[] = {136, 14, 136};
  std::set<std::size_t> sizes;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    EXPECT_EQ(frames[n].type(), turns[n % 3]) << n;
    EXPECT_LE(frames[n].bodyLength(), 20u);
    sizes.insert(frames[n].bodyLength());
    expectPattern(frames[n], n, 0);
  }
  EXPECT_GT(sizes.size(), 3u);  // drawn, not fixed
  EXPECT_TRUE(test::closedByPeer(link));
  EXPECT_EQ(sim->waitExit(), 0);
  EXPECT_NE(sim->output().find("sent 30 frames"), std::string::npos) << sim->output();
}

// --stamp: the first 8 body bytes hold the send time on this machine's
// monotonic clock; shorter bodies carry none.
TEST(Sim, StampsTheSendTime) {
  // In a batch every frame carries the stamp at its own place.
  for (const std::string batch : {"", "16"}) {
    SCOPED_TRACE("--batch " + batch);
    test::Listener receiver;
    const std::uint64_t before = sim::monotonicNanos();
    std::vector<std::string> args = {
        "--connect", receiver.address(), "--rate",    "0", "--count", "40", "--size",
        "0-24",      "--stamp",          "--summary", "0"};
    if (!batch.empty()) args.insert(args.end(), {"--batch", batch});
    auto sim = startSim(args);
    net::Socket link = receiver.accept();
    ASSERT_TRUE(link);
    const std::vector<TcpMessage> frames = readFrames(link, 40);
    const std::uint64_t after = sim::monotonicNanos();
    ASSERT_EQ(frames.size(), 40u);
    int stamped = 0;
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const auto stamp = sim::readStamp(frames[n].bytes());
      if (frames[n].bodyLength() < sim::kStampSize) {
        EXPECT_FALSE(stamp);
        expectPattern(frames[n], n, 0);
        continue;
      }
      ASSERT_TRUE(stamp);
      EXPECT_GE(*stamp, before);
      EXPECT_LE(*stamp, after);
      expectPattern(frames[n], n, sim::kStampSize);
      ++stamped;
    }
    EXPECT_GT(stamped, 0);
    EXPECT_EQ(sim->waitExit(), 0);
  }
}

// --batch changes how many frames go with one send call, nothing else: with
// the same seed a receiver gets the same bytes, the last batch cut at --count.
TEST(Sim, BatchesSendTheSameBytes) {
  std::vector<std::vector<std::uint8_t>> streams;
  for (const char* batch : {"1", "64"}) {
    test::Listener receiver;
    auto sim = startSim({"--connect", receiver.address(), "--rate", "0", "--count", "500",
                         "--types", "14,136:2", "--size", "0-2000", "--seed", "7", "--summary", "0",
                         "--batch", batch});
    net::Socket link = receiver.accept();
    ASSERT_TRUE(link);
    std::vector<std::uint8_t> bytes;
    for (const TcpMessage& f : readFrames(link, 500)) {
      bytes.insert(bytes.end(), f.data(), f.data() + f.size());
    }
    EXPECT_TRUE(test::closedByPeer(link)) << batch;
    EXPECT_EQ(sim->waitExit(), 0) << batch;
    EXPECT_NE(sim->output().find("sent 500 frames"), std::string::npos) << sim->output();
    streams.push_back(std::move(bytes));
  }
  EXPECT_GT(streams[0].size(), 500u * 8);
  EXPECT_TRUE(streams[0] == streams[1])
      << streams[0].size() << " and " << streams[1].size() << " bytes";
}

// A batch holds only frames that are due: the rate is the same with --batch.
TEST(Sim, KeepsTheRate) {
  for (const std::string batch : {"", "64"}) {
    test::Listener receiver;
    std::vector<std::string> args = {"--connect", receiver.address(), "--rate",
                                     "20",        "--count",          "10"};
    if (!batch.empty()) args.insert(args.end(), {"--batch", batch});
    auto sim = startSim(args);
    net::Socket link = receiver.accept();
    ASSERT_TRUE(link);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(readFrames(link, 10).size(), 10u) << batch;
    // Ten frames at 20 per second: the last is due 450 ms after the first.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << batch;
    EXPECT_EQ(sim->waitExit(), 0) << batch;
  }
}

// --listen: the relay's side connects, gets frames, sends a control frame that
// the simulator prints by name; after a lost link the simulator waits for the
// next connection and goes on; SIGTERM ends it cleanly.
TEST(Sim, ListenPrintsControlFramesAndServesTheNextLink) {
  const int port = test::freePort();
  auto sim =
      startSim({"--listen", loopback(port), "--rate", "200", "--print-bytes", "--summary", "0.2"});
  {
    net::Socket relay = test::connectWithRetry(port);
    ASSERT_TRUE(relay);
    ASSERT_EQ(readFrames(relay, 3).size(), 3u);
    ASSERT_TRUE(test::sendFrame(relay, test::frame(253, {1, 2})));
    EXPECT_TRUE(
        sim->waitForOutput("received Write register/253, bytes 10 [2 0 253 3 4 5 6 7 1 2]"));
    EXPECT_TRUE(sim->waitForOutput("frames/s"));  // the summary line
  }
  EXPECT_TRUE(sim->waitForOutput("link lost"));
  net::Socket relay = test::connectWithRetry(port);
  ASSERT_TRUE(relay);
  ASSERT_EQ(readFrames(relay, 3).size(), 3u);
  sim->signal(SIGTERM);
  EXPECT_EQ(sim->waitExit(), 0);
  EXPECT_TRUE(test::closedByPeer(relay));
  EXPECT_NE(sim->output().find("stopped: sent"), std::string::npos) << sim->output();
}

// --fanout-listen: once every client is there, each gets every frame.
TEST(Sim, FanOutWritesEveryFrameToEveryClient) {
  const int port = test::freePort();
  auto sim = startSim({"--fanout-listen", loopback(port), "--clients", "2", "--rate", "0",
                       "--count", "25", "--summary", "0"});
  net::Socket a = test::connectWithRetry(port);
  ASSERT_TRUE(a);
  ASSERT_TRUE(sim->waitForOutput("client 1 of 2 connected"));
  EXPECT_TRUE(test::staysQuiet(a, 100ms));  // nothing before the second client
  net::Socket b = test::connectWithRetry(port);
  ASSERT_TRUE(b);
  const std::vector<TcpMessage> fromA = readFrames(a, 25);
  const std::vector<TcpMessage> fromB = readFrames(b, 25);
  ASSERT_EQ(fromA.size(), 25u);
  ASSERT_EQ(fromB.size(), 25u);
  for (std::size_t n = 0; n < 25; ++n) {
    EXPECT_TRUE(std::equal(fromA[n].data(), fromA[n].data() + fromA[n].size(), fromB[n].data(),
                           fromB[n].data() + fromB[n].size()))
        << n;
    expectPattern(fromA[n], n, 0);
  }
  EXPECT_EQ(sim->waitExit(), 0);
}

// Options take one dash or two, with the value after a blank or an equals sign.
TEST(Sim, OptionsWithOneDashOrTwo) {
  for (const char* help : {"-help", "-h", "--h"}) {
    auto sim = startSim({help});
    EXPECT_EQ(sim->waitExit(), 0) << help;
    EXPECT_NE(sim->output().find("Usage: orlim-sim"), std::string::npos) << help;
  }
  test::Listener receiver;
  auto sim = startSim({"-connect", receiver.address(), "-rate=0", "-count", "3", "--types=136",
                       "-size", "4", "-summary", "0"});
  net::Socket link = receiver.accept();
  ASSERT_TRUE(link);
  const std::vector<TcpMessage> frames = readFrames(link, 3);
  ASSERT_EQ(frames.size(), 3u);
  for (const TcpMessage& f : frames) {
    EXPECT_EQ(f.type(), 136);
    EXPECT_EQ(f.bodyLength(), 4u);
  }
  EXPECT_EQ(sim->waitExit(), 0);
  EXPECT_NE(sim->output().find("sent 3 frames (36 bytes)"), std::string::npos) << sim->output();
}

// --replay: the recorded frames go out unchanged and in order, file after file;
// an incomplete frame at the end of a file is reported and skipped.
TEST(Sim, ReplaysDumpFiles) {
  test::TempDir dir;
  const std::vector<TcpMessage> recorded = {test::frame(14, {1, 2, 3}), test::frame(7, {}),
                                            test::frame(252, std::vector<std::uint8_t>(300, 9)),
                                            test::frame(136, {4})};
  using test::stringOf;
  const auto first = dir.write("rec-1", stringOf(recorded[0]) + stringOf(recorded[1]));
  const std::string cut("\x05\0\x0e\0\0\0\0\0\1", 9);  // a header and one byte of its body
  const auto second = dir.write("rec-2", stringOf(recorded[2]) + stringOf(recorded[3]) + cut);
  // With --batch 3 the files end inside the second batch.
  for (const std::string batch : {"", "3"}) {
    test::Listener receiver;
    std::vector<std::string> args = {
        "--connect",     receiver.address(), "--replay", first.string(),
        second.string(), "--rate",           "0"};
    if (!batch.empty()) args.insert(args.end(), {"--batch", batch});
    auto sim = startSim(args);
    net::Socket link = receiver.accept();
    ASSERT_TRUE(link);
    const std::vector<TcpMessage> got = readFrames(link, recorded.size());
    ASSERT_EQ(got.size(), recorded.size()) << batch;
    for (std::size_t n = 0; n < got.size(); ++n) {
      EXPECT_TRUE(std::equal(got[n].data(), got[n].data() + got[n].size(), recorded[n].data(),
                             recorded[n].data() + recorded[n].size()))
          << n;
    }
    EXPECT_TRUE(test::closedByPeer(link)) << batch;
    EXPECT_EQ(sim->waitExit(), 0) << batch;
    EXPECT_NE(sim->output().find("rec-2: incomplete frame at byte 317"), std::string::npos)
        << sim->output();
  }
}

// --replay with a folder: its dump files in recording order, which is the order
// of their names (date and minute, zero-padded); other files are left out.
TEST(Sim, ReplaysAFolderInRecordingOrder) {
  test::TempDir dir;
  // Written out of order, so that neither creation order nor the folder's own
  // order would pass for the recording order.
  const std::vector<std::pair<std::string, TcpMessage>> files = {
      {"rec-20210316-0001.eth", test::frame(3, {3})},
      {"rec-20201231-2359.eth", test::frame(0, {0})},
      {"rec-20210315-0959.eth", test::frame(2, {2})},
      {"rec-20210315-0942.eth", test::frame(1, {1})},
  };
  for (const auto& [name, f] : files) {
    dir.write("dumps/" + name, std::string(reinterpret_cast<const char*>(f.data()), f.size()));
  }
  dir.write("dumps/notes.txt", "not a dump file, not sent");
  const TcpMessage last = test::frame(4, {4});
  const auto extra =
      dir.write("extra", std::string(reinterpret_cast<const char*>(last.data()), last.size()));
  test::Listener receiver;
  auto sim = startSim({"--connect", receiver.address(), "--replay", (dir / "dumps").string(),
                       extra.string(), "--rate", "0", "--summary", "0"});
  net::Socket link = receiver.accept();
  ASSERT_TRUE(link);
  const std::vector<TcpMessage> got = readFrames(link, 5);
  ASSERT_EQ(got.size(), 5u) << sim->output();
  for (std::size_t n = 0; n < got.size(); ++n) EXPECT_EQ(got[n].type(), n) << n;
  EXPECT_TRUE(test::closedByPeer(link));
  EXPECT_EQ(sim->waitExit(), 0);
  EXPECT_NE(sim->output().find("sent 5 frames"), std::string::npos) << sim->output();
}

// A folder that holds no dump file is refused before anything is sent.
TEST(Sim, RefusesAReplayFolderWithoutDumpFiles) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  dir.write("others/notes.txt", "not a dump file");
  for (const std::string folder : {"empty", "others"}) {
    const std::string path = (dir / folder).string();
    test::Listener receiver;
    auto sim = startSim({"--connect", receiver.address(), "--replay", path, "--rate", "0"});
    EXPECT_EQ(sim->waitExit(), 2) << folder;
    EXPECT_NE(
        sim->output().find("orlim-sim: " + path + ": no dump files (rec-*.eth) in this folder"),
        std::string::npos)
        << sim->output();
    EXPECT_FALSE(receiver.accept(100ms)) << "nothing is sent";
  }
}

}  // namespace
}  // namespace orlim
