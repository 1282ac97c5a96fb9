// The dump file writer in-process: a real writer on a temporary folder, frames
// pushed into its queue or handed to write() directly, its clocks in the
// test's hands.

#include "recorder/tcpmessagewriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/dumpreader.h"
#include "frame/queues.h"
#include "frames.h"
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
  void set(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds sinceStart) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
    monotonic_ = std::chrono::steady_clock::time_point(1h + sinceStart);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_ = kBaseWall;
  std::chrono::steady_clock::time_point monotonic_{1h};
};

// A frame that carries its sequence number, so order and loss show.
TcpMessage numbered(int n, std::size_t bodySize = 12) {
  const std::vector<std::uint8_t> filler(bodySize, static_cast<std::uint8_t>(n));
  const auto type = static_cast<std::uint8_t>(n % 2 ? 136 : 252);
  return TcpMessage::make(type, test::withNumber(filler, n));
}

std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  std::unique_ptr<TcpMessageWriter> makeWriter(std::int64_t rotateTimeout) {
    return createMessageWriter((dir_ / "dumps").string(), rotateTimeout, channel_, clock_);
  }

  TempDir dir_;
  FakeClock clock_;
  MessageChannel channel_{kQueueCapacity};
};

TEST_F(FileDumpTest, FolderCreation) {
  const std::string base = dir_.path().string();
  dir_.write("plain", "x");
  const mode_t oldMask = ::umask(0);
  ASSERT_EQ(::mkdir((dir_ / "existing").c_str(), 0755), 0);
  struct Case {
    std::string folder;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {base + "/a/b/c", true, ""},
      {base + "/d/", true, ""},
      {base + "/existing", true, ""},  // left as it is
      {"", false, "dump.folder is empty"},
      {base + "/plain", false, "mkdir " + base + "/plain: not a directory"},
      {base + "/plain/sub", false, "mkdir " + base + "/plain: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string error;
    EXPECT_EQ(makeDumpFolder(c.folder, error), c.ok);
    EXPECT_EQ(error, c.error);
  }
  ::umask(oldMask);
  for (const char* made : {"a", "a/b", "a/b/c", "d"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FileDumpTest, NameEndsWithOneSlash) {
  EXPECT_EQ(makeWriter(1000)->name(), "Tcp message writer (" + (dir_ / "dumps/").string() + ")");
  auto slashed = createMessageWriter((dir_ / "more/").string(), 1000, channel_, clock_);
  EXPECT_EQ(slashed->name(), "Tcp message writer (" + (dir_ / "more/").string() + ")");
  EXPECT_TRUE(fs::is_directory(dir_ / "more"));
}

TEST_F(FileDumpTest, FileNameIsTheLocalMinuteOfOpening) {
  EXPECT_EQ(dumpFileName(kBaseWall), "rec-20210315-0942.eth");
  EXPECT_EQ(dumpFileName(std::chrono::system_clock::from_time_t(946684799)),
            "rec-19991231-2359.eth");
  ::setenv("TZ", "XXX-3", 1);  // three hours east of UTC
  ::tzset();
  EXPECT_EQ(dumpFileName(kBaseWall), "rec-20210315-1242.eth");
}

TEST_F(FileDumpTest, RecordsFramesInQueueOrderByteForByte) {
  auto writer = makeWriter(3'600'000);
  auto runner = newBackgroundService(*writer, logInfo());
  // The first frame comes a minute after start-up: the file is named after it.
  clock_.set(kBaseWall + 60s, 60s);
  std::string expected;
  const std::size_t sizes[] = {0, 1, 12, 4096, 65535, 3};
  for (int i = 0; i < 120; ++i) {
    TcpMessage m = numbered(i, sizes[i % std::size(sizes)]);
    expected += stringOf(m);
    channel_.send(m);
  }
  const fs::path file = dir_ / "dumps" / "rec-20210315-0943.eth";
  ASSERT_TRUE(
      test::eventually([&] { return fs::exists(file) && fs::file_size(file) == expected.size(); }));
  runner->stop();
  EXPECT_EQ(filesIn(dir_ / "dumps"), std::vector<std::string>{"rec-20210315-0943.eth"});
  EXPECT_TRUE(readFile(file) == expected);
}

// The dump queue has two writers, the radar link and the control port: every
// frame of both is recorded whole, each writer's frames in their own order.
TEST_F(FileDumpTest, RecordsBothWritersOfTheQueue) {
  auto writer = makeWriter(3'600'000);
  auto runner = newBackgroundService(*writer, logInfo());
  constexpr int kEach = 500;
  auto produce = [&](std::uint8_t type, int first) {
    for (int i = 0; i < kEach; ++i) {
      const auto body = test::withNumber(std::vector<std::uint8_t>(4 + i % 300, type), first + i);
      channel_.send(TcpMessage::make(type, body));
    }
  };
  std::thread radar(produce, 136, 0);
  std::thread control(produce, 252, 100'000);
  radar.join();
  control.join();
  const fs::path file = dir_ / "dumps" / "rec-20210315-0942.eth";
  std::size_t total = 0;
  for (int i = 0; i < kEach; ++i) total += 2 * (kHeaderSize + 4 + i % 300);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(file) && fs::file_size(file) == total; }));
  runner->stop();

  DumpReader reader;
  std::string error;
  ASSERT_TRUE(reader.open(file.string(), error)) << error;
  std::map<std::uint8_t, int> next = {{136, 0}, {252, 100'000}};
  int frames = 0;
  while (reader.next() == DumpReader::Step::Frame) {
    const TcpMessage& m = reader.frame();
    ASSERT_TRUE(next.count(m.type()));
    const int number = static_cast<int>(test::numberOf(m));
    ASSERT_EQ(number, next[m.type()]++) << "type " << int(m.type());
    ++frames;
  }
  EXPECT_EQ(frames, 2 * kEach);
}

TEST_F(FileDumpTest, NoFrameNoFile) {
  auto writer = makeWriter(0);
  auto runner = newBackgroundService(*writer, logInfo());
  runner->stop();
  EXPECT_TRUE(fs::is_directory(dir_ / "dumps"));
  EXPECT_TRUE(filesIn(dir_ / "dumps").empty());
}

TEST_F(FileDumpTest, RotatesOnlyWhenTheMonotonicTimeExceedsTheLimit) {
  constexpr std::int64_t kMaxMillis = INT64_MAX / 1'000'000;  // 9223372036854
  struct Case {
    const char* what;
    std::int64_t rotateTimeout;
    std::vector<std::chrono::nanoseconds> arrivals;  // since the writer was made
    std::vector<int> fileMinute;  // per frame: minutes after kBaseWall in its file's name
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {"a minute: 60000.9 ms stays, 60001 ms rotates",
       60'000,
       {1ms, 60'001ms + 900us, 60'002ms, 120'002ms + 900us, 120'003ms},
       {0, 0, 2, 2, 4}},
      {"zero: 1 ms after opening rotates", 0, {0ms, 900us, 1ms, 1ms}, {0, 0, 2, 2}},
      {"negative: every frame rotates", -1, {0ms, 0ms, 0ms}, {0, 1, 2}},
      {"lowest value: every frame rotates", INT64_MIN, {0ms, 0ms}, {0, 1}},
      {"largest exact value", kMaxMillis, {0ms, std::chrono::hours(24 * 365 * 200)}, {0, 0}},
      // Taken as nanoseconds this would wrap to a negative limit and rotate always.
      {"beyond the range saturates", INT64_MAX, {0ms, std::chrono::hours(24 * 365 * 200)}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    clock_.set(kBaseWall, 0ns);
    auto writer = createMessageWriter((dir / "dumps").string(), c.rotateTimeout, channel_, clock_);
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      // Each frame comes in a later minute, so every rotation makes a file of its own.
      clock_.set(kBaseWall + std::chrono::minutes(i), c.arrivals[i]);
      const TcpMessage m = numbered(static_cast<int>(i));
      writer->write(m);
      expected[dumpFileName(kBaseWall + std::chrono::minutes(c.fileMinute[i]))] += stringOf(m);
    }
    writer.reset();  // closes the file
    std::map<std::string, std::string> found;
    for (const std::string& name : filesIn(dir / "dumps"))
      found[name] = readFile(dir / "dumps" / name);
    EXPECT_EQ(found, expected);
  }
}

TEST(RotationLimit, SaturatesBeyondTheNanosecondRange) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {60'000, 60'000},
      {-5, -5},
      {9'223'372'036'854, 9'223'372'036'854},
      {-9'223'372'036'854, -9'223'372'036'854},
      {9'223'372'036'855, 9'223'372'036'854},
      {INT64_MAX, 9'223'372'036'854},
      {-9'223'372'036'855, -9'223'372'036'854},
      {INT64_MIN, -9'223'372'036'854},
  };
  for (auto [in, out] : cases) EXPECT_EQ(rotationLimitMillis(in), out) << in;
}

TEST_F(FileDumpTest, ReopeningWithinAMinuteAppends) {
  // A file of an earlier run in the same minute: kept, and appended to.
  const std::string earlier = stringOf(numbered(100, 7));
  dir_.write("dumps/rec-20210315-0942.eth", earlier);
  auto writer = makeWriter(-1);  // every frame closes and reopens the file
  std::string expected = earlier;
  for (int i = 0; i < 3; ++i) {
    clock_.set(kBaseWall + std::chrono::seconds(i), std::chrono::seconds(i));
    const TcpMessage m = numbered(i);
    writer->write(m);
    expected += stringOf(m);
  }
  writer.reset();
  EXPECT_EQ(filesIn(dir_ / "dumps"), std::vector<std::string>{"rec-20210315-0942.eth"});
  EXPECT_TRUE(readFile(dir_ / "dumps" / "rec-20210315-0942.eth") == expected);
}

// A run that ended in the middle of a write (killed, or the power lost) left
// its file cut inside a frame. A restart within the same minute appends to that
// file: the cut tail goes first, with a warning, so that every frame after it
// is read whole and in order.
TEST_F(FileDumpTest, RestartRemovesACutTailBeforeAppending) {
  std::string whole;
  for (int i = 0; i < 3; ++i) whole += stringOf(numbered(i, i * 1000));
  // Frames across several of the walk's read blocks, none of them aligned.
  std::string large;
  for (int i = 0; large.size() < 3 * (1u << 20); ++i) large += stringOf(numbered(i, 30'011));
  const std::string cut = stringOf(numbered(7, 300));  // 308 bytes
  struct Case {
    const char* what;
    std::string earlier;
    std::size_t removed;
  };
  const Case cases[] = {
      {"empty file", "", 0},
      {"whole frames", whole, 0},
      {"cut inside a header", whole + cut.substr(0, 5), 5},
      {"cut right after a header", whole + cut.substr(0, 8), 8},
      {"cut inside a body", whole + cut.substr(0, 100), 100},
      {"one byte short", whole + cut.substr(0, 307), 307},
      {"nothing but a cut frame", cut.substr(0, 200), 200},
      {"whole frames across read blocks", large, 0},
      {"cut after frames across read blocks", large + cut.substr(0, 250), 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.write("dumps/rec-20210315-0942.eth", c.earlier);
    auto writer = createMessageWriter((dir / "dumps").string(), 60'000, channel_, clock_);
    std::string appended;
    std::string log;
    {
      StderrCapture capture;
      for (int i = 10; i < 13; ++i) {
        const TcpMessage m = numbered(i, 20 + i);
        writer->write(m);
        appended += stringOf(m);
      }
      writer.reset();
      log = capture.text();
    }
    const std::string kept = c.earlier.substr(0, c.earlier.size() - c.removed);
    EXPECT_TRUE(readFile(path) == kept + appended);

    DumpReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path.string(), error)) << error;
    std::string walked;
    while (reader.next() == DumpReader::Step::Frame) walked += stringOf(reader.frame());
    EXPECT_EQ(reader.next(), DumpReader::Step::End);
    EXPECT_EQ(walked.size(), kept.size() + appended.size());
    EXPECT_TRUE(walked.substr(kept.size()) == appended);

    const std::string warning = "Removed the cut frame at the end of " + path.string() + ": " +
                                std::to_string(c.removed) + " bytes";
    EXPECT_EQ(log.find(warning) != std::string::npos, c.removed > 0) << log;
    EXPECT_EQ(log.find("Removed the cut frame") != std::string::npos, c.removed > 0) << log;
    if (c.removed > 0) {
      EXPECT_NE(log.find("level=warning"), std::string::npos) << log;
    }
  }
}

// A run killed while writing, then a restart in a later minute: the start
// mends the newest file of the folder, though it begins another one. Older
// files, and files with names the recorder does not give, are left alone.
TEST_F(FileDumpTest, StartRemovesACutTailFromTheNewestFile) {
  const std::string whole = stringOf(numbered(1, 100)) + stringOf(numbered(2, 200));
  const std::string cut = stringOf(numbered(3, 300)).substr(0, 150);
  TempDir dir;
  const fs::path older = dir.write("dumps/rec-20210315-0800.eth", whole + cut);
  const fs::path newest = dir.write("dumps/rec-20210315-0900.eth", whole + cut);
  const fs::path other = dir.write("dumps/rec-important.eth", whole + cut);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newest, now - std::chrono::hours(1));
  fs::last_write_time(other, now);
  auto writer = createMessageWriter((dir / "dumps").string(), 60'000, channel_, clock_);
  std::string log;
  {
    StderrCapture capture;
    writer->shutdownChannel().request_stop();
    writer->start();
    log = capture.text();
  }
  EXPECT_TRUE(readFile(newest) == whole);
  EXPECT_TRUE(readFile(older) == whole + cut);
  EXPECT_TRUE(readFile(other) == whole + cut);
  EXPECT_NE(log.find("Removed the cut frame at the end of " + newest.string() + ": 150 bytes"),
            std::string::npos)
      << log;
}

TEST_F(FileDumpTest, NewFilesAreCreatedWithMode0666BeforeTheUmask) {
  const mode_t oldMask = ::umask(0);
  auto writer = makeWriter(1000);
  writer->write(numbered(1));
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat(writer->currentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir_ / "dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The frames of a failure test go to the writer one by one, or together as
// the writer loop hands over what it finds in the queue: the file and the log
// must be the same either way.
class FileDumpFailureTest : public FileDumpTest, public ::testing::WithParamInterface<bool> {
 protected:
  void writeFrames(TcpMessageWriter& writer, const std::vector<TcpMessage>& frames) {
    if (GetParam()) {
      writer.write(std::span<const TcpMessage>(frames));
    } else {
      for (const TcpMessage& frame : frames) writer.write(frame);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Writes, FileDumpFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batched" : "OneByOne"; });

TEST_P(FileDumpFailureTest, FailedWriteIsLoggedAndTheNextFrameGoesOn) {
  auto writer = makeWriter(60'000);
  const fs::path full = dir_ / "dumps" / "rec-20210315-0942.eth";
  fs::create_symlink("/dev/full", full);
  StderrCapture capture;
  // Each fails: the device is full. The first failure is logged, the next ones
  // only once per 10 s.
  std::vector<TcpMessage> failing;
  for (int i = 1; i <= 50; ++i) failing.push_back(numbered(i));
  writeFrames(*writer, failing);
  clock_.set(kBaseWall + 61s, 61s);
  const TcpMessage m = numbered(3);
  writer->write(m);  // a new file of the next minute
  const std::string log = capture.text();
  const std::string line =
      "Error writing to file: write " + full.string() + ": no space left on device";
  std::size_t count = 0;
  for (auto pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  const fs::path next = dir_ / "dumps" / "rec-20210315-0943.eth";
  EXPECT_NE(log.find("level=info msg=\"Writing to file again: " + next.string() +
                     " (50 failed writes)\""),
            std::string::npos)
      << log;
  EXPECT_TRUE(readFile(next) == stringOf(m));
  // Only the frame that reached a file is counted as written.
  const DumpCounts& counts = writer->counts();
  EXPECT_EQ(counts.writeErrors.get(), 50u);
  EXPECT_EQ(counts.frames.get(), 1u);
  EXPECT_EQ(counts.bytes.get(), m.size());
  EXPECT_EQ(counts.filesBegun.get(), 2u);
  EXPECT_EQ(counts.fileSize.get(), m.size());
}

// A write that stops part-way (here at the file size limit) is cut back off
// the file, so that the frames after it stay at their offsets.
TEST_P(FileDumpFailureTest, PartialWriteLeavesOnlyWholeFrames) {
  auto writer = makeWriter(60'000);
  // The limit holds the captured log lines too, hence its size.
  const TcpMessage first = numbered(1, 3992);  // 4000 bytes
  const TcpMessage second = numbered(2, 200);  // 208 bytes: crosses the limit
  const TcpMessage third = numbered(3, 42);    // 50 bytes: fits again
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limited = old;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::string log;
  {
    StderrCapture capture;
    writeFrames(*writer, {first, second, third});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    log = capture.text();
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
  const std::string path = writer->currentPath();
  EXPECT_NE(log.find("Error writing to file: write " + path + ": file too large"),
            std::string::npos)
      << log;
  EXPECT_TRUE(readFile(path) == stringOf(first) + stringOf(third));
  // The part of the second frame that was cut off is neither written nor in the size.
  const DumpCounts& counts = writer->counts();
  EXPECT_EQ(counts.writeErrors.get(), 1u);
  EXPECT_EQ(counts.frames.get(), 2u);
  EXPECT_EQ(counts.bytes.get(), first.size() + third.size());
  EXPECT_EQ(counts.fileSize.get(), first.size() + third.size());
}

// A file of an earlier run reopened within its minute counts in the current
// size from the start; a rotation begins a new file and a new size.
TEST_F(FileDumpTest, CountsFilesFramesAndTheCurrentSize) {
  auto writer = makeWriter(60'000);
  const TcpMessage earlier = numbered(0, 100);
  {
    std::ofstream out(dir_ / "dumps" / "rec-20210315-0942.eth", std::ios::binary);
    out << stringOf(earlier);
  }
  const std::vector<TcpMessage> frames = {numbered(1), numbered(2, 300), numbered(3, 0)};
  writer->write(std::span<const TcpMessage>(frames));
  const DumpCounts& counts = writer->counts();
  const std::uint64_t sum = frames[0].size() + frames[1].size() + frames[2].size();
  EXPECT_EQ(counts.filesBegun.get(), 1u);
  EXPECT_EQ(counts.frames.get(), 3u);
  EXPECT_EQ(counts.bytes.get(), sum);
  EXPECT_EQ(counts.fileSize.get(), earlier.size() + sum);
  EXPECT_EQ(counts.fileSize.get(), fs::file_size(writer->currentPath()));

  clock_.set(kBaseWall + 61s, 61s);
  const TcpMessage next = numbered(4, 20);
  writer->write(next);
  EXPECT_EQ(counts.filesBegun.get(), 2u);
  EXPECT_EQ(counts.frames.get(), 4u);
  EXPECT_EQ(counts.bytes.get(), sum + next.size());
  EXPECT_EQ(counts.fileSize.get(), next.size());
  EXPECT_EQ(counts.writeErrors.get(), 0u);
}

TEST_F(FileDumpTest, ShutdownEndsTheLoopWhileTheQueueIsKeptFull) {
  auto writer = makeWriter(3'600'000);
  auto runner = newBackgroundService(*writer, logInfo());
  std::stop_source producerStop;
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0;; ++i) {
      if (!channel_.send(numbered(i), producerStop.get_token())) return;
      sent = i + 1;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return sent.load() > 200; }));
  runner->stop();  // returns only once start() has closed the file
  producerStop.request_stop();
  producer.join();
  // Whatever was recorded is a whole prefix of the sequence, in order.
  const fs::path file = dir_ / "dumps" / "rec-20210315-0942.eth";
  const std::string recorded = readFile(file);
  std::string expected;
  for (int i = 0; expected.size() < recorded.size(); ++i) expected += stringOf(numbered(i));
  EXPECT_TRUE(recorded == expected);
  EXPECT_GT(recorded.size(), 0u);
}

// The radar client may keep the queue full for ever: a closed shutdown signal
// must end the loop even then, rather than drain what keeps coming.
TEST_F(FileDumpTest, ClosedShutdownSignalWinsOverQueuedFrames) {
  auto writer = makeWriter(3'600'000);
  for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) channel_.send(numbered(i));
  writer->shutdownChannel().request_stop();
  writer->start();
  EXPECT_EQ(channel_.size(), kQueueCapacity);
  EXPECT_TRUE(filesIn(dir_ / "dumps").empty());
}

using FileDumpDeathTest = FileDumpTest;

TEST_F(FileDumpDeathTest, FileThatCannotBeOpenedEndsTheProcessAtPanicLevel) {
  auto writer = makeWriter(1000);
  fs::create_directory(dir_ / "dumps" / "rec-20210315-0942.eth");
  const std::string path = (dir_ / "dumps" / "rec-20210315-0942.eth").string();
  EXPECT_EXIT(writer->write(numbered(1)), ::testing::ExitedWithCode(2),
              "level=panic msg=\"open " + path + ": is a directory\"");
}

TEST_F(FileDumpDeathTest, FolderThatCannotBeMadeEndsTheProcessWithADatedLine) {
  dir_.write("plain", "x");
  const std::string folder = (dir_ / "plain" / "dumps").string();
  EXPECT_EXIT(createMessageWriter(folder, 1000, channel_), ::testing::ExitedWithCode(2),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} mkdir " +
                  (dir_ / "plain").string() + ": not a directory\n");
}

}  // namespace
}  // namespace orlim
