// orlim-sim --replay with an index: the radar's direction only by default,
// both with --direction all, and the recorded pace. The simulator runs as the
// real program against a test socket.

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "recording.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::RecordedFrame;

constexpr std::int64_t kT0 = 1'615'797'737'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

std::unique_ptr<Process> startSim(const std::vector<std::string>& args) {
  return std::make_unique<Process>(test::toolPath("orlim-sim"), args);
}

// Reads exactly `size` bytes, blocking; false at the end of the link.
bool readExact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Arrival {
  std::uint8_t type;
  std::uint32_t number;
  std::chrono::steady_clock::time_point at;
};

// Every frame until the simulator closes the link, each stamped the moment its
// last byte has been read: blocking reads, nothing else in the loop.
std::vector<Arrival> receiveAll(const net::Socket& link) {
  std::vector<Arrival> arrivals;
  std::uint8_t header[kHeaderSize];
  std::vector<std::uint8_t> body;
  while (readExact(link.fd(), header, kHeaderSize)) {
    body.resize(header[0] | (header[1] << 8));
    if (!readExact(link.fd(), body.data(), body.size())) break;
    const auto at = std::chrono::steady_clock::now();
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < 4 && i < body.size(); ++i) number |= body[i] << (8 * i);
    arrivals.push_back({header[2], number, at});
  }
  return arrivals;
}

// Radar frames and control frames, the radar's of type 136 and the control
// client's of type 252, each numbered in its first body bytes.
test::Recording mixedRecording(const std::vector<std::int64_t>& offsetsMs,
                               const std::vector<Direction>& directions) {
  std::vector<RecordedFrame> frames;
  for (std::size_t n = 0; n < offsetsMs.size(); ++n) {
    const bool radar = directions[n] == Direction::FromRadar;
    frames.push_back(
        {test::frame(radar ? 136 : 252, test::withNumber(test::pattern(radar ? 40 : 8, 0), n)),
         kT0 + offsetsMs[n] * kMs, directions[n]});
  }
  return test::recordingOf(frames);
}

struct ReplayRun {
  std::vector<Arrival> arrivals;
  std::optional<int> status;
  std::string output;
};

ReplayRun replay(const std::string& path, std::vector<std::string> options) {
  test::Listener receiver;
  std::vector<std::string> args = {"--connect", receiver.address(), "--replay",
                                   path,        "--summary",        "0"};
  args.insert(args.end(), options.begin(), options.end());
  auto sim = startSim(args);
  ReplayRun run;
  net::Socket link = receiver.accept();
  if (link) run.arrivals = receiveAll(link);
  run.status = sim->waitExit();
  run.output = sim->output();
  return run;
}

// The same with the simulator listening: the receiver connects and is blocked
// in its first read before the simulator, woken by the connection, can send
// the first frame, so the first frame's stamp is as tight as the others'.
ReplayRun replayListening(const std::string& path, std::vector<std::string> options) {
  const std::string address = test::loopback(test::freePort());
  std::vector<std::string> args = {"--listen", address, "--replay", path, "--summary", "0"};
  args.insert(args.end(), options.begin(), options.end());
  auto sim = startSim(args);
  ReplayRun run;
  if (sim->waitForOutput("listening on " + address)) {
    net::Socket link = test::connectWithRetry(test::portOf(address));
    if (link) run.arrivals = receiveAll(link);
  }
  run.status = sim->waitExit();
  run.output = sim->output();
  return run;
}

std::vector<std::uint32_t> numbers(const std::vector<Arrival>& arrivals) {
  std::vector<std::uint32_t> out;
  for (const Arrival& a : arrivals) out.push_back(a.number);
  return out;
}

