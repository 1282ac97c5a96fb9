// The frame reader over real sockets: whole frames, frames that arrive in
// pieces, streams that end at every position.

#include "frame/framereader.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "log_capture.h"

namespace orlim {
namespace {

using test::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using log::Level;

// A frame whose body bytes count up from `first`, so that a shifted or
// truncated body shows.
TcpMessage patterned(std::uint8_t type, std::size_t length, std::uint8_t first = 0) {
  return test::frame(type, test::pattern(length, first, 7));
}

struct SocketPair {
  net::Socket reader;
  net::Socket writer;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = net::Socket(fds[0]);
    writer = net::Socket(fds[1]);
  }
  // Waits until the reading side has taken every byte written so far, so that
  // the next write reaches the reader as a read of its own.
  void waitConsumed() const {
    const auto deadline = std::chrono::steady_clock::now() + test::kWait;
    for (;;) {
      int pending = 0;
      if (::ioctl(reader.fd(), FIONREAD, &pending) == 0 && pending == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader stopped reading";
      std::this_thread::yield();
    }
  }
};

// How the writer hands the bytes to the socket.
enum class Delivery { Whole, OneByte };

// Writes `bytes` in the given pieces (each a length), waiting for the reader
// between pieces, then closes the writing end.
std::thread feed(SocketPair& pair, Bytes bytes, std::vector<std::size_t> pieces) {
  return std::thread([&pair, bytes = std::move(bytes), pieces = std::move(pieces)] {
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      EXPECT_TRUE(net::writeAll(pair.writer.fd(), bytes.data() + at, piece).ok());
      at += piece;
      if (at < bytes.size()) pair.waitConsumed();
    }
    pair.writer.shutdownBoth();
  });
}

std::vector<std::size_t> piecesFor(Delivery delivery, std::size_t size) {
  if (delivery == Delivery::Whole) return {size};
  return std::vector<std::size_t>(size, 1);
}

// Reads every expected frame, then the end of the stream.
void expectFrames(BufferedReader& reader, const std::vector<TcpMessage>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    TcpMessage got;
    ReadError error;
    ASSERT_TRUE(readTcpMessage(reader, got, error)) << "frame " << i << ": " << error.text();
    ASSERT_EQ(got.size(), expected[i].size()) << "frame " << i;
    EXPECT_TRUE(std::equal(got.data(), got.data() + got.size(), expected[i].data()))
        << "frame " << i;
  }
  TcpMessage got;
  ReadError error;
  EXPECT_FALSE(readTcpMessage(reader, got, error));
  EXPECT_EQ(error.text(), "EOF");
  EXPECT_TRUE(got.empty());
}

