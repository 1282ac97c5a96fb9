// Retention, end to end: the real orlim-proxy on a dump folder that already
// holds recordings, with a fake radar whose frames make the writer begin new
// files. Only the oldest dump files go, each with its index file and a line
// in the log; everything else in the folder stays.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "mountns.h"

namespace orlim::test {
namespace {

namespace fs = std::filesystem;

void makeFile(const fs::path& path, std::size_t bytes, std::chrono::system_clock::duration age) {
  // A dump file holds whole frames: a cut one would be mended at start.
  std::ofstream(path) << (path.extension() == ".eth" ? recordingOfSize(bytes)
                                                     : std::string(bytes, 'x'));
  const auto when = std::chrono::system_clock::now() - age;
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{nanos / 1'000'000'000, nanos % 1'000'000'000},
                             {nanos / 1'000'000'000, nanos % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The names that the relay's recording added to `before`.
std::vector<std::string> added(const fs::path& folder, const std::vector<std::string>& before) {
  std::vector<std::string> now = contents(folder);
  std::erase_if(now, [&](const std::string& n) {
    return std::find(before.begin(), before.end(), n) != before.end();
  });
  return now;
}

std::uint64_t recordedBytes(const fs::path& folder, const std::vector<std::string>& before) {
  std::uint64_t total = 0;
  for (const std::string& name : added(folder, before)) total += fs::file_size(folder / name);
  return total;
}

// Files named like recordings of long ago, so that none of them is the one
// that the relay opens now.
const std::string kOldest = "rec-20200101-0000.eth";
const std::string kOlder = "rec-20200102-0000.eth";
const std::string kNewer = "rec-20200103-0000.eth";

class RetentionE2eTest : public ::testing::Test {
 protected:
  RetentionE2eTest() { fs::create_directory(folder_); }

  void start(const std::string& rotateTimeout, const std::string& maxAge,
             const std::string& maxBytes, const std::string& minFree) {
    const RelayConfig relay = {
        .radar = radar_.address(),
        .connectTimeout = "100",
        .control = loopback(freePort()),
        .broadcasts = std::vector<BroadcastConfig>{},
        .dumpFolder = quoted(folder_.string()),
        .rotateTimeout = rotateTimeout,
        .dumpMaxAge = maxAge,
        .dumpMaxBytes = maxBytes,
        .dumpMinFree = minFree,
        .http = loopback(freePort()),
        .logLevel = "info",
    };
    proxy_ = startProxy(dir_, relay.yaml());
    radarLink_ = radar_.accept();
    ASSERT_TRUE(radarLink_.valid()) << proxy_->output();
  }

  std::string removed(const std::string& name, const std::string& reason) const {
    return "Removed dump file " + folder_.string() + "/" + name + " (" + reason + ")";
  }

  // Sends a frame of `body` bytes and waits until the recording holds `total` bytes.
  void record(std::size_t body, std::uint64_t total, const std::vector<std::string>& before) {
    ASSERT_TRUE(sendFrame(radarLink_, frame(7, std::vector<std::uint8_t>(body, 0x5a))));
    ASSERT_TRUE(eventually([&] { return recordedBytes(folder_, before) >= total; }))
        << proxy_->output();
  }

  void stop() {
    proxy_->signalWhenCaught(SIGTERM);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->output();
  }

  TempDir dir_;
  fs::path folder_ = dir_ / "dumps";
  Listener radar_;
  std::unique_ptr<Process> proxy_;
  net::Socket radarLink_;
};

// At start the files older than maxAge go, oldest first, each with its index
// file; a file that grows old while the relay runs goes when the next file is
// begun.
TEST_F(RetentionE2eTest, RemovesFilesOlderThanMaxAge) {
  makeFile(folder_ / kOldest, 100, std::chrono::hours(24 * 30));
  makeFile(folder_ / "rec-20200101-0000.idx", 40, std::chrono::hours(24 * 30));
  makeFile(folder_ / kOlder, 100, std::chrono::hours(48));
  makeFile(folder_ / kNewer, 100, std::chrono::hours(1));
  makeFile(folder_ / "notes.txt", 100, std::chrono::hours(24 * 365));
  makeFile(folder_ / "rec-20200104-0000.idx", 40, std::chrono::hours(24 * 365));  // no partner
  fs::create_directory(folder_ / "rec-20200105-0000.eth");

  start("-1", "24h", "", "");  // every batch of frames begins a file
  ASSERT_TRUE(proxy_->waitForOutput(removed(kOlder, "older than 24h"))) << proxy_->output();
  const std::string out = proxy_->output();
  EXPECT_LT(out.find(removed(kOldest, "older than 24h")),
            out.find(removed(kOlder, "older than 24h")));
  EXPECT_EQ(contents(folder_),
            (std::vector<std::string>{"notes.txt", kNewer, "rec-20200104-0000.idx",
                                      "rec-20200105-0000.eth"}));

  const std::vector<std::string> before = contents(folder_);
  record(10, 18, before);
  makeFile(folder_ / kNewer, 100, std::chrono::hours(25));
  record(10, 36, before);
  ASSERT_TRUE(proxy_->waitForOutput(removed(kNewer, "older than 24h"))) << proxy_->output();
  stop();
  EXPECT_EQ(proxy_->countOutput("Removed dump file"), 3) << proxy_->output();
  EXPECT_FALSE(fs::exists(folder_ / kNewer));
  EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "rec-20200104-0000.idx"));
  EXPECT_TRUE(fs::is_directory(folder_ / "rec-20200105-0000.eth"));
  EXPECT_EQ(recordedBytes(folder_, before), 36u);  // the recording itself is whole
}

// Over maxBytes (index files counted) the oldest files go until the folder is
// within it, at start and again when the recording has grown.
TEST_F(RetentionE2eTest, RemovesTheOldestFilesOverMaxBytes) {
  makeFile(folder_ / kOlder, 1000, std::chrono::hours(3));  // older by time, not by name
  makeFile(folder_ / "rec-20200102-0000.idx", 100, std::chrono::hours(3));
  makeFile(folder_ / kOldest, 1000, std::chrono::hours(2));
  makeFile(folder_ / kNewer, 1000, std::chrono::hours(1));

  start("-1", "", "3000", "");
  ASSERT_TRUE(proxy_->waitForOutput(removed(kOlder, "folder over 3KB"))) << proxy_->output();
  EXPECT_EQ(contents(folder_), (std::vector<std::string>{kOldest, kNewer}));

  const std::vector<std::string> before = contents(folder_);
  record(1500, 1508, before);  // 3508 bytes in all, seen when the next file is begun
  record(10, 1526, before);
  ASSERT_TRUE(proxy_->waitForOutput(removed(kOldest, "folder over 3KB"))) << proxy_->output();
  stop();
  EXPECT_EQ(proxy_->countOutput("Removed dump file"), 2) << proxy_->output();
  EXPECT_TRUE(fs::exists(folder_ / kNewer));
  EXPECT_EQ(recordedBytes(folder_, before), 1526u);
}

// On a small file system of its own, the oldest files go until minFree is
// free, at start and again once the recording has used the space up.
TEST_F(RetentionE2eTest, RemovesTheOldestFilesUnderMinFree) {
  std::string why;
  const bool ran = runInPrivateMounts(why, [&] {
    std::string mountWhy;
    ASSERT_TRUE(mountTmpfs(folder_.string(), 8 << 20, mountWhy)) << mountWhy;
    makeFile(folder_ / kOldest, 2 << 20, std::chrono::hours(3));
    makeFile(folder_ / kOlder, 2 << 20, std::chrono::hours(2));
    makeFile(folder_ / kNewer, 2 << 20, std::chrono::hours(1));

    start("-1", "", "", "3MiB");  // 2MiB free: one file must go
    ASSERT_TRUE(proxy_->waitForOutput(removed(kOldest, "free space under 3MiB")))
        << proxy_->output();
    EXPECT_EQ(contents(folder_), (std::vector<std::string>{kOlder, kNewer}));

    // 1.1MiB more leaves less than 3MiB free; the next file begun frees it.
    const std::vector<std::string> before = contents(folder_);
    std::uint64_t total = 0;
    for (int i = 0; i < 17; ++i) record(65535, total += 65543, before);
    record(10, total += 18, before);
    ASSERT_TRUE(proxy_->waitForOutput(removed(kOlder, "free space under 3MiB")))
        << proxy_->output();
    stop();
    EXPECT_EQ(proxy_->countOutput("Removed dump file"), 2) << proxy_->output();
    EXPECT_TRUE(fs::exists(folder_ / kNewer));
    EXPECT_EQ(recordedBytes(folder_, before), total);
  });
  if (!ran) GTEST_SKIP() << "no file system of the test's own: " << why;
}

}  // namespace
}  // namespace orlim::test
