// The dump index end to end: the real orlim-proxy with `dump.index: true`, a
// fake radar and a real control client, and the index files it leaves beside
// its dump files, also after it was killed while recording.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arrivals.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "indexcheck.h"

namespace orlim::test {
namespace {

namespace fs = std::filesystem;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The dump files of a folder in name order, which is the order of opening.
std::vector<fs::path> dumpFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("rec-") && name.ends_with(".eth")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

fs::path indexOf(const fs::path& dump) {
  fs::path index = dump;
  return index.replace_extension(".idx");
}

std::size_t recordedBytes(const fs::path& folder) {
  std::size_t size = 0;
  for (const auto& f : dumpFiles(folder)) size += fs::file_size(f);
  return size;
}

// A frame told apart from every other by its number.
TcpMessage numbered(std::uint8_t type, int n, std::size_t size) {
  return frame(type, withNumber(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(n)),
                                static_cast<std::uint32_t>(n)));
}

class DumpIndexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

  std::string config() const {
    return RelayConfig{
        .radar = radar_.address(),
        .connectTimeout = "50",
        .control = loopback(controlPort_),
        .broadcasts = {{{loopback(freePort()), {"*"}}}},
        .dumpFolder = "dumps",
        .rotateTimeout = "1h",  // a file per minute of a restart, no more
        .dumpIndex = "true",
        .http = loopback(freePort()),
        .logLevel = "info",
    }
        .yaml();
  }

  // Starts the proxy and waits until the radar link is up.
  void start() {
    proxy_ = startProxy(dir_, config());
    radarLink_ = radar_.accept();
    ASSERT_TRUE(radarLink_.valid()) << proxy_->output();
  }

  void stop() {
    proxy_->signalWhenCaught(SIGTERM);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->output();
  }

  bool recorded(std::size_t size) {
    return eventually([&] { return recordedBytes(folder()) >= size; });
  }

  // The relay (a child) names its files in a zone of its own, a whole number
  // of seconds east of UTC, in which this minute has just begun: a kill and a
  // restart then fall in the same minute unless the test is very slow.
  void beginAMinute() {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    const auto seconds = static_cast<int>(std::time(nullptr) % 60);
    const int ahead = (61 - seconds) % 60;
    ::setenv("TZ", ("ORL-0:00:" + std::to_string(ahead)).c_str(), 1);
  }

  fs::path folder() const { return dir_ / "dumps"; }

  TempDir dir_;
  Listener radar_;
  int controlPort_ = freePort();
  std::unique_ptr<Process> proxy_;
  net::Socket radarLink_;
  std::optional<std::string> savedTz_;
};

// Radar frames and control frames, in turns: every frame of the dump files has
// its record, with its offset, length, type and direction, and a time of
// receipt within the test's window that never goes back.
TEST_F(DumpIndexTest, EveryRecordMatchesItsFrame) {
  const std::int64_t begin = nowNanos();
  start();
  net::Socket control = connectWithRetry(controlPort_);
  ASSERT_TRUE(control.valid());
  ASSERT_TRUE(proxy_->waitForOutput("Connected to control server from")) << proxy_->output();

  std::map<std::string, Direction> sent;  // each frame's bytes, and who sent it
  std::size_t total = 0;
  int n = 0;
  for (int turn = 0; turn < 6; ++turn) {
    for (int i = 0; i < 40; ++i, ++n) {
      const TcpMessage m = numbered(static_cast<std::uint8_t>(136 + n % 4), n, (n * 131) % 3000);
      ASSERT_TRUE(sendFrame(radarLink_, m));
      sent[stringOf(m)] = Direction::FromRadar;
      total += m.size();
    }
    ASSERT_TRUE(recorded(total)) << proxy_->output();
    for (int i = 0; i < 3; ++i, ++n) {
      const TcpMessage m = numbered(static_cast<std::uint8_t>(200 + i), n, 10 + i);
      ASSERT_TRUE(sendFrame(control, m));
      sent[stringOf(m)] = Direction::FromControl;
      total += m.size();
    }
    // Each turn is recorded whole before the next begins, so that the times
    // of both sides follow one another.
    ASSERT_TRUE(recorded(total)) << proxy_->output();
  }
  stop();
  const std::int64_t end = nowNanos();

  std::size_t records = 0;
  std::int64_t last = begin;
  const auto files = dumpFiles(folder());
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const DumpContent dump = readDump(file);
    const IndexContent index = readIndex(indexOf(file));
    EXPECT_TRUE(dump.whole);
    EXPECT_EQ(pairProblems(dump, index, true), "");
    ASSERT_EQ(index.records.size(), dump.frames.size());
    for (std::size_t i = 0; i < index.records.size(); ++i) {
      const IndexRecord& r = index.records[i];
      const auto who = sent.find(stringOf(dump.frames[i].frame));
      ASSERT_NE(who, sent.end()) << "a frame that was not sent, at " << r.offset;
      EXPECT_EQ(r.direction, who->second) << "at " << r.offset;
      EXPECT_GE(r.timeNanos, last) << "at " << r.offset;
      EXPECT_LE(r.timeNanos, end) << "at " << r.offset;
      last = r.timeNanos;
    }
    records += index.records.size();
  }
  EXPECT_EQ(records, sent.size());
}

