// orlim-dump: lists, sums up and checks the frames of dump files.
//
// Exit status: 0 when every file holds whole frames only, 1 when a file ends
// inside a frame, 2 for a usage error or a file that cannot be read.

#include <fmt/format.h>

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

#include "dumpreader.h"
#include "tcpmessage.h"

namespace {

using orlim::DumpReader;

constexpr std::string_view kHelp =
    R"(Usage: orlim-dump [OPTION] PATH...

Reads the dump files that orlim-proxy records and shows the frames they hold.
A PATH is a dump file or a folder; for a folder, its files named rec-*.eth are
read in name order (which is the order of recording).

Options:
  -l, --list      list every frame: its offset in the file, its type code and
                  name, and its length in bytes (header included); the default
  -s, --summary   per file: frames and bytes, the first and the last frame, and
                  the number of frames and bytes of each message type
  -c, --check     per file: one line saying whether it holds whole frames only
  -h, --help      show this text and exit

Every mode checks each file: a file that ends inside a frame (a recording cut
short, or a damaged file) is reported with the offset of the cut frame, how
long its header says it is and how many of its bytes the file holds.

Exit status: 0 when every file holds whole frames only, 1 when a file ends
inside a frame, 2 for a usage error or a file that cannot be read.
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

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void fail(std::string_view text) {
  std::fflush(stdout);
  const std::string line = fmt::format("orlim-dump: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string describe(const FrameInfo& f) {
  return fmt::format("offset {}, type {} {}, {} bytes", f.offset, f.type,
                     orlim::typeToString(f.type), f.length);
}

// The closing line of a file: whole, or where it was cut.
std::string verdict(const std::string& path, const FileStats& stats, DumpReader::Step step,
                    const DumpReader& reader) {
  if (step == DumpReader::Step::Cut) {
    return fmt::format(
        "{}: cut at offset {}: the frame there needs {} bytes, the file holds {} "
        "({} whole frames, {} bytes before it)\n",
        path, reader.offset(), reader.wanted(), reader.present(), stats.frames, stats.bytes);
  }
  return fmt::format("{}: {} frames, {} bytes, whole\n", path, stats.frames, stats.bytes);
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

bool isDumpFileName(const std::string& name) {
  return name.size() > 8 && name.starts_with("rec-") && name.ends_with(".eth");
}

// The files a PATH names: itself, or the dump files of a folder in name order.
bool expand(const std::string& path, std::vector<std::string>& files) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    files.push_back(path);
    return true;
  }
  std::vector<std::string> found;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && isDumpFileName(it->path().filename().string())) {
      found.push_back(it->path().string());
    }
  }
  if (ec) {
    fail(fmt::format("read {}: {}", path, ec.message()));
    return false;
  }
  if (found.empty()) print(fmt::format("{}: no dump files (rec-*.eth)\n", path));
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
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
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      print(kHelp);
      return 0;
    } else if (options && (arg == "-l" || arg == "--list")) {
      mode = Mode::List;
    } else if (options && (arg == "-s" || arg == "--summary")) {
      mode = Mode::Summary;
    } else if (options && (arg == "-c" || arg == "--check")) {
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
