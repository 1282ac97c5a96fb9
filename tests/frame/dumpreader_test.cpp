// Walking dump files: the reader, and the orlim-dump tool built on it.

#include "frame/dumpreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"

namespace orlim {
namespace {

using test::stringOf;
using test::TempDir;

// Builds dump files from a few known frames, cuts some at chosen bytes, and checks where a walk
// stops and what it reports there. DumpReader is driven by path and FrameWalker by descriptor,
// while orlim-dump runs as a child process whose output and exit status are compared. The frame
// sizes below are the source of the offsets and totals expected later: in the order trace, empty,
// largest, the frames start at 0, 20 and 28.
const TcpMessage kTrace = test::frame(136, std::vector<std::uint8_t>(12, 7));      // 20 bytes
const TcpMessage kEmpty = test::frame(252, {});                                    // 8 bytes
const TcpMessage kLargest = test::frame(14, std::vector<std::uint8_t>(65535, 1));  // 65543 bytes

TEST(DumpReader, WalksFramesAndFindsTheCut) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::uint64_t> offsets;  // of the whole frames
    DumpReader::Step last;
    // Compared only when the walk ends in a cut; cases that reach the end leave them at zero.
    std::size_t wanted = 0, present = 0;
  };
  const std::string three = stringOf(kTrace) + stringOf(kEmpty) + stringOf(kLargest);
  const Case cases[] = {
      {"empty file", "", {}, DumpReader::Step::End},
      {"whole frames", three, {0, 20, 28}, DumpReader::Step::End},
      // A cut header whose two length bytes are there tells the size of the
      // whole frame; with less, only the header's size is known.
      {"cut in a header",
       three + stringOf(kTrace).substr(0, 3),
       {0, 20, 28},
       DumpReader::Step::Cut,
       20,
       3},
      {"cut after the length bytes",
       stringOf(kLargest).substr(0, 2),
       {},
       DumpReader::Step::Cut,
       65543,
       2},
      {"cut inside the length bytes",
       stringOf(kTrace) + stringOf(kLargest).substr(0, 1),
       {0},
       DumpReader::Step::Cut,
       8,
       1},
      {"cut in a body",
       three + stringOf(kTrace).substr(0, 11),
       {0, 20, 28},
       DumpReader::Step::Cut,
       20,
       11},
      {"header alone of a long frame",
       stringOf(kLargest).substr(0, 8),
       {},
       DumpReader::Step::Cut,
       65543,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases write the same file name, so each gets a directory of its own.
    TempDir dir;
    DumpReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(dir.write("rec-20210315-0942.eth", c.content).string(), error));
    std::string walked;
    std::vector<std::uint64_t> offsets;
    DumpReader::Step step;
    // The loop leaves the first step that is not a frame in `step`, which is then compared with
    // the expected ending.
    while ((step = reader.next()) == DumpReader::Step::Frame) {
      offsets.push_back(reader.offset());
      // The bytes gathered here also count how far the whole frames reach, which is where a cut
      // must be reported.
      walked += stringOf(reader.frame());
    }
    EXPECT_EQ(step, c.last);
    EXPECT_EQ(offsets, c.offsets);
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of bytes.
    EXPECT_TRUE(walked == c.content.substr(0, walked.size()));
    if (c.last == DumpReader::Step::Cut) {
      // After a cut, offset() is the start of the incomplete frame, not the end of the file. For
      // "cut in a header" that is 20 + 8 + 65543 = 65571, with 20 bytes wanted and 3 present.
      EXPECT_EQ(reader.offset(), walked.size());
      EXPECT_EQ(reader.wanted(), c.wanted);
      EXPECT_EQ(reader.present(), c.present);
    } else {
      // A clean end means that no byte is left over after the last frame.
      EXPECT_EQ(walked.size(), c.content.size());
    }
    EXPECT_EQ(reader.next(), c.last);  // the end stays the end
  }
}

