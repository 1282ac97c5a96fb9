// orlim-dump: lists, sums up and checks the frames of dump files, with the
// time and direction of each frame where an index lies beside the file.
//
// Exit status: 0 when every file holds whole frames only, 1 when a file ends
// inside a frame, 2 for a usage error, a file that cannot be read or a folder
// without dump files.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "dumporder.h"
#include "frame/dumpreader.h"
#include "frame/messagetype.h"
#include "frame/tcpmessage.h"
#include "indexcursor.h"
#include "options.h"
#include "rfc3339.h"
#include "totals.h"
#include "views.h"

namespace {

using orlim::DumpReader;
using orlim::IndexRecord;
using orlim::dump::FrameView;
using orlim::dump::Mode;
using orlim::dump::Options;
using orlim::tools::IndexCursor;

constexpr std::string_view kTool = "orlim-dump";
// The path that stands for standard input. checkCombination in options.cpp spells out the same "-"
// when it counts how often it was given, so the two must change together.
constexpr std::string_view kStdin = "-";

// Printed as it stands and never used as a format string, so braces and percent signs need no
// escaping here. The rules it gives on which options go together are enforced by checkCombination,
// and the exit statuses by inspect and run; a change there needs one here.
constexpr std::string_view kHelp =
    R"(Usage: orlim-dump [OPTION] PATH...

Reads the dump files that orlim-proxy records and shows the frames they hold.
A PATH is a dump file, a folder, or - for standard input; for a folder, its
files named rec-*.eth are read in the order of recording: by the first time in
each file's index (rec-*.idx beside it), then by name; files without an index
come first, in name order (the names carry the local date and minute). A
folder without such files is an error.

Options (with one dash or two: -list, --list, -l):
  -l, --list      list every frame: its offset in the file, its type code and
                  name, and its length in bytes (header included); the default
  -s, --summary   per file: frames and bytes, the first and the last frame, and
                  the number of frames and bytes of each message type
  -c, --check     per file: one line saying whether it holds whole frames only
  --json          one JSON object a line for every frame: file, offset, time,
                  direction, type, typeName, length (time and direction are
                  null for a frame the index does not know)
  --body          with --json: the frame's body in hex, as "body"
  --hex           with --list: the bytes of every frame (header and body), 16
                  a line, after the frame's line
  --totals        one summary of the whole input: files, frames and bytes, the
                  frames and bytes of each type, the span of the frames' times
  --gap DURATION  with --totals: list every silence longer than DURATION
                  between frames with a time (such as 500ms, 2s, 1m)
  --type CODE[,CODE...]
                  only frames of these type codes (0 to 255)
  --from TIME     only frames received at TIME or later
  --to TIME       only frames received before TIME
  --version       show the version and exit
  -h, --help      show this text and exit

--type, --from and --to go with --list, --json and --totals. A TIME is RFC 3339:
2021-03-15T08:42:17Z, 2021-03-15T09:42:17.25+01:00. Only an index knows when
a frame was received: with --from or --to, frames without a time (a file
without an index, standard input, frames before the index began) are left out.

Where a dump file has an index, --list adds the time of receipt (RFC 3339 in
UTC, with nanoseconds) and the direction (radar or control) of every frame;
"-" marks a frame that the index does not hold. An index of another version,
or a record that does not match its frame, is ignored with a warning.

Every mode checks each file: a file that ends inside a frame (a recording cut
short, or a damaged file) is reported with the offset of the cut frame, how
long its header says it is (header and body) and how many of its bytes the
file holds. With --json and --totals that report goes to standard error.

Exit status: 0 when every file holds whole frames only, 1 when a file ends
inside a frame, 2 for a usage error, a file that cannot be read or a folder
without dump files.
)";

// What is kept of a frame once its bytes are gone. The length is that of the whole message, header
// included, and record stays empty when the index has no match for the frame.
struct FrameInfo {
  std::uint64_t offset = 0;
  std::uint8_t type = 0;
  std::size_t length = 0;
  std::optional<IndexRecord> record;
};

// Both counts must start at 0, since inspect creates an entry through the map's operator[] and
// adds to it at once.
struct TypeCount {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
};

