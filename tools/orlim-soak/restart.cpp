// e. kill -9 while recording: the relay is killed while its dump file grows
// at full speed, and started again within the same minute, so that it
// appends to the file it was writing. Every dump file must then be whole by
// orlim-dump --check, and hold only whole, intact frames in order (frames the
// killed relay had not written yet are lost, nothing else).
//
// A kill cuts the last frame only when it lands inside a write; a power loss
// can cut the file anywhere. When the kill left the file whole, the soak cuts
// it inside its last frame itself, as a power loss would.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "check.h"
#include "dumpcheck.h"
#include "frame/dumpreader.h"
#include "radar.h"
#include "relay.h"
#include "wait.h"

namespace orlim::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 3;
constexpr std::uintmax_t kRecordBytes = 20'000'000;  // before each kill
constexpr std::uintmax_t kResumeBytes = 5'000'000;   // after each restart
const NumberedShape kShape{1000, 65000, 136};

// A kill and its restart must fall in one minute: when less than `room` is
// left of this one, waits for the next.
void waitForRoomInMinute(std::chrono::seconds room) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const int left = 60 - local.tm_sec;
  if (left < room.count()) std::this_thread::sleep_for(std::chrono::seconds(left) + 500ms);
}

std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// The file being written: the last in name order, once it holds `bytes` more.
std::optional<fs::path> waitForGrowth(const fs::path& folder, std::uintmax_t from,
                                      std::uintmax_t bytes, Relay& relay) {
  std::optional<fs::path> file;
  waitUntil(
      [&] {
        const auto files = dumpFiles(folder);
        if (!files.empty() && sizeOf(files.back()) >= from + bytes) file = files.back();
        return file || !relay.running();
      },
      30s, 5ms);
  return file;
}

// Whether the file ends inside a frame; if not, cuts it inside its last frame
// (inside its header or its body, by turns). Returns whether the kill had cut it.
bool cutTail(const fs::path& file, int round, std::string& error) {
  DumpReader reader;
  if (!reader.open(file.string(), error)) return false;
  std::uint64_t lastOffset = 0, lastSize = 0;
  DumpReader::Step step;
  while ((step = reader.next()) == DumpReader::Step::Frame) {
    lastOffset = reader.offset();
    lastSize = reader.frame().size();
  }
  if (step == DumpReader::Step::Cut) return true;
  if (step == DumpReader::Step::Failed || lastSize == 0) {
    error = step == DumpReader::Step::Failed ? reader.error() : "no frame in " + file.string();
    return false;
  }
  const std::uint64_t keep = round % 2 == 0 ? lastOffset + 3 : lastOffset + 8 + (lastSize - 8) / 2;
  if (::truncate(file.c_str(), static_cast<off_t>(keep)) != 0) error = "truncate failed";
  return false;
}

// The first line of orlim-dump --check that does not call its file whole.
std::string firstUnwhole(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.ends_with(", whole")) return line;
  }
  return "(no line)";
}

}  // namespace

Row killDuringRecording(const Context& context) {
  Row row("e",
          fmt::format("kill -9 while recording, restart within the minute, {} times", kRounds));
  std::string error;
  FakeRadar radar(kShape, 9);
  if (!radar.listen(error)) {
    row.fault(error);
    return row;
  }
  Feeder feeder(radar, 0);
  std::unique_ptr<Relay> relay;
  int cutByKill = 0, cutByHand = 0, appended = 0;
  for (int round = 0; round < kRounds && row.faults.empty() && !tools::interrupted(); ++round) {
    waitForRoomInMinute(20s);
    const bool started =
        relay ? relay->restart(error)
              : (relay = Relay::start(context.programs.proxy, context.dir,
                                      {radar.port(), 20, 3'600'000, {}}, error)) != nullptr;
    if (!started) {
      row.fault(error);
      break;
    }
    const auto files = dumpFiles(relay->dumps());
    const auto file = waitForGrowth(relay->dumps(), files.empty() ? 0 : sizeOf(files.back()),
                                    kRecordBytes, *relay);
    if (!file) {
      row.fault(relay->describeEnd("did not record"));
      break;
    }
    relay->kill();
    if (cutTail(*file, round, error)) {
      ++cutByKill;
    } else if (error.empty()) {
      ++cutByHand;
    } else {
      row.fault(error);
      break;
    }
    const auto cutSize = sizeOf(*file);
    if (!relay->restart(error)) {
      row.fault(error);
      break;
    }
    const auto grown = waitForGrowth(relay->dumps(), cutSize, kResumeBytes, *relay);
    if (!grown || *grown != *file) {
      row.fault(relay->describeEnd(grown ? "did not append to " + file->filename().string()
                                         : "did not record after the restart"));
      break;
    }
    ++appended;
    if (auto fault = relay->stopFault(); !fault.empty()) row.fault(fault);
  }
  row.figure(
      fmt::format("{} kills; last frame cut by the kill: {}, by the soak as a power loss "
                  "would: {}; restarts that appended to the cut file: {}",
                  cutByKill + cutByHand, cutByKill, cutByHand, appended));

  auto check =
      tools::startChild(context.programs.dump, {"--check", relay ? relay->dumps().string() : ""},
                        context.dir / "dump-check.log", error);
  const auto status = check ? check->waitExit(60s) : std::nullopt;
  if (!status || *status != 0) {
    row.fault(fmt::format("orlim-dump --check: exit {}: {}", status.value_or(-1),
                          check ? firstUnwhole(check->output()) : error));
  } else {
    row.figure("orlim-dump --check: every file whole");
  }
  DumpContent dump;
  if (relay) {
    if (auto verdict = checkDumps(relay->dumps(), StreamRule::numbered(kShape, true), std::nullopt,
                                  std::nullopt, dump);
        !verdict.empty()) {
      row.fault("dump content: " + verdict);
    } else {
      row.figure(fmt::format("dump content: {} frames intact, in order, in {}", dump.frames,
                             counted(dump.files, "file")));
    }
  }
  row.passed = row.faults.empty() && appended == kRounds;
  return row;
}

}  // namespace orlim::soak
