// The orlim-dump tool, run as the real program on dump files of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "frames.h"

namespace orlim {
namespace {

using test::stringOf;
using test::TempDir;

const TcpMessage kTrace = test::frame(136, std::vector<std::uint8_t>(12, 7));  // 20 bytes
const TcpMessage kEmpty = test::frame(252, {});                                // 8 bytes

// Runs orlim-dump and returns its exit status and its output (both streams).
struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun runTool(const std::vector<std::string>& args) {
  test::Process tool(test::toolPath("orlim-dump"), args);
  ToolRun run;
  run.status = tool.waitExit().value_or(-1);
  run.output = tool.output();
  return run;
}

class OrlimDumpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    whole_ = dir_.write("dumps/rec-20210315-0942.eth",
                        stringOf(kTrace) + stringOf(kEmpty) + stringOf(kTrace))
                 .string();
    cut_ =
        dir_.write("dumps/rec-20210315-0943.eth", stringOf(kEmpty) + stringOf(kTrace).substr(0, 15))
            .string();
    dir_.write("dumps/notes.txt", "not a dump file");
  }

  TempDir dir_;
  std::string whole_, cut_;
};

TEST_F(OrlimDumpTool, ListsEveryFrameOfAFolderInNameOrder) {
  const ToolRun run = runTool({(dir_ / "dumps").string()});
  EXPECT_EQ(run.status, 1) << run.output;  // the second file is cut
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
  EXPECT_EQ(run.output, whole_ + ": 3 frames, 48 bytes, whole\n" +
                            "  first frame: offset 0, type 136 Trace (GROUND), 20 bytes\n"
                            "  last frame:  offset 28, type 136 Trace (GROUND), 20 bytes\n"
                            "  type  name                                  frames         bytes\n"
                            "   136  Trace (GROUND)                             2            40\n"
                            "   252  Read register                              1             8\n");
}

TEST_F(OrlimDumpTool, CheckSaysWhetherEachFileIsWhole) {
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
    const ToolRun run = runTool({"--check", c.path, whole_});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("orlim-dump: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(c.path + c.message + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(whole_ + ": 3 frames, 48 bytes, whole"), std::string::npos);
  }
}

// Options take one dash or two.
TEST_F(OrlimDumpTool, OptionsWithOneDashOrTwo) {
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
  const ToolRun triple = runTool({"---check", whole_});
  EXPECT_EQ(triple.status, 2);
  EXPECT_NE(triple.output.find("unknown option ---check"), std::string::npos) << triple.output;
}

TEST_F(OrlimDumpTool, UsageAndReadErrors) {
  const ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Usage: orlim-dump [OPTION] PATH..."), std::string::npos);
  EXPECT_NE(help.output.find("Exit status"), std::string::npos);

  const ToolRun missing = runTool({"-c", (dir_ / "missing.eth").string(), whole_});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("orlim-dump: open " + (dir_ / "missing.eth").string() +
                                ": no such file or directory"),
            std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find(whole_ + ": 3 frames"), std::string::npos);  // goes on

  EXPECT_EQ(runTool({"--bogus", whole_}).status, 2);
  EXPECT_EQ(runTool({}).status, 2);
}

}  // namespace
}  // namespace orlim