// Figures over all whole frames of one file, whether or not --type, --from or --to let them
// through. first and last are both empty exactly when the file held no whole frame, and the map
// keeps the types in ascending order for the summary table.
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

// Writes by length, so the text needs no terminating null and a percent sign in a path does no
// harm.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void fail(std::string_view text) {
  // Standard output is buffered: without the flush, a message could show up ahead of frames that
  // were printed before it when both streams go to one terminal.
  std::fflush(stdout);
  const std::string line = fmt::format("orlim-dump: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Output that belongs beside the frames on standard output, except where
// standard output carries machine-read lines only.
void report(std::string_view text, const Options& options) {
  // In these two modes a program may be reading standard output, so the cut report goes to
  // standard error, after a flush that keeps the order of the two.
  if (options.mode == Mode::Json || options.mode == Mode::Totals) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
  } else {
    print(text);
  }
}

std::string describe(const FrameInfo& f) {
  std::string text = fmt::format("offset {}, type {} {}, {}", f.offset, f.type,
                                 orlim::typeToString(f.type), counted(f.length, "byte"));
  // Time and direction are appended only when the index knew the frame; otherwise the text ends
  // with the length.
  if (f.record) {
    text += fmt::format(", {}, {}", orlim::tools::formatTime(f.record->timeNanos),
                        orlim::directionName(f.record->direction));
  }
  return text;
}

