// orlim-sim --replay with an index: the radar's direction only by default,
// both with --direction all, and the recorded pace. The simulator runs as the
// real program against a test socket.

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "arrivals.h"
#include "e2e.h"
#include "frames.h"
#include "recording.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::Arrival;
using test::numbers;
using test::Process;
using test::receiveAll;
using test::RecordedFrame;

constexpr std::int64_t kT0 = 1'615'797'737'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

std::unique_ptr<Process> startSim(const std::vector<std::string>& args) {
  return std::make_unique<Process>(test::toolPath("orlim-sim"), args);
}

// Frame `n` of a recording: the radar's of type 136 and the control client's
// of type 252, each numbered in its first body bytes.
TcpMessage numberedFrame(std::size_t n, Direction direction) {
  const bool radar = direction == Direction::FromRadar;
  return test::frame(radar ? 136 : 252, test::withNumber(test::pattern(radar ? 40 : 8, 0),
                                                         static_cast<std::uint32_t>(n)));
}

// Radar frames and control frames, each at its offset from kT0.
test::Recording mixedRecording(const std::vector<std::int64_t>& offsetsMs,
                               const std::vector<Direction>& directions) {
  std::vector<RecordedFrame> frames;
  for (std::size_t n = 0; n < offsetsMs.size(); ++n) {
    frames.push_back({numberedFrame(n, directions[n]), kT0 + offsetsMs[n] * kMs, directions[n]});
  }
  return test::recordingOf(frames);
}

struct ReplayRun {
  std::vector<Arrival> arrivals;
  // With the simulator listening: a moment before the link was made, so
  // before the simulator could send its first frame.
  std::chrono::steady_clock::time_point linked;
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

// The same with the simulator listening: the receiver stamps the moment just
// before it connects, which is before the simulator can send anything.
ReplayRun replayListening(const std::string& path, std::vector<std::string> options) {
  const std::string address = test::loopback(test::freePort());
  std::vector<std::string> args = {"--listen", address, "--replay", path, "--summary", "0"};
  args.insert(args.end(), options.begin(), options.end());
  auto sim = startSim(args);
  ReplayRun run;
  if (sim->waitForOutput("listening on " + address)) {
    run.linked = std::chrono::steady_clock::now();
    net::Socket link = test::connectWithRetry(test::portOf(address));
    if (link) run.arrivals = receiveAll(link);
  }
  run.status = sim->waitExit();
  run.output = sim->output();
  return run;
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
// frame sent, divided by --speed. The simulator's first frame leaves after the
// receiver has connected, so at the receiver no frame can arrive before its
// offset counted from the moment just before connecting: a frame that does
// was sent early (a replay that ignores the pace, or scales it too much).
// A busy machine can only delay frames, so lateness is not bounded frame by
// frame here (the benchmark measures it); only the whole replay at speed 2
// must end well before the recording's unscaled span, which shows that the
// speed applies. Order and content are checked whole. With --batch, frames
// that are due together may share a send call, and none may leave early.
struct PaceCase {
  double speed;
  unsigned batch;
};

void PrintTo(const PaceCase& c, std::ostream* out) {
  *out << "speed " << c.speed << ", batch " << c.batch;
}

class RecordedPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(RecordedPace, NoFrameBeforeItsRecordedOffset) {
  const double speed = GetParam().speed;
  const unsigned batch = GetParam().batch;
  test::TempDir dir;
  const auto R = Direction::FromRadar, C = Direction::FromControl;
  // Two seconds, with close pairs, long pauses, and control frames left out.
  const std::vector<std::int64_t> offsets = {0,    3,    80,   82,   300,  640,  644,
                                             1000, 1020, 1400, 1410, 1760, 1980, 2000};
  const std::vector<Direction> directions = {R, R, C, R, R, R, C, R, R, R, R, C, R, R};
  const test::Recording rec = mixedRecording(offsets, directions);
  dir.write("dumps/rec-20210315-0942.eth", rec.dump);
  dir.write("dumps/rec-20210315-0942.idx", rec.index);

  std::vector<std::string> options = {"--pace", "recorded"};
  if (speed != 1) options.insert(options.end(), {"--speed", fmt::format("{}", speed)});
  if (batch != 1) options.insert(options.end(), {"--batch", std::to_string(batch)});
  const ReplayRun run = replayListening((dir / "dumps").string(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::uint32_t> radar;
  for (std::size_t n = 0; n < directions.size(); ++n) {
    if (directions[n] == R) radar.push_back(static_cast<std::uint32_t>(n));
  }
  ASSERT_EQ(numbers(run.arrivals), radar) << run.output;
  const double origin = static_cast<double>(offsets[radar.front()]);
  std::string figures;
  for (const Arrival& a : run.arrivals) {
    EXPECT_EQ(a.bytes, test::bytesOf(numberedFrame(a.number, R))) << "frame " << a.number;
    const double wantedMs = (static_cast<double>(offsets[a.number]) - origin) / speed;
    const double gotMs = std::chrono::duration<double, std::milli>(a.at - run.linked).count();
    figures += fmt::format(" {}:{:.1f}/{:.1f}", a.number, gotMs, wantedMs);
    EXPECT_GE(gotMs, wantedMs) << "frame " << a.number << " came early";
  }
  if (speed > 1) {
    const double unscaledMs = static_cast<double>(offsets[radar.back()]) - origin;
    const double lastMs =
        std::chrono::duration<double, std::milli>(run.arrivals.back().at - run.linked).count();
    EXPECT_LT(lastMs, unscaledMs) << "the replay took the recording's unscaled time or longer";
  }
  // The offsets (ms, arrival/recorded), to compare runs under load.
  std::printf("arrivals at speed %g:%s\n", speed, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(Speeds, RecordedPace,
                         ::testing::Values(PaceCase{1.0, 1}, PaceCase{2.0, 1}, PaceCase{1.0, 64}));

}  // namespace
}  // namespace orlim
