// The dump writer with its index: a real writer on a temporary folder, frames
// handed to write() with the times and directions their links gave them, and
// the index read back against the dump file.

#include "recorder/indexfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/queues.h"
#include "frames.h"
#include "indexcheck.h"
#include "recorder/tcpmessagewriter.h"
#include "stderr_capture.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::StderrCapture;
using test::stringOf;
using test::TempDir;
namespace fs = std::filesystem;

// 2021-03-15 09:42:17 UTC; the tests run in UTC.
const auto kBaseWall = std::chrono::system_clock::from_time_t(1615801337);
constexpr std::int64_t kBaseNanos = 1615801337LL * 1'000'000'000;

class FakeClock final : public DumpClock {
 public:
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    monotonic_ += by;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_ = kBaseWall;
  std::chrono::steady_clock::time_point monotonic_{1h};
};

// A frame as a link hands it on: numbered, of varied size and type, with its
// time of receipt and direction.
TcpMessage received(int n, Direction direction, std::int64_t nanos) {
  const std::vector<std::uint8_t> body(static_cast<std::size_t>(n * 37 % 500),
                                       static_cast<std::uint8_t>(n));
  TcpMessage m =
      test::frame(static_cast<std::uint8_t>(direction == Direction::FromRadar ? 136 + n % 3 : 200),
                  test::withNumber(body, static_cast<std::uint32_t>(n)));
  m.setReceipt(nanos, direction);
  return m;
}

IndexRecord recordOf(const TcpMessage& m, std::uint64_t offset) {
  return {offset, m.receivedNanos(), static_cast<std::uint32_t>(m.size()), m.type(), m.direction()};
}

std::string bytesOf(const IndexRecord& r) {
  const IndexRecordBytes b = encodeIndexRecord(r);
  return {b.begin(), b.end()};
}

std::string headerBytes() {
  const IndexHeaderBytes h = encodeIndexHeader();
  return {h.begin(), h.end()};
}

// Write system calls made by this process so far.
long writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

class IndexedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  std::unique_ptr<TcpMessageWriter> makeWriter(std::int64_t rotateTimeout, bool index = true) {
    return createMessageWriter(folder().string(), rotateTimeout, channel_, clock_, index);
  }
  fs::path folder() const { return dir_ / "dumps"; }

  TempDir dir_;
  FakeClock clock_;
  MessageChannel channel_{kQueueCapacity};
};

// Frames of both directions, in batches and one by one: one record each, in
// the dump file's order, with its frame's offset, length, type, time and side.
TEST_F(IndexedWriterTest, EveryFrameWrittenHasItsRecord) {
  auto writer = makeWriter(3'600'000);
  std::vector<IndexRecord> expected;
  std::uint64_t offset = 0;
  auto written = [&](std::span<const TcpMessage> frames) {
    for (const TcpMessage& m : frames) {
      expected.push_back(recordOf(m, offset));
      offset += m.size();
    }
  };
  int n = 0;
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<TcpMessage> frames;
    const std::int64_t batchTime = kBaseNanos + batch * 1'000'000;
    // A radar batch shares one time; control frames have their own.
    for (int i = 0; i < batch % 7 + 1; ++i)
      frames.push_back(received(n++, Direction::FromRadar, batchTime));
    frames.push_back(received(n++, Direction::FromControl, batchTime + 500));
    writer->write(std::span<const TcpMessage>(frames));
    written(frames);
    const TcpMessage single = received(n++, Direction::FromControl, batchTime + 700);
    writer->write(single);
    written(std::span(&single, 1));
  }
  const fs::path dump = writer->currentPath();
  const fs::path index = writer->currentIndexPath();
  EXPECT_EQ(index, folder() / "rec-20210315-0942.idx");
  writer.reset();

  const test::IndexContent content = test::readIndex(index);
  EXPECT_TRUE(content.header);
  EXPECT_EQ(content.rest, 0u);
  EXPECT_EQ(content.records, expected);
  EXPECT_EQ(test::pairProblems(test::readDump(dump), content, true), "");
}

