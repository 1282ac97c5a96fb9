// orlim-dump: lists, sums up and checks the frames of dump files.
//
// Exit status: 0 when every file holds whole frames only, 1 when a file ends
// inside a frame, 2 for a usage error, a file that cannot be read or a folder
// without dump files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "frame/dumpreader.h"
#include "frame/messagetype.h"
#include "frame/tcpmessage.h"

namespace {

using orlim::DumpReader;

constexpr std::string_view kHelp =
    R"(Usage: orlim-dump [OPTION] PATH...

Reads the dump files that orlim-proxy records and shows the frames they hold.
A PATH is a dump file or a folder; for a folder, its files named rec-*.eth are
read in name order (which is the order of recording). A folder without such
files is an error.

Options (with one dash or two: -list, --list, -l):
  -l, --list      list every frame: its offset in the file, its type code and
                  name, and its length in bytes (header included); the default
  -s, --summary   per file: frames and bytes, the first and the last frame, and
                  the number of frames and bytes of each message type
  -c, --check     per file: one line saying whether it holds whole frames only
  -h, --help      show this text and exit

Every mode checks each file: a file that ends inside a frame (a recording cut
short, or a damaged file) is reported with the offset of the cut frame, how
long its header says it is (header and body) and how many of its bytes the
file holds.

Exit status: 0 when every file holds whole frames only, 1 when a file ends
inside a frame, 2 for a usage error, a file that cannot be read or a folder
without dump files.
)";

enum class Mode { List, Summary, Check };

struct FrameInfo {
  std::uint64_t offset = 0;
  std::uint8_t type = 0;
  std::size_t length = 0;
};

struct TypeCount {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

struct FileStats {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::optional<FrameInfo> first;
  std::optional<FrameInfo> last;
  std::map<std::uint8_t, TypeCount> types;
};

// "frame" for 1, "frames" for any other count.
std::string plural(std::uint64_t n, std::string_view unit) {
  return std::string(unit) + (n == 1 ? "" : "s");
}

// "1 frame", "2 frames", "0 bytes".
std::string counted(std::uint64_t n, std::string_view unit) {
  return fmt::format("{} {}", n, plural(n, unit));
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void fail(std::string_view text) {
  std::fflush(stdout);
  const std::string line = fmt::format("orlim-dump: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string describe(const FrameInfo& f) {
  return fmt::format("offset {}, type {} {}, {}", f.offset, f.type, orlim::typeToString(f.type),
                     counted(f.length, "byte"));
}

// The closing line of a file: whole, or where it was cut.
std::string verdict(const std::string& path, const FileStats& stats, DumpReader::Step step,
                    const DumpReader& reader) {
  if (step == DumpReader::Step::Cut) {
    return fmt::format(
        "{}: cut at offset {}: the frame there needs {}, the file holds {} "
        "({} whole {}, {} before it)\n",
        path, reader.offset(), counted(reader.wanted(), "byte"), reader.present(), stats.frames,
        plural(stats.frames, "frame"), counted(stats.bytes, "byte"));
  }
  return fmt::format("{}: {}, {}, whole\n", path, counted(stats.frames, "frame"),
                     counted(stats.bytes, "byte"));
}

void printSummary(const FileStats& stats) {
  if (stats.first) print(fmt::format("  first frame: {}\n", describe(*stats.first)));
  if (stats.last) print(fmt::format("  last frame:  {}\n", describe(*stats.last)));
  if (stats.types.empty()) return;
  print(fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", "type", "name", "frames", "bytes"));
  for (const auto& [type, count] : stats.types) {
    print(fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", type, orlim::typeToString(type),
                      count.frames, count.bytes));
  }
}

// Reads one file in the given mode. Returns the file's exit status.
int inspect(const std::string& path, Mode mode) {
  DumpReader reader;
  std::string error;
  if (!reader.open(path, error)) {
    fail(error);
    return 2;
  }
  if (mode == Mode::List) {
    print(fmt::format("{}\n  {:>10}  {:>4}  {:<32}  {:>6}\n", path, "offset", "type", "name",
                      "length"));
  }
  FileStats stats;
  DumpReader::Step step;
  while ((step = reader.next()) == DumpReader::Step::Frame) {
    const FrameInfo f{reader.offset(), reader.frame().type(), reader.frame().size()};
    ++stats.frames;
    stats.bytes += f.length;
    if (!stats.first) stats.first = f;
    stats.last = f;
    TypeCount& count = stats.types[f.type];
    ++count.frames;
    count.bytes += f.length;
    if (mode == Mode::List) {
      print(fmt::format("  {:>10}  {:>4}  {:<32}  {:>6}\n", f.offset, f.type,
                        orlim::typeToString(f.type), f.length));
    }
  }
  if (step == DumpReader::Step::Failed) {
    fail(reader.error());
    return 2;
  }
  print(verdict(path, stats, step, reader));
  if (mode == Mode::Summary) printSummary(stats);
  return step == DumpReader::Step::Cut ? 1 : 0;
}

// The files a PATH names: itself, or the dump files of a folder in name order.
// A folder without dump files names nothing to read, which is an error.
bool expand(const std::string& path, std::vector<std::string>& files) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    files.push_back(path);
    return true;
  }
  std::string error;
  const std::size_t before = files.size();
  if (!orlim::listDumpFiles(path, files, error)) {
    fail(error);
    return false;
  }
  if (files.size() == before) {
    fail(fmt::format("{}: no dump files (rec-*.eth) in this folder", path));
    return false;
  }
  return true;
}

// "-list" and "--list" alike; empty for an argument that is no option.
std::string_view optionName(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg;
}

int usageError(std::string_view text) {
  fail(fmt::format("{}\nTry 'orlim-dump --help' for more information.", text));
  return 2;
}

int run(int argc, char** argv) {
  Mode mode = Mode::List;
  std::vector<std::string> paths;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string_view name = options ? optionName(arg) : std::string_view();
    if (options && arg == "--") {
      options = false;
    } else if (name == "h" || name == "help") {
      print(kHelp);
      return 0;
    } else if (name == "l" || name == "list") {
      mode = Mode::List;
    } else if (name == "s" || name == "summary") {
      mode = Mode::Summary;
    } else if (name == "c" || name == "check") {
      mode = Mode::Check;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return usageError(fmt::format("unknown option {}", arg));
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usageError("no dump file or folder given");

  int status = 0;
  for (const std::string& path : paths) {
    std::vector<std::string> files;
    if (!expand(path, files)) {
      status = 2;
      continue;
    }
    for (const std::string& file : files) status = std::max(status, inspect(file, mode));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  return status;
}
