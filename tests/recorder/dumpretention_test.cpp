// Dump file retention on a real temporary folder: which files go, in which
// order, which stay whatever their age, and what the log says of each.

#include "recorder/dumpretention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "frame/queues.h"
#include "frames.h"
#include "log_capture.h"
#include "mountns.h"
#include "recorder/tcpmessagewriter.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// The moment every run of these tests takes as now.
const auto kNow = std::chrono::system_clock::from_time_t(1'700'000'000);

// A file to make: its name, its size and how long before kNow it was last
// modified; `index` > 0 makes its index file beside it with that many bytes.
struct File {
  std::string name;
  std::uint64_t bytes = 0;
  std::chrono::milliseconds age{};
  std::uint64_t index = 0;
};

void setModified(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{nanos / 1'000'000'000, nanos % 1'000'000'000},
                             {nanos / 1'000'000'000, nanos % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeFile(const fs::path& path, std::uint64_t bytes,
              std::chrono::system_clock::time_point when) {
  // A dump file holds whole frames: a cut one would be mended at start.
  std::ofstream(path) << (path.extension() == ".eth" ? test::recordingOfSize(bytes)
                                                     : std::string(bytes, 'x'));
  setModified(path, when);
}

std::string indexName(const std::string& dumpName) {
  return dumpName.substr(0, dumpName.size() - 4) + ".idx";
}

// What a folder holds, by name, sub-folders included (with a "/" after them).
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.push_back(e.path().filename().string() +
                    (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t regularBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file() && !e.is_symlink()) total += e.file_size();
  }
  return total;
}

// A disk of `capacity` bytes that holds nothing but the folder's files: its
// free space is what they leave.
FreeSpaceQuery diskOf(std::uint64_t capacity) {
  return [capacity](const std::string& folder) {
    const std::uint64_t used = regularBytes(folder);
    return FreeSpace{used > capacity ? 0 : capacity - used, 0};
  };
}

class RetentionTest : public ::testing::Test {
 protected:
  std::string folder() const { return dir_.path().string() + "/"; }

  void make(const std::vector<File>& files) {
    for (const File& f : files) {
      makeFile(dir_ / f.name, f.bytes, kNow - f.age);
      if (f.index > 0) makeFile(dir_ / indexName(f.name), f.index, kNow - f.age);
    }
  }

  std::size_t apply(const RetentionPolicy& policy, const std::string& current = {},
                    FreeSpaceQuery disk = diskOf(1ull << 40)) {
    DumpRetention retention(folder(), policy, std::move(disk));
    return retention.apply(current.empty() ? "" : folder() + current, kNow);
  }

  // The "Removed dump file" lines, in order, with the folder left out.
  std::vector<std::string> removals() const {
    std::vector<std::string> lines;
    const std::string prefix = "Removed dump file " + folder();
    for (const auto& e : log_.entries()) {
      const std::size_t at = e.line.find(prefix);
      if (at == std::string::npos) continue;
      EXPECT_EQ(e.level, log::Level::Info) << e.line;
      // The line quotes its message: msg="...".
      const std::size_t end = e.line.rfind('"');
      lines.push_back(e.line.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return lines;
  }

  TempDir dir_;
  LogCapture log_{log::Level::Info};
};

const std::string kA = "rec-20231114-2000.eth";
const std::string kB = "rec-20231114-2100.eth";
const std::string kC = "rec-20231114-2200.eth";
const std::string kD = "rec-20231114-2300.eth";

struct Case {
  const char* what;
  RetentionPolicy policy;
  std::vector<File> files;
  std::vector<std::string> left;     // the folder afterwards
  std::vector<std::string> removed;  // "NAME (reason)", in order
  std::uint64_t disk = 1ull << 40;   // the capacity of the fake disk
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RetentionCases : public RetentionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RetentionCases, RemovesTheOldestUntilWithinTheLimits) {
  const Case& c = GetParam();
  make(c.files);
  EXPECT_EQ(apply(c.policy, {}, diskOf(c.disk)), c.removed.size());
  EXPECT_EQ(contents(dir_.path()), c.left);
  EXPECT_EQ(removals(), c.removed);
}

const Case kByAge[] = {
    {"older than the limit goes, as old as the limit stays",
     {.maxAge = 3'600'000},
     {{kA, 10, 2h}, {kB, 10, 1h}, {kC, 10, 30min}},
     {kB, kC},
     {kA + " (older than 1h)"}},
    {"every file older than the limit goes, oldest first",
     {.maxAge = 86'400'000},
     {{kD, 10, 72h}, {kC, 10, 48h}, {kB, 10, 25h}, {kA, 10, 1h}},
     {kA},
     {kD + " (older than 24h)", kC + " (older than 24h)", kB + " (older than 24h)"}},
    {"milliseconds count",
     {.maxAge = 1500},
     {{kA, 10, 1501ms}, {kB, 10, 1500ms}},
     {kB},
     {kA + " (older than 1500ms)"}},
    {"nothing old enough", {.maxAge = 60'000}, {{kA, 10, 59s}}, {kA}, {}},
    {"an empty folder", {.maxAge = 60'000}, {}, {}, {}},
};
INSTANTIATE_TEST_SUITE_P(ByAge, RetentionCases, ::testing::ValuesIn(kByAge));

const Case kBySize[] = {
    {"over the limit: the oldest goes",
     {.maxBytes = 250},
     {{kA, 100, 3h}, {kB, 100, 2h}, {kC, 100, 1h}},
     {kB, kC},
     {kA + " (folder over 250B)"}},
    {"at the limit: nothing goes",
     {.maxBytes = 300},
     {{kA, 100, 3h}, {kB, 100, 2h}, {kC, 100, 1h}},
     {kA, kB, kC},
     {}},
    {"index files count, and go with their dump file",
     {.maxBytes = 300},
     {{kA, 100, 3h, 20}, {kB, 100, 2h, 20}, {kC, 100, 1h, 20}},
     {kB, indexName(kB), kC, indexName(kC)},
     {kA + " (folder over 300B)"}},
    {"modification time before name",
     {.maxBytes = 2048},
     {{kA, 1024, 1h}, {kB, 1024, 2h}, {kC, 1024, 3h}},
     {kA, kB},
     {kC + " (folder over 2KiB)"}},
    {"the name decides between files of the same time",
     {.maxBytes = 1'000'000},
     {{kB, 400'000, 1h}, {kA, 400'000, 1h}, {kC, 400'000, 1h}},
     {kB, kC},
     {kA + " (folder over 1MB)"}},
    {"as many as it takes",
     {.maxBytes = 150},
     {{kA, 100, 4h}, {kB, 100, 3h}, {kC, 100, 2h}, {kD, 100, 1h}},
     {kD},
     {kA + " (folder over 150B)", kB + " (folder over 150B)", kC + " (folder over 150B)"}},
};
INSTANTIATE_TEST_SUITE_P(BySize, RetentionCases, ::testing::ValuesIn(kBySize));

const Case kByFreeSpace[] = {
    {"under the minimum: the oldest goes",
     {.minFree = 350},
     {{kA, 300, 3h}, {kB, 300, 2h}, {kC, 300, 1h}},
     {kB, kC},
     {kA + " (free space under 350B)"},
     1000},
    {"as many as it takes, index files freeing space too",
     {.minFree = 700},
     {{kA, 250, 3h, 50}, {kB, 250, 2h}, {kC, 250, 1h}},
     {kC},
     {kA + " (free space under 700B)", kB + " (free space under 700B)"},
     1050},
    {"at the minimum: nothing goes",
     {.minFree = 100},
     {{kA, 300, 3h}, {kB, 300, 2h}, {kC, 300, 1h}},
     {kA, kB, kC},
     {},
     1000},
    {"the age limit first, then the free space",
     {.maxAge = 7'200'000, .minFree = 500},
     {{kA, 300, 3h}, {kB, 300, 2h}, {kC, 300, 1h}},
     {kC},
     {kA + " (older than 2h)", kB + " (free space under 500B)"},
     1000},
};
INSTANTIATE_TEST_SUITE_P(ByFreeSpace, RetentionCases, ::testing::ValuesIn(kByFreeSpace));

// The file being written stays, however old and however much it takes, and
// its bytes count towards the limit.
TEST_F(RetentionTest, NeverRemovesTheCurrentFile) {
  make({{kA, 200, 5h, 10}, {kB, 100, 4h}, {kC, 100, 3h}, {kD, 100, 30min}});
  EXPECT_EQ(apply({.maxBytes = 250}, kA), 3u);
  EXPECT_EQ(contents(dir_.path()), (std::vector{kA, indexName(kA)}));

  make({{kB, 100, 4h}});
  EXPECT_EQ(apply({.maxAge = 60'000, .maxBytes = 1, .minFree = 1ull << 50}, kA), 1u);
  EXPECT_EQ(contents(dir_.path()), (std::vector{kA, indexName(kA)}));
}

// Only regular files named like dump files, and the index files beside them,
// are ever touched: not other files, not folders, not what a link points to,
// not what lies in a sub-folder.
TEST_F(RetentionTest, LeavesEverythingElseAlone) {
  const std::string old = "rec-20200101-0000.eth";
  TempDir outside;
  makeFile(outside / "target.eth", 10, kNow - 1000h);
  ASSERT_EQ(::symlink((outside / "target.eth").c_str(), (dir_ / "rec-20200101-0001.eth").c_str()),
            0);
  fs::create_directory(dir_ / "rec-20200101-0002.eth");
  fs::create_directory(dir_ / "sub");
  makeFile(dir_ / "sub" / old, 10, kNow - 1000h);
  // Names the recorder never gives, however like its own, are an operator's.
  for (const std::string name :
       {"notes.txt", "rec-20200101-0003.txt", "xrec-20200101-0004.eth", "rec-.eth",
        "rec-20200101-0005.idx", "rec-20200101-0006.eth~", "rec-important.eth", "rec-2020.eth",
        "rec-20200101-00070.eth", "rec-2020010a-0008.eth", "rec-20200101_0009.eth"}) {
    makeFile(dir_ / name, 10, kNow - 1000h);
  }
  make({{old, 10, 1000h, 10}});
  const auto before = contents(dir_.path());

  EXPECT_EQ(apply({.maxAge = 1000, .maxBytes = 1, .minFree = 1ull << 50}), 1u);
  auto expected = before;
  std::erase(expected, old);
  std::erase(expected, indexName(old));
  EXPECT_EQ(contents(dir_.path()), expected);
  EXPECT_TRUE(fs::exists(dir_ / "sub" / old));
  EXPECT_TRUE(fs::exists(outside / "target.eth"));
  EXPECT_EQ(removals(), std::vector{old + " (older than 1s)"});
}

// Without a limit nothing is looked at, let alone removed.
TEST_F(RetentionTest, NoLimitRemovesNothing) {
  make({{kA, 100, 10000h, 10}});
  int queries = 0;
  EXPECT_EQ(apply({}, {},
                  [&](const std::string&) {
                    ++queries;
                    return FreeSpace{0, 0};
                  }),
            0u);
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(contents(dir_.path()), (std::vector{kA, indexName(kA)}));
}

// A free space that cannot be read removes nothing for free space, with a
// warning; the other limits still hold.
TEST_F(RetentionTest, UnknownFreeSpaceRemovesNothingForIt) {
  make({{kA, 100, 3h}, {kB, 100, 2h}, {kC, 100, 1h}});
  const FreeSpaceQuery broken = [](const std::string&) { return FreeSpace{0, EIO}; };
  EXPECT_EQ(apply({.minFree = 1ull << 50}, {}, broken), 0u);
  EXPECT_TRUE(log_.has(log::Level::Warning, "Could not read the free space of " + folder()));
  EXPECT_EQ(apply({.maxBytes = 250, .minFree = 1ull << 50}, {}, broken), 1u);
  EXPECT_EQ(contents(dir_.path()), (std::vector{kB, kC}));
}

// A folder that cannot be read is a warning, not a failure of the recording.
TEST_F(RetentionTest, MissingFolderIsAWarning) {
  DumpRetention retention(folder() + "gone/", {.maxAge = 1000});
  EXPECT_EQ(retention.apply("", kNow), 0u);
  EXPECT_TRUE(log_.has(log::Level::Warning, "Could not read dump folder " + folder() + "gone/"));
}

// A file that cannot be removed (here: a mount point) is a warning, and the
// next file is tried.
TEST_F(RetentionTest, FailedRemovalGoesOnWithTheNext) {
  make({{kA, 10, 3h}, {kB, 10, 2h, 5}, {kC, 10, 1min}});
  TempDir other;
  makeFile(other / "pinned", 10, kNow);
  std::string why;
  const bool ran = test::runInPrivateMounts(why, [&] {
    std::string mountWhy;
    ASSERT_TRUE(test::bindFile((other / "pinned").string(), (dir_ / kA).string(), mountWhy))
        << mountWhy;
    setModified(dir_ / kA, kNow - 3h);  // the file mounted there is what is seen
    EXPECT_EQ(apply({.maxAge = 3'600'000}), 1u);
    EXPECT_EQ(contents(dir_.path()), (std::vector{kA, kC}));
  });
  if (!ran) GTEST_SKIP() << "no mount namespace for the test: " << why;
  EXPECT_TRUE(log_.has(log::Level::Warning, "Could not remove dump file " + folder() + kA + ": "));
  EXPECT_EQ(removals(), std::vector{kB + " (older than 1h)"});
}

TEST(RetentionTexts, NameLimitsAsTheyAreWritten) {
  EXPECT_EQ(ageText(2'592'000'000), "720h");
  EXPECT_EQ(ageText(5'400'000), "90m");
  EXPECT_EQ(ageText(90'000), "90s");
  EXPECT_EQ(ageText(1500), "1500ms");
  EXPECT_EQ(sizeText(500ull << 30), "500GiB");
  EXPECT_EQ(sizeText(10ull << 30), "10GiB");
  EXPECT_EQ(sizeText(500'000'000'000), "500GB");
  EXPECT_EQ(sizeText(1536), "1536B");  // 1.5KiB is no exact unit
  EXPECT_EQ(sizeText(3ull << 29), "1536MiB");
  EXPECT_EQ(sizeText(1), "1B");
}

class FixedClock final : public DumpClock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return kNow; }
  std::chrono::steady_clock::time_point monotonicNow() const override { return monotonic_; }
  std::chrono::steady_clock::time_point monotonic_{1h};
};

// A pass that removes many files logs one line for all of them.
TEST_F(RetentionTest, ManyRemovalsMakeOneSummaryLine) {
  std::vector<File> files;
  for (int i = 0; i < 25; ++i) {
    files.push_back(
        {fmt::format("rec-20200101-{:04}.eth", i), 10, 1000h - std::chrono::minutes(i), 4});
  }
  files.push_back({kA, 10, 2h});
  make(files);
  EXPECT_EQ(apply({.maxAge = 3'600'000, .maxBytes = 10}), 26u);
  EXPECT_TRUE(removals().empty());
  EXPECT_EQ(log_.count(log::Level::Info, "Removed 26 dump files from " + folder() +
                                             " (older than 1h: 26), 360 bytes in all"),
            1);

  // Up to ten, a line each.
  files.resize(10);
  make(files);
  EXPECT_EQ(apply({.maxAge = 3'600'000}), 10u);
  EXPECT_EQ(removals().size(), 10u);
}

// The writer applies its retention when it starts, and each time it begins a
// file, leaving that file alone even when it is the oldest. The passes run in
// a task of their own, which the writer does not wait for.
TEST_F(RetentionTest, WriterAppliesItAtStartAndAtEachNewFile) {
  const std::string current = dumpFileName(kNow);
  make({{kA, 10, 3h, 10}});
  MessageChannel channel(kQueueCapacity);
  FixedClock clock;
  TcpMessageWriter writer(folder(), 3'600'000, channel, clock);
  writer.setRetention(DumpRetention(folder(), {.maxAge = 3'600'000}));

  writer.shutdownChannel().request_stop();
  writer.start();  // returns at once, having asked for the retention of the start
  ASSERT_TRUE(test::eventually([&] { return writer.retentionPasses() == 1; }));
  EXPECT_EQ(contents(dir_.path()), std::vector<std::string>{});

  make({{current, 0, 5h, 10}, {kB, 10, 4h}});  // empty: no cut frame to mend
  writer.write(test::frame(1, {1, 2, 3}));
  ASSERT_TRUE(test::eventually([&] { return writer.retentionPasses() == 2; }));
  EXPECT_EQ(contents(dir_.path()), (std::vector{current, indexName(current)}));
  EXPECT_EQ(removals(), (std::vector{kA + " (older than 1h)", kB + " (older than 1h)"}));
}

}  // namespace
}  // namespace orlim
