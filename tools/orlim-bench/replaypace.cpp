#include "replaypace.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"
#include "child.h"
#include "frame/dumpindex.h"
#include "frame/tcpmessage.h"
#include "testkit/ports.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kType = 136;
constexpr std::size_t kBodyBytes = 64;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSpan = 3'000 * kMs;  // the recording's length
// 15 March 2021, 09:42 UTC: the time of the recording's first frame.
constexpr std::int64_t kStart = 1'615'801'320'000'000'000;
// No frame for this long ends a replay as failed.
constexpr int kQuietSeconds = 5;

// The recorded offsets from the first frame: mostly gaps of up to 15 ms, some
// frames back to back, now and then a pause of 60 to 150 ms. Always the same
// (a fixed seed), about 250 frames.
std::vector<std::int64_t> recordedOffsets() {
  std::mt19937 random(17);
  std::uniform_int_distribution<std::int64_t> gap(0, 15 * kMs);
  std::uniform_int_distribution<std::int64_t> pause(60 * kMs, 150 * kMs);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::int64_t> offsets = {0};
  for (;;) {
    const int kind = pick(random);
    const std::int64_t next = offsets.back() + (kind < 10   ? 0
                                                : kind < 96 ? gap(random)
                                                            : pause(random));
    if (next > kSpan) return offsets;
    offsets.push_back(next);
  }
}

TcpMessage numberedFrame(std::uint32_t n) {
  std::vector<std::uint8_t> body(kBodyBytes, 0x5a);
  for (std::size_t i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return TcpMessage::make(kType, body);
}

// The dump file and its index, every frame from the radar.
bool writeRecording(const fs::path& dumpPath, const std::vector<std::int64_t>& offsets,
                    std::string& error) {
  std::ofstream dump(dumpPath, std::ios::binary);
  std::ofstream index(indexPathFor(dumpPath.string()), std::ios::binary);
  const IndexHeaderBytes header = encodeIndexHeader();
  index.write(reinterpret_cast<const char*>(header.data()), header.size());
  std::uint64_t at = 0;
  for (std::size_t n = 0; n < offsets.size(); ++n) {
    const TcpMessage frame = numberedFrame(static_cast<std::uint32_t>(n));
    const IndexRecordBytes record =
        encodeIndexRecord({at, kStart + offsets[n], static_cast<std::uint32_t>(frame.size()), kType,
                           Direction::FromRadar});
    dump.write(reinterpret_cast<const char*>(frame.data()),
               static_cast<std::streamsize>(frame.size()));
    index.write(reinterpret_cast<const char*>(record.data()), record.size());
    at += frame.size();
  }
  dump.close();
  index.close();
  if (!dump || !index) error = "cannot write the recording in " + dumpPath.parent_path().string();
  return error.empty();
}

bool readExact(int fd, std::uint8_t* out, std::size_t size, std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    const net::IoResult r = net::readSome(fd, out + done, size - done);
    if (!r.ok()) {
      error = r.err == EAGAIN || r.err == EWOULDBLOCK
                  ? fmt::format("no frame for {} s", kQuietSeconds)
                  : fmt::format("read: {}", std::strerror(r.err));
      return false;
    }
    if (r.bytes == 0) {
      if (done > 0) error = "the link ended inside a frame";
      return false;
    }
    done += r.bytes;
  }
  return true;
}

// Each frame's arrival (monotonic nanoseconds), stamped as soon as its last
// byte has been read by a blocking read, until the simulator ends the link.
// Every frame is checked to be the next one of the recording, whole.
std::vector<std::int64_t> receive(const net::Socket& link, std::string& error) {
  timeval quiet{kQuietSeconds, 0};
  ::setsockopt(link.fd(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  std::vector<std::int64_t> arrivals;
  std::uint8_t frame[kHeaderSize + kBodyBytes];
  for (;;) {
    if (!readExact(link.fd(), frame, kHeaderSize, error)) return arrivals;
    const std::size_t length = frame[0] | (frame[1] << 8);
    if (length != kBodyBytes || frame[2] != kType) {
      error =
          fmt::format("frame {}: type {} with {} body bytes", arrivals.size(), frame[2], length);
      return arrivals;
    }
    if (!readExact(link.fd(), frame + kHeaderSize, kBodyBytes, error)) {
      if (error.empty()) error = "the link ended inside a frame";
      return arrivals;
    }
    const auto at = Clock::now().time_since_epoch();
    const TcpMessage wanted = numberedFrame(static_cast<std::uint32_t>(arrivals.size()));
    if (!std::equal(frame, frame + sizeof frame, wanted.data())) {
      error = fmt::format("frame {} is not the recording's", arrivals.size());
      return arrivals;
    }
    arrivals.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count());
  }
}

}  // namespace

std::vector<ReplayScenario> replayScenarios() { return {{"replay/x1", 1}, {"replay/x2", 2}}; }

ReplayRow runReplayPace(const Programs& programs, const fs::path& workDir,
                        const ReplayScenario& scenario) {
  ReplayRow row;
  row.name = scenario.name;
  row.speed = scenario.speed;
  const std::vector<std::int64_t> offsets = recordedOffsets();
  row.expected = offsets.size();
  row.recordedSpanMs = double(offsets.back()) / 1e6;
  const fs::path dumps = workDir / "dumps";
  fs::create_directories(dumps);
  if (!writeRecording(dumps / "rec-20210315-0942.eth", offsets, row.error)) return row;

  const int port = kit::freePort();
  if (port == 0) {
    row.error = "no free port";
    return row;
  }
  const std::string address = fmt::format("127.0.0.1:{}", port);
  std::vector<std::string> args = {"--listen",  address, "--replay", dumps.string(),
                                   "--summary", "0",     "--pace",   "recorded"};
  if (scenario.speed != 1) args.insert(args.end(), {"--speed", fmt::format("{}", scenario.speed)});
  auto sim = tools::startChild(programs.sim, args, workDir / "sim.log", row.error);
  if (!sim) return row;
  if (!sim->waitForOutput("listening on " + address, std::chrono::seconds(10))) {
    row.error = withTail("the simulator did not listen", *sim);
    return row;
  }
  // The simulator sends its first frame, and starts the recorded pace, only
  // once the link is made: no frame sent on time can come before its offset
  // counted from here.
  const std::int64_t linked =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  net::Result<net::Socket> link = net::connectTcp(address);
  if (!link) {
    row.error = link.error;
    return row;
  }
  const std::vector<std::int64_t> arrivals = receive(link.value, row.error);
  summarizeReplay(offsets, arrivals, linked, scenario.speed, row);
  const std::optional<int> status = sim->waitExit(std::chrono::seconds(10));
  if (row.error.empty() && status != 0) row.error = withTail("the simulator failed", *sim);
  if (row.error.empty() && row.frames != row.expected) {
    row.error = fmt::format("{} of {} frames", row.frames, row.expected);
  }
  return row;
}

}  // namespace orlim::bench
