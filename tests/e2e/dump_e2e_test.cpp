// Recording, end to end: the real orlim-proxy with a fake radar and a real
// control client, and what it leaves in the dump folder.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"

namespace orlim::test {
namespace {

namespace fs = std::filesystem;

// True when `text` has the shape of `pattern`, where '9' stands for any digit.
bool matchesShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

bool isDumpName(const std::string& name) { return matchesShape(name, "rec-99999999-9999.eth"); }

// The dump files of a folder, in name order (the order of opening).
std::vector<fs::path> dumpFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (isDumpName(e.path().filename().string())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string allDumps(const fs::path& folder) {
  std::string all;
  for (const auto& f : dumpFiles(folder)) all += readFile(f);
  return all;
}

// A frame whose body tells it apart from every other.
TcpMessage numbered(std::uint8_t type, int n, std::size_t size = 16) {
  return frame(type, withNumber(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(n)), n));
}

struct Ports {
  int control = freePort();
  int broadcast = freePort();
  int http = freePort();
};

std::string config(const std::string& radar, const Ports& ports, const std::string& folder,
                   long long rotateTimeout) {
  const RelayConfig relay = {
      .radar = radar,
      .connectTimeout = "100",
      .control = loopback(ports.control),
      .broadcasts = {{{loopback(ports.broadcast), {"*"}}}},
      .dumpFolder = quoted(folder),  // "" is the empty folder, not a missing one
      .rotateTimeout = std::to_string(rotateTimeout),
      .http = loopback(ports.http),
      .logLevel = "info",
  };
  return relay.yaml();
}

class RecordingTest : public ::testing::Test {
 protected:
  // Starts the proxy and waits until the radar link is up.
  void start(const std::string& folder, long long rotateTimeout) {
    proxy_ = startProxy(dir_, config(radar_.address(), ports_, folder, rotateTimeout));
    radarLink_ = radar_.accept();
    ASSERT_TRUE(radarLink_.valid()) << proxy_->output();
  }

  // Waits until the recording, all files together, is `size` bytes long.
  bool recorded(std::size_t size, const fs::path& folder) {
    return eventually([&] { return allDumps(folder).size() >= size; });
  }

  void stop() {
    proxy_->signalWhenCaught(SIGTERM);
    EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->output();
  }