TEST(Replay, OnlyTheRadarDirectionByDefaultWithAnIndex) {
  test::TempDir dir;
  const auto R = Direction::FromRadar, C = Direction::FromControl;
  const test::Recording rec = mixedRecording({0, 1, 2, 3, 4, 5}, {R, C, R, R, C, R});
  const std::string dump = dir.write("dumps/rec-20210315-0942.eth", rec.dump).string();
  dir.write("dumps/rec-20210315-0942.idx", rec.index);

  const ReplayRun radar = replay(dump, {"--rate", "0"});
  EXPECT_EQ(radar.status, 0) << radar.output;
  EXPECT_EQ(numbers(radar.arrivals), (std::vector<std::uint32_t>{0, 2, 3, 5}));
  EXPECT_EQ(radar.output.find("no index"), std::string::npos) << radar.output;
  const ReplayRun named = replay(dump, {"--rate", "0", "--direction", "radar"});
  EXPECT_EQ(numbers(named.arrivals), (std::vector<std::uint32_t>{0, 2, 3, 5}));

  const ReplayRun all = replay((dir / "dumps").string(), {"--rate", "0", "--direction", "all"});
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(numbers(all.arrivals), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

// Without an index the replay is as it always was, every frame, with a note
// that pace and direction are unknown.
TEST(Replay, WithoutAnIndexEveryFrameAndANote) {
  test::TempDir dir;
  const auto R = Direction::FromRadar, C = Direction::FromControl;
  const test::Recording rec = mixedRecording({0, 1, 2}, {R, C, R});
  const std::string dump = dir.write("rec-20210315-0942.eth", rec.dump).string();
  const ReplayRun run = replay(dump, {"--rate", "0"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(numbers(run.arrivals), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_NE(run.output.find("orlim-sim: note: " + dump +
                            " has no index: the pace and direction of its frames are unknown"),
            std::string::npos)
      << run.output;

  test::Listener receiver;
  auto sim = startSim({"--connect", receiver.address(), "--replay", dump, "--pace", "recorded"});
  EXPECT_EQ(sim->waitExit(), 2);
  EXPECT_NE(sim->output().find("orlim-sim: --pace recorded needs an index"), std::string::npos)
      << sim->output();
  EXPECT_FALSE(receiver.accept(100ms)) << "nothing is sent";
}

TEST(Replay, HelpExplainsPaceSpeedAndDirection) {
  auto sim = startSim({"--help"});
  EXPECT_EQ(sim->waitExit(), 0);
  for (const char* text : {"--pace rate|recorded", "--speed X", "--direction radar|all"}) {
    EXPECT_NE(sim->output().find(text), std::string::npos) << text;
  }
}

TEST(Replay, OptionErrorsEndWithStatus2) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--replay", "x", "--pace", "fast"}, "--pace: \"fast\" is neither rate nor recorded"},
      {{"--replay", "x", "--direction", "up"}, "--direction: \"up\" is neither radar nor all"},
      {{"--replay", "x", "--pace", "recorded", "--speed", "0"},
       "--speed: \"0\" is not a number greater than 0"},
      {{"--replay", "x", "--pace", "recorded", "--speed", "-2"},
       "--speed: \"-2\" is not a number greater than 0"},
      {{"--replay", "x", "--pace", "recorded", "--speed", "inf"},
       "--speed: \"inf\" is not a number greater than 0"},
      {{"--replay", "x", "--speed", "2"}, "--speed goes with --pace recorded"},
      {{"--replay", "x", "--pace", "recorded", "--rate", "5"},
       "--rate does not go with --pace recorded"},
      {{"--pace", "recorded"}, "--pace and --direction go with --replay"},
      {{"--direction", "all"}, "--pace and --direction go with --replay"},
      {{"--replay", "x", "--pace"}, "--pace needs a value"},
  };
  for (const auto& [args, message] : cases) {
    auto sim = startSim(args);
    EXPECT_EQ(sim->waitExit(), 2) << message;
    EXPECT_NE(sim->output().find("orlim-sim: " + message), std::string::npos) << sim->output();
  }
}

// The recorded pace: each frame leaves at its recorded offset from the first
// frame (divided by --speed). Measured at the receiver: no earlier than the
// offset less 1 ms, no later than 10 ms after it. The deadlines are absolute,
// so the frames late in the second do not pile up the delays of earlier ones.
class RecordedPace : public ::testing::TestWithParam<double> {};

TEST_P(RecordedPace, EachFrameAtItsRecordedOffset) {
  const double speed = GetParam();
  test::TempDir dir;
  const auto R = Direction::FromRadar, C = Direction::FromControl;
  // About a second, with close pairs, long pauses, and control frames left out.
  const std::vector<std::int64_t> offsets = {0,   3,   40,  41,  150, 320, 322,
                                             500, 510, 700, 705, 880, 990, 1000};
  const std::vector<Direction> directions = {R, R, C, R, R, R, C, R, R, R, R, C, R, R};
  const test::Recording rec = mixedRecording(offsets, directions);
  dir.write("dumps/rec-20210315-0942.eth", rec.dump);
  dir.write("dumps/rec-20210315-0942.idx", rec.index);

  std::vector<std::string> options = {"--pace", "recorded"};
  if (speed != 1) options.insert(options.end(), {"--speed", fmt::format("{}", speed)});
  const ReplayRun run = replayListening((dir / "dumps").string(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::uint32_t> radar;
  for (std::size_t n = 0; n < directions.size(); ++n) {
    if (directions[n] == R) radar.push_back(static_cast<std::uint32_t>(n));
  }
  ASSERT_EQ(numbers(run.arrivals), radar) << run.output;
  const auto first = run.arrivals.front().at;
  const double origin = static_cast<double>(offsets[radar.front()]);
  std::string figures;
  for (const Arrival& a : run.arrivals) {
    const double wantedMs = (static_cast<double>(offsets[a.number]) - origin) / speed;
    const double gotMs = std::chrono::duration<double, std::milli>(a.at - first).count();
    figures += fmt::format(" {}:{:.2f}/{:.1f}", a.number, gotMs, wantedMs);
    EXPECT_GE(gotMs, wantedMs - 1.0) << "frame " << a.number;
    EXPECT_LE(gotMs, wantedMs + 10.0) << "frame " << a.number;
  }
  // The measured offsets (ms, measured/recorded), to compare runs under load.
  std::printf("arrivals at speed %g:%s\n", speed, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Speeds, RecordedPace, ::testing::Values(1.0, 2.0));

}  // namespace
}  // namespace orlim