// Killed while the radar streams, then left as a power loss may leave it (a
// record of a frame the dump file never got whole, a record cut short), the
// pair is made whole again by the next run within the same minute.
TEST_F(DumpIndexTest, KillAndRestartLeaveAWholeAgreeingPair) {
  beginAMinute();
  const std::int64_t begin = nowNanos();
  start();
  std::atomic<bool> streaming{true};
  std::thread radar([&] {
    for (int n = 0; streaming; ++n) {
      if (!sendFrame(radarLink_, numbered(static_cast<std::uint8_t>(136 + n % 3), n, n % 2000)))
        return;
    }
  });
  const bool enough = recorded(512 * 1024);
  proxy_->signal(SIGKILL);
  const auto killed = proxy_->waitExit();
  const std::int64_t killedAt = nowNanos();
  streaming = false;
  radar.join();  // its send fails once the relay's end is gone
  ASSERT_TRUE(enough) << proxy_->output();
  ASSERT_EQ(killed, 128 + SIGKILL);

  auto files = dumpFiles(folder());
  ASSERT_FALSE(files.empty());
  const fs::path killedDump = files.back();
  const fs::path killedIndex = indexOf(killedDump);
  const DumpContent before = readDump(killedDump);
  const IndexContent beforeIndex = readIndex(killedIndex);
  {
    // A kill inside a write may leave a record cut short, never one without its frame.
    IndexContent whole = beforeIndex;
    whole.rest = 0;
    ASSERT_EQ(pairProblems(before, whole, false), "") << "as the kill left it";
  }
  ASSERT_FALSE(beforeIndex.records.empty());
  {
    // A frame cut short (unless the kill left one), its record, and half a record.
    const TcpMessage lost = numbered(140, 1, 500);
    std::ofstream dump(killedDump, std::ios::binary | std::ios::app);
    if (before.whole) dump << stringOf(lost).substr(0, 100);
    const IndexRecordBytes record =
        encodeIndexRecord({before.wholeLength, killedAt, 508, 140, Direction::FromRadar});
    std::ofstream index(killedIndex, std::ios::binary | std::ios::app);
    index.write(reinterpret_cast<const char*>(record.data()), record.size());
    index.write(reinterpret_cast<const char*>(record.data()), 10);
  }

  const std::int64_t restarted = nowNanos();
  start();
  std::vector<std::string> after;
  for (int i = 0; i < 20; ++i) {
    const TcpMessage m = numbered(141, 1'000'000 + i, 40 + i);
    ASSERT_TRUE(sendFrame(radarLink_, m));
    after.push_back(stringOf(m));
  }
  // The cut frame goes, the new frames come: wait for the last of them.
  ASSERT_TRUE(eventually([&] {
    const auto now = dumpFiles(folder());
    return readFile(now.back()).ends_with(after.back());
  })) << proxy_->output();
  stop();
  const std::int64_t end = nowNanos();

  files = dumpFiles(folder());
  const fs::path newest = files.back();
  if (newest != killedDump) {
    // The minute changed: the killed pair was mended at the start all the same.
    std::cout << "The restart began a new minute: the pairs are checked apart\n";
    const DumpContent killedContent = readDump(killedDump);
    EXPECT_TRUE(killedContent.whole);
    EXPECT_EQ(pairProblems(killedContent, readIndex(killedIndex), false), "");
  }
  const DumpContent dump = readDump(newest);
  const IndexContent index = readIndex(indexOf(newest));
  EXPECT_TRUE(dump.whole);
  EXPECT_EQ(pairProblems(dump, index, newest != killedDump), "");
  ASSERT_GE(index.records.size(), after.size());
  // The new frames are the last ones, each with its record.
  const std::size_t first = index.records.size() - after.size();
  for (std::size_t i = 0; i < after.size(); ++i) {
    const IndexRecord& r = index.records[first + i];
    EXPECT_EQ(r.direction, Direction::FromRadar);
    EXPECT_GE(r.timeNanos, restarted);
    EXPECT_LE(r.timeNanos, end);
    EXPECT_EQ(r.offset, dump.frames[dump.frames.size() - after.size() + i].offset);
  }
  if (newest == killedDump) {
    // Every record of the killed run stays, and only those.
    EXPECT_EQ(first, beforeIndex.records.size());
    EXPECT_TRUE(
        std::equal(beforeIndex.records.begin(), beforeIndex.records.end(), index.records.begin()));
    for (std::size_t i = 0; i < first; ++i) {
      EXPECT_GE(index.records[i].timeNanos, begin);
      EXPECT_LE(index.records[i].timeNanos, killedAt);
    }
    EXPECT_TRUE(
        proxy_->waitForOutput("Removed the index records without a whole frame at the end "
                              "of dumps/" +
                              indexOf(newest).filename().string() + ": " +
                              std::to_string(beforeIndex.rest + 34) + " bytes"))
        << proxy_->output();
  }
}