  TempDir dir_;
  Listener radar_;
  Ports ports_;
  std::unique_ptr<Process> proxy_;
  net::Socket radarLink_;
};

// Radar frames land in one file, byte for byte, in the order they arrived; a
// folder given without a final "/" lies in the working folder.
TEST_F(RecordingTest, RecordsRadarFramesInOrder) {
  start("dumps", 3'600'000);
  ASSERT_TRUE(proxy_->waitForOutput("Starting Tcp message writer (dumps/)"));
  const fs::path folder = dir_ / "dumps";
  std::string expected;
  // A burst with the largest and the smallest frames.
  for (int i = 0; i < 200; ++i) {
    const TcpMessage m = numbered(static_cast<std::uint8_t>(i), i, i % 3 == 0 ? 65535 : i % 7);
    ASSERT_TRUE(sendFrame(radarLink_, m));
    expected += stringOf(m);
  }
  ASSERT_TRUE(recorded(expected.size(), folder)) << proxy_->output();
  stop();
  const auto files = dumpFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(readFile(files[0]) == expected);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// What the relay records, the simulator replays: the same frames, in order.
TEST_F(RecordingTest, SimulatorReplaysARecording) {
  start("dumps", 3'600'000);
  std::vector<TcpMessage> sent;
  std::size_t size = 0;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(numbered(static_cast<std::uint8_t>(i * 5), i, (i * 997) % 3000));
    size += sent.back().size();
    ASSERT_TRUE(sendFrame(radarLink_, sent.back()));
  }
  ASSERT_TRUE(recorded(size, dir_ / "dumps")) << proxy_->output();
  stop();
  const auto files = dumpFiles(dir_ / "dumps");
  ASSERT_EQ(files.size(), 1u);

  Process check(toolPath("orlim-dump"), {"--check", files[0].string()});
  EXPECT_EQ(check.waitExit(), 0) << check.output();
  EXPECT_NE(check.output().find(": 50 frames, " + std::to_string(size) + " bytes, whole"),
            std::string::npos)
      << check.output();

  Listener receiver;
  Process sim(toolPath("orlim-sim"), {"--connect", receiver.address(), "--replay",
                                      files[0].string(), "--rate", "0", "--summary", "0"});
  net::Socket link = receiver.accept();
  ASSERT_TRUE(link.valid()) << sim.output();
  for (std::size_t n = 0; n < sent.size(); ++n) {
    const auto got = readFrame(link);
    ASSERT_TRUE(got.has_value()) << "frame " << n << "\n" << sim.output();
    EXPECT_TRUE(stringOf(*got) == stringOf(sent[n])) << "frame " << n;
  }
  EXPECT_TRUE(closedByPeer(link));
  EXPECT_EQ(sim.waitExit(), 0) << sim.output();
}

// The current file is renamed away behind the proxy's back: a frame that comes
// after the rotation period reopens the name (a new file), one that comes
// sooner goes on into the open, renamed file.
TEST_F(RecordingTest, RotatesAfterThePeriod) {
  struct Case {
    long long rotateTimeout;
    bool rotates;
  };
  for (const Case c : {Case{200, true}, Case{3'600'000, false}}) {
    SCOPED_TRACE(c.rotateTimeout);
    TempDir dumps;
    start(dumps.path().string(), c.rotateTimeout);
    const TcpMessage first = numbered(136, 1);
    const TcpMessage second = numbered(138, 2);
    ASSERT_TRUE(sendFrame(radarLink_, first));
    ASSERT_TRUE(recorded(first.size(), dumps.path())) << proxy_->output();
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(dumpFiles(dumps.path()).size(), 1u);
    fs::rename(dumpFiles(dumps.path())[0], dumps / "moved");
    // Time itself is what this waits for: the rotation period must pass.
    while (std::chrono::steady_clock::now() - opened < 400ms) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sendFrame(radarLink_, second));
    if (c.rotates) {
      ASSERT_TRUE(recorded(second.size(), dumps.path())) << proxy_->output();
      EXPECT_TRUE(readFile(dumps / "moved") == stringOf(first));
      EXPECT_TRUE(allDumps(dumps.path()) == stringOf(second));
    } else {
      ASSERT_TRUE(eventually(
          [&] { return fs::file_size(dumps / "moved") == first.size() + second.size(); }));
      EXPECT_TRUE(readFile(dumps / "moved") == stringOf(first) + stringOf(second));
      EXPECT_TRUE(dumpFiles(dumps.path()).empty());
    }
    stop();
    radarLink_.close();
  }
}

// Without traffic the folder is made (with its parents) and no file is opened.
TEST_F(RecordingTest, QuietLinkMakesNoFile) {
  proxy_ = startProxy(dir_, config(radar_.address(), ports_, "a/b/dumps", 1000));
  ASSERT_TRUE(proxy_->waitForOutput("Starting Tcp message writer (a/b/dumps/)"))
      << proxy_->output();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "dumps"));
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  // SIGTERM is caught only once the wiring is done; the radar link's loop starts last.
  ASSERT_TRUE(proxy_->waitForOutput("Trying to connect to ")) << proxy_->output();
  stop();
  EXPECT_TRUE(proxy_->waitForOutput("Stopped Tcp message writer (a/b/dumps/)"));
  EXPECT_TRUE(fs::is_empty(dir_ / "a" / "b" / "dumps"));
}