struct StreamCase {
  const char* name;
  std::vector<TcpMessage> frames;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<StreamCase> streamCases() {
  Bytes hi(5, 0xFF);
  Bytes oddHeader = {0, 0, 7, 0xFF, 0x80, 0x01, 0x00, 0xFE};  // type 7, bytes 3-7 arbitrary
  return {
      {"Empty", {patterned(14, 0)}},
      {"OneByte", {patterned(16, 1)}},
      {"Length256", {patterned(136, 256)}},
      {"Length65535", {patterned(156, 65535)}},
      {"UnknownTypeAndHeaderBytesKept", {TcpMessage::copyOf(oddHeader), test::frame(255, hi)}},
      // Frames that straddle the 4096-byte read-ahead, one of them larger than it.
      {"Several",
       {patterned(134, 4000, 1), patterned(138, 100, 2), patterned(251, 5000, 3), patterned(252, 0),
        patterned(253, 4088, 4), patterned(14, 3, 5)}},
  };
}

class FrameStream : public testing::TestWithParam<StreamCase> {};

TEST_P(FrameStream, ReadWholeAndOneByteAtATime) {
  LogCapture logs(Level::Debug);  // keeps the 65,543-byte trace lines out
  for (Delivery delivery : {Delivery::Whole, Delivery::OneByte}) {
    SCOPED_TRACE(delivery == Delivery::Whole ? "whole" : "one byte at a time");
    SocketPair pair;
    const Bytes bytes = test::streamOf(GetParam().frames);
    std::thread writer = feed(pair, bytes, piecesFor(delivery, bytes.size()));
    BufferedReader reader(pair.reader.fd());
    expectFrames(reader, GetParam().frames);
    writer.join();
  }
}

// The stream split in two at each position: every header position, the first
// body bytes, the read-ahead boundary and the end.
TEST_P(FrameStream, ReadWhenSplitAnywhere) {
  LogCapture logs(Level::Debug);
  const Bytes bytes = test::streamOf(GetParam().frames);
  std::vector<std::size_t> cuts;
  for (std::size_t k = 1; k < bytes.size(); ++k) {
    if (bytes.size() <= 600 || k <= 40 || (k >= 4090 && k <= 4100) || k + 10 >= bytes.size()) {
      cuts.push_back(k);
    }
  }
  for (std::size_t k : cuts) {
    SCOPED_TRACE("split after " + std::to_string(k));
    SocketPair pair;
    std::thread writer = feed(pair, bytes, {k, bytes.size() - k});
    BufferedReader reader(pair.reader.fd());
    expectFrames(reader, GetParam().frames);
    writer.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameStream, testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A link's large read-ahead takes many frames with one read, and the last of
// them in part: the frames still come whole and in order, however the stream
// is cut, also where a cut falls on the read-ahead's own boundary.
TEST(FrameReader, LargeReadAheadKeepsFramesWholeAndInOrder) {
  LogCapture logs(Level::Debug);
  std::vector<TcpMessage> frames;
  const std::size_t lengths[] = {0, 1, 1024, 4088, 65535, 9000, 3, 16384};
  for (std::uint8_t round = 0; round < 3; ++round) {
    for (std::size_t length : lengths) {
      frames.push_back(patterned(static_cast<std::uint8_t>(130 + frames.size()), length, round));
    }
  }
  const Bytes bytes = test::streamOf(frames);
  const std::size_t edge = BufferedReader::kLargeBufferSize;
  ASSERT_GT(bytes.size(), 3 * edge);
  for (std::size_t k : {bytes.size(), std::size_t{7}, edge - 1, edge, edge + 1, edge + 8, 2 * edge,
                        bytes.size() - 1}) {
    SCOPED_TRACE("split after " + std::to_string(k));
    SocketPair pair;
    std::vector<std::size_t> pieces{k};
    if (k < bytes.size()) pieces.push_back(bytes.size() - k);
    std::thread writer = feed(pair, bytes, pieces);
    BufferedReader reader(pair.reader.fd(), {}, BufferedReader::kLargeBufferSize);
    expectFrames(reader, frames);
    writer.join();
  }
}

// The stream ends after `k` bytes of the second frame, for every k: the first
// frame is read whole, then the error and (only inside a header) the warning.
TEST(FrameReader, StreamCutAtEveryPosition) {
  for (std::size_t length : {5, 65535}) {
    const TcpMessage first = patterned(14, 300);
    const TcpMessage second = patterned(136, length);
    for (std::size_t k = 0; k < second.size(); ++k) {
      if (length > 5 && k > 20 && k + 5 < second.size() && k % 4093 != 0) continue;
      SCOPED_TRACE("body " + std::to_string(length) + ", cut after " + std::to_string(k));
      LogCapture logs(Level::Debug);
      SocketPair pair;
      Bytes bytes = test::streamOf({first});
      bytes.insert(bytes.end(), second.data(), second.data() + k);
      std::thread writer = feed(pair, bytes, {bytes.size()});
      BufferedReader reader(pair.reader.fd());

      TcpMessage got;
      ReadError error;
      ASSERT_TRUE(readTcpMessage(reader, got, error));
      EXPECT_EQ(got.size(), first.size());
      EXPECT_FALSE(readTcpMessage(reader, got, error));
      EXPECT_TRUE(got.empty());
      const bool clean = k == 0 || k == kHeaderSize;
      EXPECT_EQ(error.text(), clean ? "EOF" : "unexpected EOF");
      const bool inHeader = k < kHeaderSize;
      EXPECT_EQ(logs.count(Level::Warning, "Data recv error " + error.text()), inHeader ? 1 : 0);
      EXPECT_EQ(logs.count(Level::Warning, "Data recv error"), inHeader ? 1 : 0);
      writer.join();
    }
  }
}

// Whether the next frame can be read without waiting, whichever part of it is
// in the read-ahead buffer and whichever in the socket; looking takes nothing.
TEST(FrameReader, KnowsWhenTheNextFrameHasArrived) {
  SocketPair link;
  BufferedReader reader(link.reader.fd());
  const TcpMessage first = patterned(14, 20, 1);
  const TcpMessage second = patterned(136, 30, 2);
  const TcpMessage large = patterned(138, 9000, 3);  // longer than the buffer
  const Bytes secondBytes = test::streamOf({second});
  auto send = [&](const std::uint8_t* data, std::size_t size) {
    ASSERT_TRUE(net::writeAll(link.writer.fd(), data, size).ok());
  };
  auto readNext = [&](const TcpMessage& expected) {
    TcpMessage got;
    ReadError error;
    ASSERT_TRUE(readTcpMessage(reader, got, error)) << error.text();
    EXPECT_TRUE(std::equal(got.bytes().begin(), got.bytes().end(), expected.bytes().begin(),
                           expected.bytes().end()));
  };

  EXPECT_FALSE(reader.nextFrameArrived()) << "nothing sent";
  send(first.data(), first.size());
  EXPECT_TRUE(reader.nextFrameArrived()) << "whole in the socket";
  // The first frame and 3 header bytes of the second come in one read.
  send(secondBytes.data(), 3);
  readNext(first);
  EXPECT_FALSE(reader.nextFrameArrived()) << "header cut in the buffer";
  send(secondBytes.data() + 3, 10);
  EXPECT_FALSE(reader.nextFrameArrived()) << "header whole, body not";
  send(secondBytes.data() + 13, secondBytes.size() - 13);
  EXPECT_TRUE(reader.nextFrameArrived()) << "buffer and socket hold it together";
  EXPECT_TRUE(reader.nextFrameArrived()) << "looking took nothing";
  readNext(second);
  send(large.data(), large.size() - 1);
  EXPECT_FALSE(reader.nextFrameArrived()) << "one byte missing";
  send(large.data() + large.size() - 1, 1);
  EXPECT_TRUE(reader.nextFrameArrived()) << "large frame whole in the socket";
  readNext(large);
  EXPECT_FALSE(reader.nextFrameArrived()) << "all read";
}

// A socket error other than the end of the stream keeps the system's text.
TEST(FrameReader, ResetConnectionGivesTheSocketError) {
  LogCapture logs;
  test::Listener listener;
  net::Socket client = test::connectOnce(listener.port());
  ASSERT_TRUE(client);
  net::Socket server = listener.accept();
  ASSERT_TRUE(server);
  ASSERT_TRUE(test::sendAll(client, {3, 0, 14}));
  test::resetConnection(client);

  BufferedReader reader(server.fd());
  TcpMessage got;
  ReadError error;
  EXPECT_FALSE(readTcpMessage(reader, got, error));
  EXPECT_EQ(error.text(), "connection reset by peer");
  EXPECT_TRUE(logs.has(Level::Warning, "Data recv error connection reset by peer"));
}

TEST(FrameReader, TraceLineOnlyAtTraceLevel) {
  for (Level level : {Level::Trace, Level::Debug}) {
    LogCapture logs(level);
    SocketPair pair;
    std::thread writer = feed(pair, test::streamOf({test::frame(14, {7, 9})}), {10});
    BufferedReader reader(pair.reader.fd());
    TcpMessage got;
    ReadError error;
    ASSERT_TRUE(readTcpMessage(reader, got, error));
    EXPECT_EQ(logs.count(Level::Trace, "Read: [2 0 14 3 4 5 6 7 7 9]"), level == Level::Trace);
    writer.join();
  }
}

}  // namespace
}  // namespace orlim