// The walk over headers alone (what the recorder does before appending to a
// file of an earlier run) ends where stepping frame by frame ends, across the
// boundaries of its read blocks, on a file and on a pipe alike.
TEST(FrameWalker, WalkToEndStopsWhereTheFrameByFrameWalkStops) {
  std::string across;  // frames of every size class, none aligned to a block
  // The stream runs past two blocks by more than one largest frame (65543 bytes). Body lengths go
  // 0, 7919, 15838 and so on, wrapping at 65536, so headers and bodies meet the block boundaries
  // at varied places.
  for (int i = 0; across.size() < 2 * FrameWalker::kBlockSize + 70'000; ++i) {
    across += stringOf(test::frame(static_cast<std::uint8_t>(i),
                                   std::vector<std::uint8_t>((i * 7919) % 65536, 1)));
  }
  const std::string largest = stringOf(kLargest);
  // Eight zero bytes form one empty frame, and this run stops 72 bytes before the block's end. The
  // largest frame put after it has its header and 64 body bytes in the first block; the other
  // 39928 of its 40000 bytes lie beyond.
  const std::string zeros(FrameWalker::kBlockSize - 9 * 8, '\0');  // empty frames of type 0
  struct Case {
    const char* what;
    std::string content;
    std::size_t whole;  // bytes of whole frames at the start
  };
  const Case cases[] = {
      {"empty file", "", 0},
      {"whole frames", stringOf(kTrace) + stringOf(kEmpty), 28},
      {"cut in a header", stringOf(kTrace) + "\x05\x00\x86", 20},
      {"cut in a body", stringOf(kTrace) + stringOf(kTrace).substr(0, 19), 20},
      {"frames across blocks", across, across.size()},
      {"cut in a header after frames across blocks", across + largest.substr(0, 7), across.size()},
      {"cut in the largest body after frames across blocks", across + largest.substr(0, 65542),
       across.size()},
      {"the largest frame cut past a block's end", zeros + largest.substr(0, 40'000), zeros.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.write("rec-20210315-0942.eth", c.content).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FrameWalker stepped(fd);
    std::uint64_t frames = 0, bytes = 0;
    WalkStep last;
    // Stepping frame by frame gives the reference result; walkToEnd() is compared with it below.
    while ((last = stepped.next()) == WalkStep::Frame) {
      ++frames;
      bytes += stepped.frame().size();
      // offset() is the start of the current frame, so the frame must equal the content at that
      // position.
      ASSERT_TRUE(std::string(reinterpret_cast<const char*>(stepped.frame().data()),
                              stepped.frame().size()) ==
                  c.content.substr(stepped.offset(), stepped.frame().size()));
    }
    ::close(fd);
    // The walk may report an end only if the whole frames fill the file; with even one byte more
    // it must report a cut.
    EXPECT_EQ(last, c.whole == c.content.size() ? WalkStep::End : WalkStep::Cut);
    EXPECT_EQ(stepped.offset(), c.whole);
    EXPECT_EQ(bytes, c.whole);

    // The same file walked whole, from a file and from a pipe.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // A pipe holds a limited number of bytes, so writing a long stream before reading it would
    // block for good. The feeder writes from its own thread while the walker reads.
    std::thread feeder([&] {
      for (std::size_t done = 0; done < c.content.size();) {
        const ssize_t n = ::write(ends[1], c.content.data() + done, c.content.size() - done);
        // A write may take only part of the data, so the loop goes on from `done`. After a failure
        // the thread still closes its end, without which the reader would wait forever.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(ends[1]);
    });
    // The file is opened again because the first descriptor's position has already moved through
    // it.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int source : {file, ends[0]}) {
      FrameWalker walker(source);
      EXPECT_EQ(walker.walkToEnd(), last);
      EXPECT_EQ(walker.offset(), stepped.offset());
      if (last == WalkStep::Cut) {
        EXPECT_EQ(walker.wanted(), stepped.wanted());
        EXPECT_EQ(walker.present(), stepped.present());
      }
      EXPECT_EQ(walker.walkToEnd(), last);  // the end stays the end
    }
    // Joined before the pipe's reading end is closed, so the feeder does not write into a pipe
    // without a reader.
    feeder.join();
    ::close(file);
    ::close(ends[0]);
  }
}

TEST(DumpReader, NamesAFileThatCannotBeOpened) {
  DumpReader reader;
  std::string error;
  EXPECT_FALSE(reader.open("/nonexistent/rec.eth", error));
  // The message holds the failed call, the path and the system's reason, in lower case.
  EXPECT_EQ(error, "open /nonexistent/rec.eth: no such file or directory");
}

// Runs orlim-dump and returns its exit status and its output (both streams).
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun runTool(const std::vector<std::string>& args) {
  test::Process tool(test::toolPath("orlim-dump"), args);
  ToolRun run;
  // No exit status becomes -1, which differs from the 0, 1 and 2 the tests expect.
  run.status = tool.waitExit().value_or(-1);
  run.output = tool.output();
  return run;
}

// Gives each test one whole file and one cut file in the same folder. The paths are kept as
// strings because the tool's output is expected to repeat them exactly.
class OrlimDumpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // 20 + 8 + 20 = 48 bytes, with frames at 0, 20 and 28.
    whole_ = dir_.write("dumps/rec-20210315-0942.eth",
                        stringOf(kTrace) + stringOf(kEmpty) + stringOf(kTrace))
                 .string();
    // One whole 8-byte frame, then 15 of the next one's 20 bytes, so the cut is at offset 8.
    cut_ =
        dir_.write("dumps/rec-20210315-0943.eth", stringOf(kEmpty) + stringOf(kTrace).substr(0, 15))
            .string();
    // Must not appear when the folder is listed, since its name does not match rec-*.eth.
    dir_.write("dumps/notes.txt", "not a dump file");
  }

  TempDir dir_;
  std::string whole_, cut_;
};