TEST_F(RecordingTest, FolderThatCannotBeMadeEndsTheStart) {
  dir_.write("plain", "a regular file");
  struct Case {
    std::string folder;
    std::string error;
  };
  const Case cases[] = {
      {"plain/dumps", "mkdir plain: not a directory"},
      {"", "dump.folder is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    proxy_ = startProxy(dir_, config(radar_.address(), ports_, c.folder, 1000));
    EXPECT_EQ(proxy_->waitExit(), 2);
    // A line of its own: "2021/03/15 09:42:17 mkdir ...", without a level.
    const std::string out = proxy_->output();
    const std::size_t at = out.find(" " + c.error + "\n");
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t lineStart =
        out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    EXPECT_TRUE(matchesShape(out.substr(lineStart, at - lineStart), "9999/99/99 99:99:99")) << out;
    EXPECT_EQ(proxy_->countOutput("Starting"), 0) << proxy_->output();
  }
}

// Every name the proxy may open in the next minutes is a link to a full device.
TEST_F(RecordingTest, WriteErrorIsLoggedAndTheRelayGoesOn) {
  const fs::path folder = dir_ / "dumps";
  fs::create_directory(folder);
  const auto now = std::chrono::system_clock::now();
  for (int minute = -1; minute <= 5; ++minute) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::minutes(minute));
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[32];
    std::strftime(name, sizeof name, "rec-%Y%m%d-%H%M.eth", &tm);
    fs::create_symlink("/dev/full", folder / name);
  }
  const int metricsPort = freePort();
  proxy_ = startProxy(dir_, config(radar_.address(), ports_, "dumps", 3'600'000) +
                                "metrics: " + loopback(metricsPort) + "\n");
  radarLink_ = radar_.accept();
  ASSERT_TRUE(radarLink_.valid()) << proxy_->output();
  // Every write fails; the first is logged, the others only once per 10 s.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(sendFrame(radarLink_, numbered(136, i)));
  ASSERT_TRUE(eventually([&] {
    return metricSample(metricsPort, "orlim_dump_write_errors_total") == 50;
  })) << proxy_->output();
  EXPECT_GE(proxy_->countOutput("Error writing to file: write dumps/rec-"), 1) << proxy_->output();
  EXPECT_LE(proxy_->countOutput(": no space left on device"), 2) << proxy_->output();
  EXPECT_TRUE(proxy_->running());
  stop();
}

// A write that stops part-way (here at the process's file size limit) leaves
// no partial frame behind: the file holds whole frames only, and the frames
// after it are recorded at the right offsets.
TEST_F(RecordingTest, PartialWriteLeavesOnlyWholeFrames) {
  constexpr rlim_t kLimit = 64 * 1024;  // the proxy's log file lives under it too
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limited = old;
  limited.rlim_cur = kLimit;
  // The limit is inherited; SIGXFSZ keeps its default disposition, which would
  // end the proxy were it not ignored there.
  struct sigaction defaultAction {
  }, previous{};
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGXFSZ, &defaultAction, &previous);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  proxy_ = startProxy(dir_, config(radar_.address(), ports_, "dumps", 3'600'000));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  radarLink_ = radar_.accept();
  ASSERT_TRUE(radarLink_.valid()) << proxy_->output();

  const TcpMessage big1 = numbered(136, 1, 30000);
  const TcpMessage big2 = numbered(136, 2, 30000);
  const TcpMessage crossing = numbered(136, 3, 30000);  // 60016 + 30008 > 64 KiB
  const TcpMessage small = numbered(138, 4, 100);
  for (const TcpMessage* m : {&big1, &big2, &crossing, &small})
    ASSERT_TRUE(sendFrame(radarLink_, *m));
  ASSERT_TRUE(proxy_->waitForOutput("Error writing to file: write dumps/rec-")) << proxy_->output();
  EXPECT_EQ(proxy_->countOutput(": file too large"), 1) << proxy_->output();
  const std::string expected = stringOf(big1) + stringOf(big2) + stringOf(small);
  ASSERT_TRUE(recorded(expected.size(), dir_ / "dumps")) << proxy_->output();
  stop();
  EXPECT_TRUE(allDumps(dir_ / "dumps") == expected);
}

}  // namespace
}  // namespace orlim::test