// The frames go out with one write and their records with one more, whatever
// the batch holds; without an index, the one write alone.
TEST_F(IndexedWriterTest, OneIndexWritePerBatch) {
  ASSERT_GE(writeCalls(), 0) << "no write count in /proc/self/io";
  for (const bool index : {true, false}) {
    SCOPED_TRACE(index ? "index" : "no index");
    TempDir dir;
    auto writer = createMessageWriter((dir / "dumps").string(), 3'600'000, channel_, clock_, index);
    writer->write(received(0, Direction::FromRadar, kBaseNanos));  // opens the pair
    for (const std::size_t size : {std::size_t{1}, std::size_t{5}, kMaxBatch}) {
      std::vector<TcpMessage> frames;
      for (std::size_t i = 0; i < size; ++i)
        frames.push_back(received(static_cast<int>(i), Direction::FromRadar, kBaseNanos));
      const long before = writeCalls();
      writer->write(std::span<const TcpMessage>(frames));
      EXPECT_EQ(writeCalls() - before, index ? 2 : 1) << size << " frames";
    }
    EXPECT_EQ(fs::exists(dir / "dumps" / "rec-20210315-0942.idx"), index);
  }
}

// A new dump file begins a new index; the records of each point into their
// own dump file, from its start.
TEST_F(IndexedWriterTest, RotationBeginsANewPair) {
  auto writer = makeWriter(60'000);
  std::vector<TcpMessage> first = {received(1, Direction::FromRadar, kBaseNanos),
                                   received(2, Direction::FromControl, kBaseNanos + 1)};
  writer->write(std::span<const TcpMessage>(first));
  clock_.advance(61s);
  std::vector<TcpMessage> second = {received(3, Direction::FromRadar, kBaseNanos + 61'000'000'000),
                                    received(4, Direction::FromRadar, kBaseNanos + 61'000'000'000)};
  writer->write(std::span<const TcpMessage>(second));
  writer.reset();

  const struct {
    const char* name;
    const std::vector<TcpMessage>& frames;
  } pairs[] = {{"rec-20210315-0942", first}, {"rec-20210315-0943", second}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    std::vector<IndexRecord> expected;
    std::uint64_t offset = 0;
    for (const TcpMessage& m : pair.frames) {
      expected.push_back(recordOf(m, offset));
      offset += m.size();
    }
    const test::IndexContent index = test::readIndex(folder() / (std::string(pair.name) + ".idx"));
    EXPECT_TRUE(index.header);
    EXPECT_EQ(index.records, expected);
    EXPECT_EQ(index.rest, 0u);
  }
}

// A file reopened within its minute by this writer, as it left it, goes on
// with its records and nothing is logged.
TEST_F(IndexedWriterTest, ReopeningWithinTheMinuteAppendsRecords) {
  auto writer = makeWriter(-1);  // every frame closes and reopens the pair
  std::vector<IndexRecord> expected;
  std::uint64_t offset = 0;
  std::string log;
  {
    StderrCapture capture;
    for (int i = 0; i < 5; ++i) {
      const TcpMessage m =
          received(i, i % 2 ? Direction::FromControl : Direction::FromRadar, kBaseNanos + i);
      writer->write(m);
      expected.push_back(recordOf(m, offset));
      offset += m.size();
    }
    writer.reset();
    log = capture.text();
  }
  EXPECT_EQ(log, "");
  EXPECT_EQ(test::readIndex(folder() / "rec-20210315-0942.idx").records, expected);
}

// A pair of an earlier run, reopened within its minute: the dump file loses
// its cut tail, and the index keeps only records of whole frames, in order,
// before the new records follow.
TEST_F(IndexedWriterTest, RestartMakesTheIndexAgreeWithItsDumpFile) {
  std::vector<TcpMessage> earlier;
  std::string dump;
  std::vector<IndexRecord> records;
  for (int i = 0; i < 4; ++i) {
    earlier.push_back(received(10 + i, i == 2 ? Direction::FromControl : Direction::FromRadar,
                               kBaseNanos - 1000 + i));
    records.push_back(recordOf(earlier.back(), dump.size()));
    dump += stringOf(earlier.back());
  }
  auto recordsOf = [&](std::initializer_list<int> which) {
    std::string out;
    for (int i : which) out += bytesOf(records[static_cast<std::size_t>(i)]);
    return out;
  };
  const std::string cutFrame = stringOf(received(99, Direction::FromRadar, 0)).substr(0, 11);
  IndexRecord beyond = records[3];
  beyond.offset = dump.size() + 100;
  IndexRecord badDirection = records[3];
  IndexRecordBytes badBytes = encodeIndexRecord(badDirection);
  badBytes[21] = 9;
  IndexHeaderBytes otherVersion = encodeIndexHeader();
  otherVersion[8] = 2;

  struct Case {
    const char* what;
    std::string dump;  // the earlier run's dump file
    bool indexExists;
    std::string index;  // and its index
    std::string kept;   // what stays of the index before the new records
    bool indexed;       // the new frames get records
    const char* warning;
  };
  const std::string h = headerBytes();
  const std::string all = recordsOf({0, 1, 2, 3});
  const std::string other(otherVersion.begin(), otherVersion.end());
  const Case cases[] = {
      {"whole pair", dump, true, h + all, h + all, true, nullptr},
      {"index absent, dump with frames", dump, false, "", h, true, nullptr},
      {"empty index", dump, true, "", h, true, nullptr},
      {"index of no frames yet", dump, true, h, h, true, nullptr},
      {"cut record", dump, true, h + all + bytesOf(records[3]).substr(0, 10), h + all, true,
       "Removed the index records without a whole frame at the end of"},
      {"records of frames the dump file lost", dump.substr(0, dump.size() - earlier[3].size()),
       true, h + all, h + recordsOf({0, 1, 2}), true, "Removed the index records"},
      {"record of the dump's cut tail", dump + cutFrame, true,
       h + all + bytesOf(recordOf(received(99, Direction::FromRadar, 0), dump.size())), h + all,
       true, "Removed the index records"},
      {"record beyond the dump's end", dump, true, h + all + bytesOf(beyond), h + all, true,
       "Removed the index records"},
      {"records out of order", dump, true, h + recordsOf({0, 2, 1, 3}), h + recordsOf({0, 2}), true,
       "Removed the index records"},
      {"record that does not decode", dump, true,
       h + recordsOf({0, 1}) + std::string(badBytes.begin(), badBytes.end()) + recordsOf({3}),
       h + recordsOf({0, 1}), true, "Removed the index records"},
      {"dump file empty", "", true, h + all, h, true, "Removed the index records"},
      {"no header", dump, true, all, h, true, "Began the index"},
      {"header cut", dump, true, h.substr(0, 12), h, true, "Began the index"},
      {"garbage", dump, true, "not an index", h, true, "Began the index"},
      {"another version", dump, true, other + all, other + all, false,
       "as it is: not of version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path dumpPath = dir.write("dumps/rec-20210315-0942.eth", c.dump);
    const fs::path indexPath = dir / "dumps" / "rec-20210315-0942.idx";
    if (c.indexExists) dir.write("dumps/rec-20210315-0942.idx", c.index);
    auto writer = createMessageWriter((dir / "dumps").string(), 60'000, channel_, clock_, true);
    const std::vector<TcpMessage> next = {received(20, Direction::FromRadar, kBaseNanos),
                                          received(21, Direction::FromControl, kBaseNanos + 5)};
    std::string log;
    {
      StderrCapture capture;
      writer->write(std::span<const TcpMessage>(next));
      writer.reset();
      log = capture.text();
    }
    const std::string dumpKept = c.dump == dump + cutFrame ? dump : c.dump;
    EXPECT_TRUE(readFile(dumpPath) == dumpKept + stringOf(next[0]) + stringOf(next[1]));
    std::string expected = c.kept;
    if (c.indexed) {
      expected += bytesOf(recordOf(next[0], dumpKept.size())) +
                  bytesOf(recordOf(next[1], dumpKept.size() + next[0].size()));
    }
    EXPECT_TRUE(readFile(indexPath) == expected) << test::readIndex(indexPath).records.size();
    if (c.indexed) {
      EXPECT_EQ(test::pairProblems(test::readDump(dumpPath), test::readIndex(indexPath), false),
                "");
    }
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      EXPECT_NE(log.find("level=warning"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("index"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
  }
}

// An index that cannot be written costs its records, never a frame: the error
// is logged and counted like a dump write error, and the recording goes on.
TEST_F(IndexedWriterTest, IndexThatCannotBeWrittenLeavesTheFramesAlone) {
  fs::create_directories(folder());
  const fs::path index = folder() / "rec-20210315-0942.idx";
  fs::create_symlink("/dev/full", index);
  auto writer = makeWriter(3'600'000);
  std::string expected;
  std::string log;
  {
    StderrCapture capture;
    for (int i = 0; i < 3; ++i) {
      const TcpMessage m = received(i, Direction::FromRadar, kBaseNanos);
      writer->write(m);
      expected += stringOf(m);
    }
    log = capture.text();
  }
  EXPECT_TRUE(readFile(folder() / "rec-20210315-0942.eth") == expected);
  EXPECT_NE(log.find("level=error msg=\"Error writing to file: write " + index.string() +
                     ": no space left on device\""),
            std::string::npos)
      << log;
  const DumpCounts& counts = writer->counts();
  EXPECT_EQ(counts.frames.get(), 3u);
  EXPECT_EQ(counts.writeErrors.get(), 1u);  // the pair then goes on without its index
}

// A write of records that stops part-way keeps the whole records and cuts the
// one it left short, so that the next records stand where they belong.
TEST(IndexFileTest, PartialWriteKeepsWholeRecordsOnly) {
  TempDir dir;
  const fs::path dump = dir.write("rec-20210315-0942.eth", "");
  IndexFile index;
  ASSERT_TRUE(index.open(dump.string(), 0));
  std::vector<TcpMessage> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(received(i, Direction::FromRadar, kBaseNanos + i));
  // The limit holds the captured log lines too: the index is made larger
  // than they are first.
  const std::vector<TcpMessage> before(170, frames[0]);
  index.add(before, 0);
  ASSERT_TRUE(index.flush());
  const std::uint64_t start = before.size() * frames[0].size();
  const std::size_t indexSize = kIndexHeaderSize + before.size() * kIndexRecordSize;

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limited = old;
  limited.rlim_cur = indexSize + 3 * kIndexRecordSize + 10;  // room for 3 and a bit
  std::string log;
  bool flushed = true;
  {
    StderrCapture capture;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    index.add(frames, start);
    flushed = index.flush();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    log = capture.text();
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(flushed);
  EXPECT_NE(log.find("Error writing to file: write " + index.path() + ": file too large"),
            std::string::npos)
      << log;
  index.add(std::span(frames).subspan(3, 1), 1234);
  EXPECT_TRUE(index.flush());
  const std::string path = index.path();
  index.close();

  test::IndexContent content = test::readIndex(path);
  ASSERT_EQ(content.records.size(), before.size() + 4);
  content.records.erase(content.records.begin(), content.records.begin() + before.size());
  std::vector<IndexRecord> expected;
  std::uint64_t offset = start;
  for (int i = 0; i < 3; ++i) {
    expected.push_back(recordOf(frames[static_cast<std::size_t>(i)], offset));
    offset += frames[static_cast<std::size_t>(i)].size();
  }
  expected.push_back(recordOf(frames[3], 1234));
  EXPECT_EQ(content.records, expected);
  EXPECT_EQ(content.rest, 0u);
}

}  // namespace
}  // namespace orlim