TEST_F(OrlimDumpTool, ListsEveryFrameOfAFolderInNameOrder) {
  const ToolRun run = runTool({(dir_ / "dumps").string()});
  EXPECT_EQ(run.status, 1) << run.output;  // the second file is cut
  // The whole output is compared, so column widths, the order of the files and the closing line of
  // each are all fixed here.
  const std::string expected =
      whole_ + "\n" +
      "      offset  type  name                              length\n"
      "           0   136  Trace (GROUND)                        20\n"
      "          20   252  Read register                          8\n"
      "          28   136  Trace (GROUND)                        20\n" +
      whole_ + ": 3 frames, 48 bytes, whole\n" + cut_ + "\n" +
      "      offset  type  name                              length\n"
      "           0   252  Read register                          8\n" +
      cut_ +
      ": cut at offset 8: the frame there needs 20 bytes, the file holds 15 "
      "(1 whole frame, 8 bytes before it)\n";
  EXPECT_EQ(run.output, expected);
}

TEST_F(OrlimDumpTool, SummarisesEachFile) {
  const ToolRun run = runTool({"--summary", whole_});
  EXPECT_EQ(run.status, 0) << run.output;
  // The table has one row for each type: two trace frames make 40 bytes and one register read
  // makes 8, together the 48 of the first line.
  EXPECT_EQ(run.output, whole_ + ": 3 frames, 48 bytes, whole\n" +
                            "  first frame: offset 0, type 136 Trace (GROUND), 20 bytes\n"
                            "  last frame:  offset 28, type 136 Trace (GROUND), 20 bytes\n"
                            "  type  name                                  frames         bytes\n"
                            "   136  Trace (GROUND)                             2            40\n"
                            "   252  Read register                              1             8\n");
}