// A recording made through the relay replays as the radar sent it: with its
// index, orlim-sim --replay sends the radar's frames alone, in order and
// whole, each no earlier than its recorded offset from the first (the
// simulator listens, so nothing can leave before the receiver connects; how
// late a frame may come is the benchmark's to measure).
TEST_F(DumpIndexTest, TheRadarSideReplaysAtItsRecordedPace) {
  start();
  net::Socket control = connectWithRetry(controlPort_);
  ASSERT_TRUE(control.valid());
  ASSERT_TRUE(proxy_->waitForOutput("Connected to control server from")) << proxy_->output();
  std::vector<TcpMessage> radarFrames;
  std::size_t total = 0;
  for (int n = 0; n < 12; ++n) {
    const TcpMessage m = numbered(136, n, 40 + n);
    ASSERT_TRUE(sendFrame(radarLink_, m));
    radarFrames.push_back(m);
    total += m.size();
    if (n % 4 == 1) {  // a control frame now and then, which the replay leaves out
      const TcpMessage request = numbered(252, 1000 + n, 8);
      ASSERT_TRUE(sendFrame(control, request));
      total += request.size();
    }
    ASSERT_TRUE(recorded(total)) << proxy_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 == 0 ? 120 : 30));
  }
  stop();

  // The recorded offsets of the radar's frames, from the index.
  std::vector<double> offsetsMs;
  for (const fs::path& file : dumpFiles(folder())) {
    for (const IndexRecord& r : readIndex(indexOf(file)).records) {
      if (r.direction == Direction::FromRadar)
        offsetsMs.push_back(static_cast<double>(r.timeNanos) / 1e6);
    }
  }
  ASSERT_EQ(offsetsMs.size(), radarFrames.size());
  for (std::size_t i = offsetsMs.size(); i-- > 0;) offsetsMs[i] -= offsetsMs.front();

  const std::string address = loopback(freePort());
  Process sim(toolPath("orlim-sim"), {"--listen", address, "--replay", folder().string(), "--pace",
                                      "recorded", "--summary", "0"});
  ASSERT_TRUE(sim.waitForOutput("listening on " + address)) << sim.output();
  const auto linked = std::chrono::steady_clock::now();
  const net::Socket link = connectWithRetry(portOf(address));
  ASSERT_TRUE(link.valid());
  const std::vector<Arrival> arrivals = receiveAll(link);
  EXPECT_EQ(sim.waitExit(), 0) << sim.output();
  ASSERT_EQ(arrivals.size(), radarFrames.size()) << sim.output();
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    EXPECT_EQ(arrivals[i].bytes, bytesOf(radarFrames[i])) << "frame " << i;
    const double gotMs = std::chrono::duration<double, std::milli>(arrivals[i].at - linked).count();
    EXPECT_GE(gotMs, offsetsMs[i]) << "frame " << i << " came early";
  }
}

}  // namespace
}  // namespace orlim::test
