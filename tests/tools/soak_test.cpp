// The soak's own logic, apart from any relay: the check of every frame
// stream, the rule for a flat figure, the read-back of dump files, and the
// ways its radar ends a link.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "orlim-soak/dumpcheck.h"
#include "orlim-soak/flatness.h"
#include "orlim-soak/radar.h"
#include "orlim-soak/streamcheck.h"
#include "simframes.h"

namespace orlim::soak {
namespace {

using Bytes = std::vector<std::uint8_t>;

const NumberedShape kShape{8, 300, 136};

Bytes numberedStream(const std::vector<std::uint64_t>& numbers,
                     const NumberedShape& shape = kShape) {
  Bytes out;
  for (std::uint64_t n : numbers) {
    const auto f = numberedFrame(shape, n);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Frames as the simulator sends them, of a type the checks do not look at.
const test::SimFrames kSim{14};
using test::upTo;

// Feeds the stream in chunks; the verdict on it, as a receiver gives it.
std::string verdictOf(const Bytes& stream, StreamRule rule, std::optional<std::uint64_t> first,
                      std::optional<std::uint64_t> expected, std::size_t chunk = 4096) {
  StreamCheck check(rule, first);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    if (!check.feed(stream.data() + at, std::min(chunk, stream.size() - at))) break;
  }
  return check.verdict(expected);
}

TEST(StreamCheckTest, AcceptsWholeStreamsHoweverTheyAreSplit) {
  // 300 frames: the simulator's frame number wraps past 255 in its bodies.
  const Bytes numbered = numberedStream(upTo(300));
  const Bytes simulated = kSim.stream(upTo(300), 1024);
  for (std::size_t chunk : {1, 7, 8, 9, 1031, 1032, 65536}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(verdictOf(numbered, StreamRule::numbered(kShape), 0, 300, chunk), "");
    EXPECT_EQ(verdictOf(simulated, StreamRule::simulated(1024), 0, 300, chunk), "");
  }
}

TEST(StreamCheckTest, FindsLostRepeatedReorderedCutAndAlteredFrames) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> numbers;  // the frames that came, in order
    std::size_t alterAt = 0;             // a byte of the stream changed, when not 0
    std::size_t cutBy = 0;               // bytes missing from the end
  };
  const Case cases[] = {
      {"a frame lost", {0, 1, 3, 4}},
      {"a frame repeated", {0, 1, 1, 2, 3}},
      {"two frames swapped", {0, 2, 1, 3}},
      {"the last frame lost", {0, 1, 2}},
      {"a frame too many", {0, 1, 2, 3, 4}},
      {"a body byte altered", {0, 1, 2, 3}, 8 + 1 * 1032 + 500},
      {"a header byte 3-7 altered", {0, 1, 2, 3}, 2 * 1032 + 5},
      {"the length altered", {0, 1, 2, 3}, 3 * 1032},
      {"cut inside the last body", {0, 1, 2, 3}, 0, 100},
      {"cut inside the last header", {0, 1, 2, 3}, 0, 1032 - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sim = kSim.stream(c.numbers, 1024);
    // Numbered frames of one size, so that the offsets above hit the same
    // parts of both streams.
    const NumberedShape fixed{1024, 1024, 136};
    Bytes numbered = numberedStream(c.numbers, fixed);
    for (Bytes* stream : {&sim, &numbered}) {
      if (c.alterAt) (*stream)[c.alterAt] ^= 0x40;
      stream->resize(stream->size() - c.cutBy);
    }
    EXPECT_NE(verdictOf(sim, StreamRule::simulated(1024), 0, 4), "");
    EXPECT_NE(verdictOf(numbered, StreamRule::numbered(fixed), 0, 4), "");
  }
}

TEST(StreamCheckTest, NumberedStreamsMayStartAnywhereAndSkipForwardWhenAllowed) {
  const Bytes late = numberedStream({57, 58, 59});
  EXPECT_EQ(verdictOf(late, StreamRule::numbered(kShape), std::nullopt, 3), "");
  EXPECT_NE(verdictOf(late, StreamRule::numbered(kShape), 0, 3), "");

  const Bytes skipping = numberedStream({3, 4, 9, 10, 200});
  EXPECT_NE(verdictOf(skipping, StreamRule::numbered(kShape), 3, std::nullopt), "");
  StreamCheck check(StreamRule::numbered(kShape, true), 3);
  ASSERT_TRUE(check.feed(skipping.data(), skipping.size())) << check.error();
  EXPECT_EQ(check.gaps(), 2u);
  // Going back is never allowed.
  const Bytes back = numberedStream({3, 9, 4});
  EXPECT_NE(verdictOf(back, StreamRule::numbered(kShape, true), 3, std::nullopt), "");
}

TEST(StreamCheckTest, SimulatedStampsMustNotGoBack) {
  Bytes stream = kSim.stream({0, 1}, 64);
  const Bytes earlier = kSim.frame(2, 64, 5);
  stream.insert(stream.end(), earlier.begin(), earlier.end());
  EXPECT_NE(verdictOf(stream, StreamRule::simulated(64), 0, 3), "");
}

TEST(FlatnessTest, ComparesTheMaximaOfTheFirstAndLastQuarters) {
  struct Case {
    std::vector<long> samples;
    long slack;
    bool flat;
  };
  const Case cases[] = {
      {{10, 10, 10, 10, 10, 10, 10, 10}, 0, true},
      {{5, 10, 10, 10, 10, 10, 10, 10}, 0, true},    // rises at the start, then stays
      {{10, 10, 10, 10, 10, 10, 10, 11}, 0, false},  // one more at the end
      {{10, 10, 10, 10, 10, 10, 10, 11}, 1, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, false},  // a slow leak
      {{12, 3, 3, 3, 3, 3, 3, 3}, 0, true},                 // falls
  };
  for (const Case& c : cases) {
    const auto f = flatness(c.samples, c.slack);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flat, c.flat) << f->firstMax << " -> " << f->lastMax;
  }
  EXPECT_FALSE(flatness({1, 2, 3}, 0));
}

class DumpCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("soak-dumpcheck-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::string check(std::optional<std::uint64_t> expected, bool gapsAllowed = false) {
    return checkDumps(dir_, StreamRule::numbered(kShape, gapsAllowed), 0, expected, content_);
  }