TEST_F(OrlimDumpTool, CheckSaysWhetherEachFileIsWhole) {
  // One cut file is enough for status 1, even though the other is whole.
  const ToolRun run = runTool({"-c", whole_, cut_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, whole_ + ": 3 frames, 48 bytes, whole\n" + cut_ +
                            ": cut at offset 8: the frame there needs 20 bytes, the file holds 15 "
                            "(1 whole frame, 8 bytes before it)\n");
  EXPECT_EQ(runTool({"--check", whole_}).status, 0);
}

// Counts read "1 frame" but "0 frames" and "2 frames"; a header cut after its
// length bytes tells the size of the whole frame.
TEST_F(OrlimDumpTool, CountsAndCutHeaders) {
  const std::string one = dir_.write("one/rec-20210315-0950.eth", stringOf(kEmpty)).string();
  const std::string header =
      dir_.write("header/rec-20210315-0951.eth", stringOf(kTrace).substr(0, 5)).string();
  const ToolRun run = runTool({"--check", one, header});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, one + ": 1 frame, 8 bytes, whole\n" + header +
                            ": cut at offset 0: the frame there needs 20 bytes, the file holds 5 "
                            "(0 whole frames, 0 bytes before it)\n");
  // With a single frame in the file, that frame must still be given as the first.
  const ToolRun summary = runTool({"--summary", one});
  EXPECT_NE(summary.output.find("first frame: offset 0, type 252 Read register, 8 bytes"),
            std::string::npos)
      << summary.output;
}

// A folder with nothing to read is an error, as a file that cannot be read is;
// the other paths are still read.
TEST_F(OrlimDumpTool, AFolderWithoutDumpFilesIsAnError) {
  std::filesystem::create_directories(dir_ / "empty");
  dir_.write("others/notes.txt", "not a dump file");
  // Writing a file below this path turns the dump-like name into a folder, so a matching name
  // alone must not count as a dump file.
  dir_.write("others/rec-20210315-0942.eth/inside", "a folder with a dump file's name");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {(dir_ / "empty").string(), ": no dump files (rec-*.eth) in this folder"},
      {(dir_ / "others").string(), ": no dump files (rec-*.eth) in this folder"},
      {(dir_ / "missing").string(), ": no such file or directory"},
      {(dir_ / "missing/").string(), ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The good file comes after the bad path, so its result shows that the tool went on; the
    // status is still 2.
    const ToolRun run = runTool({"--check", c.path, whole_});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("orlim-dump: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.path + c.message + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(whole_ + ": 3 frames, 48 bytes, whole"), std::string::npos);
  }
}

// Options take one dash or two.
TEST_F(OrlimDumpTool, OptionsWithOneDashOrTwo) {
  // The first spelling in each row is the reference for the others.
  const std::vector<std::vector<std::string>> forms = {
      {"--summary", "-summary", "-s", "--s"},
      {"--check", "-check", "-c"},
      {"--list", "-list", "-l"},
      {"--help", "-help", "-h"},
  };
  for (const auto& same : forms) {
    const ToolRun expected = runTool({same[0], whole_});
    for (std::size_t i = 1; i < same.size(); ++i) {
      SCOPED_TRACE(same[i]);
      const ToolRun run = runTool({same[i], whole_});
      EXPECT_EQ(run.status, expected.status);
      EXPECT_EQ(run.output, expected.output);
    }
  }
  // A third dash is not dropped: the option is refused and quoted as it was typed.
  const ToolRun triple = runTool({"---check", whole_});
  EXPECT_EQ(triple.status, 2);
  EXPECT_NE(triple.output.find("unknown option ---check"), std::string::npos) << triple.output;
}

TEST_F(OrlimDumpTool, UsageAndReadErrors) {
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: orlim-dump [OPTION] PATH..."), std::string::npos);
  EXPECT_NE(help.output.find("Exit status"), std::string::npos);

  // A missing file gives 2, not the 1 of a cut file.
  const ToolRun missing = runTool({"-c", (dir_ / "missing.eth").string(), whole_});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("orlim-dump: open " + (dir_ / "missing.eth").string() +
                                ": no such file or directory"),
            std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find(whole_ + ": 3 frames"), std::string::npos);  // goes on

  EXPECT_EQ(runTool({"--bogus", whole_}).status, 2);
  // Without a path the tool fails with 2, whereas asking for help succeeds with 0.
  EXPECT_EQ(runTool({}).status, 2);
}

}  // namespace
}  // namespace orlim