// The closing line of a file: whole, or where it was cut.
std::string verdict(const std::string& path, const FileStats& stats, DumpReader::Step step,
                    const DumpReader& reader) {
  // Only Cut is told apart here and anything else counts as whole, so the caller must have dealt
  // with Failed before. A file with two whole frames of 50 bytes and 20 bytes of a third that
  // needs 60 gives "cut at offset 100: the frame there needs 60 bytes, the file holds 20 (2 whole
  // frames, 100 bytes before it)".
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
  // Without a whole frame there is neither a first nor a last one, and the table would be a bare
  // heading.
  if (stats.types.empty()) return;
  print(fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", "type", "name", "frames", "bytes"));
  for (const auto& [type, count] : stats.types) {
    print(fmt::format("  {:>4}  {:<32}  {:>10}  {:>12}\n", type, orlim::typeToString(type),
                      count.frames, count.bytes));
  }
}

// Whether --type, --from and --to let a frame through.
bool selected(const FrameView& frame, const Options& options) {
  // The type is tested first and needs no index, so --type alone also works on standard input.
  if (options.types && !options.types->test(frame.type)) return false;
  if (!options.timeBound()) return true;
  // With a time bound, a frame without a time can't be placed and is dropped.
  if (!frame.record) return false;
  const std::int64_t t = frame.record->timeNanos;
  // The range includes --from and excludes --to: with bounds 10 and 20, a frame at 10 passes and
  // one at 20 does not. Two runs with adjoining ranges therefore never show a frame twice.
  return (!options.from || t >= *options.from) && (!options.to || t < *options.to);
}

// Shows one frame that passed the selection, in the mode's way.
void show(const FrameView& frame, bool indexed, const Options& options,
          orlim::dump::Totals& totals) {
  switch (options.mode) {
    case Mode::List:
      print(orlim::dump::listLine(frame, indexed));
      if (options.hex) print(orlim::dump::hexView(frame.bytes));
      break;
    case Mode::Json:
      print(orlim::dump::jsonLine(frame, options.body));
      break;
    case Mode::Totals:
      totals.add(frame);
      break;
    // These modes show nothing per frame; inspect prints their result once the file has been read.
    case Mode::Summary:
    case Mode::Check:
      break;
  }
}

// Reads one file in the given mode. Returns the file's exit status.
int inspect(const std::string& path, const Options& options, orlim::dump::Totals& totals) {
  DumpReader reader;
  IndexCursor index;
  if (path == kStdin) {
    reader.attach(STDIN_FILENO);
  } else {
    std::string error;
    if (!reader.open(path, error)) {
      fail(error);
      return 2;
    }
    // Loaded only after the dump file itself could be opened. For standard input the cursor stays
    // as constructed, as there is no path to find an index by.
    index = IndexCursor::load(path, kTool);
  }
  if (options.timeBound() && !index.present()) {
    // Only a note: fail prints and leaves the exit status alone, and the file is still read and
    // checked.
    fail(fmt::format("note: {} has no index: its frames have no time and are left out", path));
  }
  const bool indexed = index.present();
  if (options.mode == Mode::List) print(path + "\n" + orlim::dump::listTitle(indexed));
  // Counted once the file is open, so the totals include files of which no frame is selected but
  // not those that could not be opened.
  totals.file();
  FileStats stats;
  DumpReader::Step step;
  // Runs until the reader answers something other than Frame; which of End, Cut or Failed it was
  // decides the rest of the method.
  while ((step = reader.next()) == DumpReader::Step::Frame) {
    const orlim::TcpMessage& message = reader.frame();
    FrameInfo f{reader.offset(), message.type(), message.size(), std::nullopt};
    // Done for each frame before the selection, so the cursor gets the frames in file order
    // without holes even when --type drops some of them.
    if (indexed) f.record = index.match(f.offset, f.length, f.type);
    ++stats.frames;
    stats.bytes += f.length;
    // Set by the first pass only, while last is overwritten on each pass and ends up as the final
    // whole frame.
    if (!stats.first) stats.first = f;
    stats.last = f;
    TypeCount& count = stats.types[f.type];
    ++count.frames;
    count.bytes += f.length;
    // The view borrows the message's bytes instead of copying them, so it is used up within this
    // pass. What has to outlive the pass goes into stats, which holds no bytes.
    const FrameView view{path, f.offset, f.type, {message.data(), message.size()}, f.record};
    // The selection governs only what is shown. In a file of 10 frames where 3 match --type, the
    // closing line still says 10.
    if (selected(view, options)) show(view, indexed, options, totals);
  }
  // A read error gives neither verdict nor summary, since the counts say nothing about the rest of
  // the file. Frames already shown or added to the totals stay.
  if (step == DumpReader::Step::Failed) {
    fail(reader.error());
    return 2;
  }
  // The cursor is finished only after the last whole frame has been matched, here or in the Cut
  // branch below, and not after a failed read.
  if (indexed && step == DumpReader::Step::End) index.finish();
  if (step == DumpReader::Step::Cut) {
    index.finish();
    report(verdict(path, stats, step, reader), options);
  } else if (options.mode != Mode::Json && options.mode != Mode::Totals) {
    // A whole file gets its line only in the modes meant for people; JSON lines and totals stay
    // free of it, while a cut is reported in all modes.
    print(verdict(path, stats, step, reader));
  }
  if (options.mode == Mode::Summary) printSummary(stats);
  return step == DumpReader::Step::Cut ? 1 : 0;
}

// Returns the status as well, so that run can pass it straight on. The second line of the text
// carries no program name, as fail puts it in front once.
int usageError(std::string_view text) {
  fail(fmt::format("{}\nTry 'orlim-dump --help' for more information.", text));
  return 2;
}

int run(int argc, char** argv) {
  Options options;
  std::string error;
  // Help and version make parseOptions return early with success, so they are handled next, before
  // anything relies on there being a path.
  if (!orlim::dump::parseOptions(argc, argv, options, error)) return usageError(error);
  if (options.help) {
    print(kHelp);
    return 0;
  }
  if (options.version) {
    print(fmt::format("orlim-dump {}\n", orlim::GitVersion));
    return 0;
  }
  // One object for the whole run, so a silence between the end of one file and the start of the
  // next counts as a gap too.
  orlim::dump::Totals totals(options.gapNanos);
  int status = 0;
  for (const std::string& path : options.paths) {
    std::vector<std::string> files;
    if (path != kStdin && !orlim::tools::dumpFilesOf(path, files, error)) {
      fail(error);
      // A path that fails does not stop the run: the others are still read, and the status can't
      // drop below 2 again.
      status = 2;
      continue;
    }
    if (path == kStdin) files.push_back(path);
    // The worst result wins: files ending with 0, 1 and 0 give 1, and a single 2 outranks them
    // all.
    for (const std::string& file : files) status = std::max(status, inspect(file, options, totals));
  }
  // Printed even when some paths failed, and then covers what could be read.
  if (options.mode == Mode::Totals) print(totals.report());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  return status;
}