  std::filesystem::path dir_;
  DumpContent content_;
};

TEST_F(DumpCheckTest, ReadsTheFilesInNameOrderAsOneStream) {
  write("rec-20240101-1001.eth", numberedStream({4, 5, 6}));
  write("rec-20240101-1000.eth", numberedStream({0, 1, 2, 3}));
  write("notes.txt", Bytes{1, 2, 3});
  EXPECT_EQ(check(7), "");
  EXPECT_EQ(content_.files, 2u);
  EXPECT_EQ(content_.frames, 7u);
  EXPECT_NE(check(8), "");
}

TEST_F(DumpCheckTest, FindsAFileCutAtItsEndEvenWhenTheNextFileGoesOn) {
  Bytes cut = numberedStream({0, 1, 2});
  cut.resize(cut.size() - 5);
  write("rec-20240101-1000.eth", cut);
  write("rec-20240101-1001.eth", numberedStream({2, 3}));
  const std::string verdict = check(std::nullopt, true);
  EXPECT_NE(verdict.find("rec-20240101-1000.eth"), std::string::npos) << verdict;
}

TEST_F(DumpCheckTest, FindsFramesAppendedAfterACutTail) {
  // What a restart that appends to a cut file leaves: every later frame shifted.
  Bytes file = numberedStream({0, 1, 2});
  file.resize(file.size() - 20);
  const Bytes resumed = numberedStream({9, 10, 11});
  file.insert(file.end(), resumed.begin(), resumed.end());
  write("rec-20240101-1000.eth", file);
  EXPECT_NE(check(std::nullopt, true), "");
}

TEST_F(DumpCheckTest, AnEmptyFolderIsAFault) { EXPECT_NE(check(std::nullopt), ""); }

// The relay's side of a link from the soak's radar: everything it sends until
// the end, and how the end came.
struct Received {
  Bytes bytes;
  int endError = 0;  // 0 for a FIN
};

Received readToEnd(const net::Socket& s) {
  Received r;
  std::uint8_t buffer[4096];
  for (;;) {
    const net::IoResult got = net::readSome(s.fd(), buffer, sizeof buffer);
    if (!got.ok()) {
      r.endError = got.err;
      return r;
    }
    if (got.bytes == 0) return r;
    r.bytes.insert(r.bytes.end(), buffer, buffer + got.bytes);
  }
}

TEST(FakeRadarTest, EachLinkEndLeavesWhatItSaysAndTheCutFrameComesWholeNextTime) {
  struct Case {
    LinkEnd how;
    std::size_t minPart, maxPart;  // bytes of the next frame before the end
    int endError;
  };
  const Case cases[] = {
      {LinkEnd::Fin, 0, 0, 0},
      {LinkEnd::Reset, 0, 0, ECONNRESET},
      {LinkEnd::CutInHeader, 1, 7, 0},
      {LinkEnd::CutInBody, 8, 8 + 299, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(linkEndName(c.how));
    FakeRadar radar(kShape);
    std::string error;
    ASSERT_TRUE(radar.listen(error)) << error;
    net::Result<net::Socket> dialled = net::connectTcp(radar.address());
    ASSERT_TRUE(dialled) << dialled.error;
    net::Socket relay = std::move(dialled.value);
    ASSERT_TRUE(radar.accept(std::chrono::seconds(5)));
    ASSERT_TRUE(radar.send(3));
    radar.end(c.how);
    const Received got = readToEnd(relay);
    EXPECT_EQ(got.endError, c.endError);
    const Bytes whole = numberedStream({0, 1, 2});
    ASSERT_GE(got.bytes.size(), whole.size());
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), got.bytes.begin()));
    const std::size_t part = got.bytes.size() - whole.size();
    EXPECT_GE(part, c.minPart);
    EXPECT_LE(part, c.maxPart);
    const Bytes next = numberedFrame(kShape, 3);
    EXPECT_LT(part, next.size());
    EXPECT_TRUE(std::equal(got.bytes.begin() + static_cast<long>(whole.size()), got.bytes.end(),
                           next.begin()));

    // The next link starts with frame 3, whole.
    net::Result<net::Socket> redialled = net::connectTcp(radar.address());
    ASSERT_TRUE(redialled) << redialled.error;
    net::Socket again = std::move(redialled.value);
    ASSERT_TRUE(radar.accept(std::chrono::seconds(5)));
    ASSERT_TRUE(radar.send(1));
    radar.end(LinkEnd::Fin);
    EXPECT_EQ(readToEnd(again).bytes, next);
    EXPECT_EQ(radar.links(), 2u);
    EXPECT_EQ(radar.sent(), 4u);
  }
}

}  // namespace
}  // namespace orlim::soak
