// orlim-dump's views of recordings with an index: times and directions, JSON
// lines, hex, selections by type and time, totals, file order, standard input.
// The tool runs as the real program.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "recording.h"

namespace orlim {
namespace {

using test::RecordedFrame;
using test::TempDir;

// 2021-03-15T08:42:17Z, in nanoseconds since the epoch.
constexpr std::int64_t kT0 = 1'615'797'737'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

// The status starts at -1 and stays there when no exit status could be had, so it can't pass for
// the 0, 1 or 2 that the tests compare it with.
struct DumpRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Makes one shell word of any text, since runDump goes through /bin/sh. Nothing is special between
// single quotes except the quote itself, which has to close the word, stand escaped and open it
// again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs orlim-dump with its two output streams apart, and standard input from
// `input` when given.
DumpRun runDump(const std::vector<std::string>& args, const std::string& input = {}) {
  // Holds the standard error file of this one run. The folder goes when the function returns, so
  // the file has to be read into the result before that.
  TempDir streams;
  // With exec the tool takes the shell's place, so the exit status waited for below is the tool's
  // own.
  std::string command = "exec " + quoted(test::toolPath("orlim-dump").string());
  for (const std::string& arg : args) command += " " + quoted(arg);
  // Standard error goes to a file, which leaves the process's captured output with standard output
  // alone and lets the tests compare it exactly.
  command += " 2>" + quoted((streams / "err").string());
  // Without an input file the tool reads from /dev/null, so a run that does turn to standard input
  // meets its end at once instead of waiting.
  command += " <" + (input.empty() ? std::string("/dev/null") : quoted(input));
  test::Process tool("/bin/sh", {"-c", command});
  DumpRun run;
  // The wait comes before both reads: only after the tool has ended are its output and the error
  // file complete.
  run.status = tool.waitExit().value_or(-1);
  run.out = tool.output();
  run.err = test::readFile(streams / "err");
  return run;
}

// Four frames, the first written before the index was turned on; a control
// frame among the radar's.
class DumpWithIndex : public ::testing::Test {
 protected:
  // A frame is an 8-byte header and its body, so the four take 20, 8, 36 and 11 bytes. They start
  // at offsets 0, 20, 28 and 64 and end at 75, and the tests below name frames by these offsets.
  // Changing a body here moves the offsets after it and the totals.
  void SetUp() override {
    // The last argument, 1, keeps the first frame out of the index, so the dump holds one frame
    // whose time and direction are unknown.
    const test::Recording rec = test::recordingOf(
        {
            {test::frame(136, test::pattern(12, 0)), kT0, Direction::FromRadar},
            {test::frame(252, {}), kT0 + 400 * kMs, Direction::FromControl},
            {test::frame(136, test::pattern(28, 0x41)), kT0 + 800 * kMs, Direction::FromRadar},
            {test::frame(14, {0x78, 0x78, 0x78}), kT0 + 2000 * kMs + 5, Direction::FromRadar},
        },
        1);
    // The index lies beside the dump under the same name with .idx for .eth, which is how the tool
    // finds it without being told.
    dump_ = dir_.write("dumps/rec-20210315-0942.eth", rec.dump).string();
    dir_.write("dumps/rec-20210315-0942.idx", rec.index);
    // The second recording gets a folder of its own and no index: one frame of type 16, 10 bytes
    // long.
    plain_ =
        dir_.write("plain/rec-20210315-0941.eth", test::stringOf(test::frame(16, {1, 2}))).string();
  }

  TempDir dir_;
  // The paths as handed to the tool. It prints them back unchanged, so the expected texts are
  // built from them.
  std::string dump_, plain_;
};

TEST_F(DumpWithIndex, ListShowsTimeAndDirectionWhereTheIndexHasThem) {
  const DumpRun run = runDump({dump_});
  EXPECT_EQ(run.status, 0) << run.err;
  // A frame that the index doesn't cover is no fault: it is listed with dashes and draws no
  // warning.
  EXPECT_EQ(run.err, "");
  // The last frame was recorded 2 s and 5 ns after kT0, so its time shows that all nine decimals
  // are kept.
  EXPECT_EQ(run.out,
            dump_ +
                "\n"
                "      offset  type  name                              length  time              "
                "              direction\n"
                "           0   136  Trace (GROUND)                        20  -                 "
                "              -\n"
                "          20   252  Read register                          8  "
                "2021-03-15T08:42:17.400000000Z  control\n"
                "          28   136  Trace (GROUND)                        36  "
                "2021-03-15T08:42:17.800000000Z  radar\n"
                "          64    14  New signals (GROUND)                  11  "
                "2021-03-15T08:42:19.000000005Z  radar\n" +
                dump_ + ": 4 frames, 75 bytes, whole\n");
  // Without an index the list is as it always was: no time, no direction.
  const DumpRun plain = runDump({plain_});
  EXPECT_EQ(plain.out, plain_ +
                           "\n      offset  type  name                              length\n"
                           "           0    16  New signals (ANTIDRONE)               10\n" +
                           plain_ + ": 1 frame, 10 bytes, whole\n");
}

// What is unknown is written as null and its key stays, both for the first frame of the indexed
// file and for a file without an index. An empty body is an empty string, not null.
TEST_F(DumpWithIndex, JsonOneObjectPerFrame) {
  const DumpRun run = runDump({"--json", "--body", dump_, plain_});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(
      run.out,
      "{\"file\":\"" + dump_ +
          "\",\"offset\":0,\"time\":null,\"direction\":null,\"type\":136,\"typeName\":\"Trace "
          "(GROUND)\",\"length\":20,\"body\":\"000102030405060708090a0b\"}\n"
          "{\"file\":\"" +
          dump_ +
          "\",\"offset\":20,\"time\":\"2021-03-15T08:42:17.400000000Z\",\"direction\":"
          "\"control\",\"type\":252,\"typeName\":\"Read register\",\"length\":8,\"body\":\"\"}\n"
          "{\"file\":\"" +
          dump_ +
          "\",\"offset\":28,\"time\":\"2021-03-15T08:42:17.800000000Z\",\"direction\":"
          "\"radar\",\"type\":136,\"typeName\":\"Trace (GROUND)\",\"length\":36,\"body\":"
          "\"4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c\"}\n"
          "{\"file\":\"" +
          dump_ +
          "\",\"offset\":64,\"time\":\"2021-03-15T08:42:19.000000005Z\",\"direction\":"
          "\"radar\",\"type\":14,\"typeName\":\"New signals (GROUND)\",\"length\":11,\"body\":"
          "\"787878\"}\n"
          "{\"file\":\"" +
          plain_ +
          "\",\"offset\":0,\"time\":null,\"direction\":null,\"type\":16,\"typeName\":\"New "
          "signals (ANTIDRONE)\",\"length\":10,\"body\":\"0102\"}\n");
  // Without --body, no body; a cut file is reported on standard error only.
  const std::string cut =
      dir_.write("cut/rec-20210315-0950.eth", test::stringOf(test::frame(14, {1})).substr(0, 5))
          .string();
  // The second file has only 5 bytes, less than a header, so it holds no frame to list. The whole
  // file before it is still listed in full, but one cut file is enough for status 1.
  const DumpRun lean = runDump({"--json", plain_, cut});
  EXPECT_EQ(lean.status, 1);
  EXPECT_EQ(lean.out, "{\"file\":\"" + plain_ +
                          "\",\"offset\":0,\"time\":null,\"direction\":null,\"type\":16,"
                          "\"typeName\":\"New signals (ANTIDRONE)\",\"length\":10}\n");
  EXPECT_NE(lean.err.find(cut + ": cut at offset 0"), std::string::npos) << lean.err;
}

// --type and the half-open time window [--from, --to); frames without a time
// are left out when a time bound is given, with a note for a file without index.
TEST_F(DumpWithIndex, SelectsByTypeAndTime) {
  // The bounds are set to show which end is open. 17.4 s is the exact time of frame 20, which
  // --from keeps and a bound 1 ns later drops; 17.8 s is that of frame 28, which --to drops.
  // 09:42:17.5+01:00 means 08:42:17.5Z, and the upper bound beside it is 1 ns past frame 64, which
  // therefore stays. Frame 0 has no time, so it appears only in the case with no time bound.
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> offsets;  // of the frames listed, in order
  } cases[] = {
      {{"--type", "136"}, {"0", "28"}},
      {{"--type=14,252"}, {"20", "64"}},
      {{"--from", "2021-03-15T08:42:17.4Z"}, {"20", "28", "64"}},
      {{"--from", "2021-03-15T08:42:17.400000001Z"}, {"28", "64"}},
      {{"--to", "2021-03-15T08:42:17.8Z"}, {"20"}},
      {{"--from", "2021-03-15T09:42:17.5+01:00", "--to", "2021-03-15T08:42:19.000000006Z"},
       {"28", "64"}},
      {{"--from", "2021-03-15T08:42:17Z", "--type", "136"}, {"28"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), "--json");
    args.push_back(dump_);
    const DumpRun run = runDump(args);
    SCOPED_TRACE(run.out);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> offsets;
    // Collects the number after each offset key. The key with its quotes and colon is 9 characters
    // long; stepping over it finds the start of the number and also moves the next search forward.
    for (std::size_t at = 0; (at = run.out.find("\"offset\":", at)) != std::string::npos;) {
      at += 9;
      offsets.push_back(run.out.substr(at, run.out.find(',', at) - at));
    }
    EXPECT_EQ(offsets, c.offsets);
  }
  // The bound lies long before the recordings, so it can't be what drops the frame: only the
  // missing time does. Leaving frames out this way still ends with status 0.
  const DumpRun plain = runDump({"--from", "2000-01-01T00:00:00Z", plain_});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find("New signals"), std::string::npos) << plain.out;
  EXPECT_NE(plain.err.find("orlim-dump: note: " + plain_ +
                           " has no index: its frames have no time and are left out"),
            std::string::npos)
      << plain.err;
}

TEST_F(DumpWithIndex, HexShowsHeaderAndBody) {
  const DumpRun run = runDump({"--hex", "--type", "136", dump_});
  EXPECT_EQ(run.status, 0) << run.err;
  // The dump starts with the header: 0c 00 is the body length 12, low byte first, and 88 is type
  // 136. Bytes that are not printable ASCII show as dots, and a row holds 16 bytes, so the last 4
  // of the 20 get a short row.
  const std::string first =
      "           0   136  Trace (GROUND)                        20  -                         "
      "      -\n"
      "      00000  0c 00 88 03 04 05 06 07  00 01 02 03 04 05 06 07  |................|\n"
      "      00010  08 09 0a 0b                                       |....|\n";
  // This body counts up from 0x41, so the text column shows letters. The doubled backslash is C++
  // escaping for the single character 5c.
  const std::string second =
      "          28   136  Trace (GROUND)                        36  "
      "2021-03-15T08:42:17.800000000Z  radar\n"
      "      00000  1c 00 88 03 04 05 06 07  41 42 43 44 45 46 47 48  |........ABCDEFGH|\n"
      "      00010  49 4a 4b 4c 4d 4e 4f 50  51 52 53 54 55 56 57 58  |IJKLMNOPQRSTUVWX|\n"
      "      00020  59 5a 5b 5c                                       |YZ[\\|\n";
  // Searching for the joined text proves that nothing stands between the two frames, so the
  // control frame at offset 20 is left out. The closing line still counts all 4 frames of the
  // file, not the 2 selected.
  EXPECT_NE(run.out.find(first + second + dump_ + ": 4 frames"), std::string::npos) << run.out;
}

// Totals across every file read: the span of the times, the frames without
// one, and the silences longer than --gap.
TEST_F(DumpWithIndex, TotalsAcrossTheWholeInput) {
  const DumpRun run = runDump({"--totals", "--gap", "500ms", dump_, plain_});
  EXPECT_EQ(run.status, 0) << run.err;
  // The sums run over both files: 4 + 1 frames and 75 + 10 bytes. Frame 0 and the frame of the
  // file without an index have no time. From 17.4 s to 17.8 s is 0.4 s, under the 500 ms limit;
  // from there to 19.000000005 s is 1.200000005 s, the one gap listed. Type 136 has 20 + 36 = 56
  // bytes.
  EXPECT_EQ(run.out,
            "all input: 2 files, 5 frames, 85 bytes\n"
            "  time span: 2021-03-15T08:42:17.400000000Z to 2021-03-15T08:42:19.000000005Z "
            "(1.600000005 s)\n"
            "  without a time: 2 frames\n"
            "  gaps longer than 0.500000000 s: 1\n"
            "    2021-03-15T08:42:17.800000000Z to 2021-03-15T08:42:19.000000005Z (1.200000005 "
            "s), before " +
                dump_ +
                " offset 64\n"
                "  type  name                                  frames         bytes\n"
                "    14  New signals (GROUND)                       1            11\n"
                "    16  New signals (ANTIDRONE)                    1            10\n"
                "   136  Trace (GROUND)                             2            56\n"
                "   252  Read register                              1             8\n");
  // Without an index: counts only; --type narrows them.
  const DumpRun plain = runDump({"--totals", "--type", "16", plain_, dump_});
  // The indexed file has no frame of type 16 but still counts as a file read. The one frame left
  // has no time, so the lines for span and gaps are missing altogether.
  EXPECT_EQ(plain.out,
            "all input: 2 files, 1 frame, 10 bytes\n"
            "  without a time: 1 frame\n"
            "  type  name                                  frames         bytes\n"
            "    16  New signals (ANTIDRONE)                    1            10\n");
}

TEST_F(DumpWithIndex, ReadsStandardInputWithoutIndex) {
  const DumpRun run = runDump({"-"}, dump_);
  EXPECT_EQ(run.status, 0) << run.err;
  // The bytes come from the dump that has an index beside it, but a stream has no name to find the
  // index by, so the columns for time and direction are missing.
  EXPECT_EQ(run.out,
            "-\n      offset  type  name                              length\n"
            "           0   136  Trace (GROUND)                        20\n"
            "          20   252  Read register                          8\n"
            "          28   136  Trace (GROUND)                        36\n"
            "          64    14  New signals (GROUND)                  11\n"
            "-: 4 frames, 75 bytes, whole\n");
  // Files and standard input can be mixed, and the results come in the order of the arguments.
  const DumpRun check = runDump({"--check", plain_, "-"}, dump_);
  EXPECT_EQ(check.out, plain_ + ": 1 frame, 10 bytes, whole\n-: 4 frames, 75 bytes, whole\n");
  // The frame needs 8 + 2 = 10 bytes and one is cut off. Its header is whole, so the tool can tell
  // how many bytes are needed.
  const std::string cutFile =
      dir_.write("cut.eth", test::stringOf(test::frame(14, {1, 2})).substr(0, 9)).string();
  const DumpRun cut = runDump({"-c", "-"}, cutFile);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out,
            "-: cut at offset 0: the frame there needs 10 bytes, the file holds 9 (0 whole "
            "frames, 0 bytes before it)\n");
}

// Summer time ends: 02:59 CEST is followed by 02:00 CET, so the later file
// has the smaller name. The index's times put the files in recording order;
// without the index, name order stands.
TEST(DumpOrder, FolderFilesByIndexTimeThenName) {
  TempDir dir;
  // Recorded one after the other: 00:30 UTC (02:30 CEST), then 01:00 UTC (02:00 CET).
  const std::int64_t early = 1'635'640'200'000'000'000;  // 2021-10-31T00:30:00Z
  // 1800 s in nanoseconds, which makes it 01:00 UTC.
  const std::int64_t late = early + 1800'000'000'000;
  // Each file holds one frame, and its type, 1 to 4, serves as the file's label in the orders
  // below.
  const test::Recording first = test::recordingOf({{test::frame(1, {1}), early}});
  const test::Recording second = test::recordingOf({{test::frame(2, {2}), late}});
  const test::Recording same = test::recordingOf({{test::frame(3, {3}), late}});
  dir.write("dumps/rec-20211031-0230.eth", first.dump);
  dir.write("dumps/rec-20211031-0200.eth", second.dump);
  dir.write("dumps/rec-20211031-0201.eth", same.dump);  // same time: then by name
  const std::string folder = (dir / "dumps").string();
  // Gives the order in which the folder's files were read, as a string of their frame types.
  auto types = [&] {
    const DumpRun run = runDump({"--json", folder});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string order;
    // Takes one character after each type key, which is enough because the types here have one
    // digit. The key is 7 characters long with quotes and colon, and the closing quote keeps
    // typeName from matching.
    for (std::size_t at = 0; (at = run.out.find("\"type\":", at)) != std::string::npos; at += 7) {
      order += run.out[at + 7];
    }
    return order;
  };
  // By name 0200 comes first, then 0201 and 0230, which are the files of types 2, 3 and 1.
  EXPECT_EQ(types(), "231") << "name order without an index";
  // The indexes are added only now, so the same dump files are seen first without and then with
  // their times.
  dir.write("dumps/rec-20211031-0230.idx", first.index);
  dir.write("dumps/rec-20211031-0200.idx", second.index);
  dir.write("dumps/rec-20211031-0201.idx", same.index);
  // Type 1 is half an hour older and moves to the front. Types 2 and 3 have equal times, so 0200
  // stays before 0201.
  EXPECT_EQ(types(), "123") << "index time order";
  // A file without an index goes first, as the only order its name gives.
  dir.write("dumps/rec-20211031-0259.eth", test::stringOf(test::frame(4, {4})));
  // Its name is the last of the four, so only the missing index can have put it first.
  EXPECT_EQ(types(), "4123");
}

// A foreign or damaged index never stops the tool: it warns and shows the
// frames without what the index cannot tell.
TEST(DumpIndexDamage, IgnoredWithAWarning) {
  TempDir dir;
  // The frames take 11, 9 and 8 bytes, so they start at offsets 0, 11 and 20 and the file ends at
  // 28.
  const test::Recording rec = test::recordingOf({
      {test::frame(136, {1, 2, 3}), kT0, Direction::FromRadar},
      {test::frame(14, {4}), kT0 + kMs, Direction::FromRadar},
      {test::frame(16, {}), kT0 + 2 * kMs, Direction::FromRadar},
  });
  const std::string dump = dir.write("rec-20210315-0942.eth", rec.dump).string();
  const std::string index = dump.substr(0, dump.size() - 4) + ".idx";

  std::string otherVersion = rec.index;
  // Byte 8 of the index holds its version. The rest stays as it was, so the version alone makes
  // the tool refuse the file.
  otherVersion[8] = 2;
  // Starts from the true records and spoils all but the first, so that one frame must keep its
  // time while the others lose theirs.
  std::vector<IndexRecord> wrong = rec.records;
  wrong[1].length += 1;                                     // does not match its frame
  wrong[2].offset += 1;                                     // names no frame
  wrong.push_back({500, kT0, 8, 1, Direction::FromRadar});  // past the file's end
  // An index with a wrong start is dropped whole, but one bad record costs only its own frame the
  // time. The index is a 16-byte header and records of 24 bytes: cutting 5 bytes spoils just the
  // third, and 16 + 24 + 21 is the direction byte of the second, where 7 is no direction.
  const struct {
    std::string name;
    std::string index;
    std::string warning;
    std::string times;  // per frame: t where it has a time, - where not
  } cases[] = {
      {"other version", otherVersion, ".idx: not an index of version 1, ignored", "---"},
      {"foreign", "not an index at all", ".idx: not an index of version 1, ignored", "---"},
      {"empty", "", ".idx: not an index of version 1, ignored", "---"},
      {"mismatched records", test::indexOf(wrong),
       ".idx: 3 records do not match a frame of the dump file, ignored", "t--"},
      {"cut record", rec.index.substr(0, rec.index.size() - 5),
       ".idx: ends inside a record, which is ignored", "tt-"},
      {"bad direction", rec.index.substr(0, 16 + 24 + 21) + '\x07' + rec.index.substr(16 + 24 + 22),
       ".idx: 1 record does not match a frame of the dump file, ignored", "t-t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the index of the one dump, which itself stays unchanged.
    dir.write("rec-20210315-0942.idx", c.index);
    const DumpRun run = runDump({"--json", dump});
    EXPECT_EQ(run.status, 0);
    // The path in index already ends in .idx, so the first 4 characters of the expected warning
    // are skipped.
    EXPECT_NE(run.err.find("orlim-dump: warning: " + index + c.warning.substr(4)),
              std::string::npos)
        << run.err;
    std::string times;
    for (std::size_t at = 0; (at = run.out.find("\"time\":", at)) != std::string::npos; at += 7) {
      // The character after the key tells the two apart: n begins null, and a quote begins a time.
      times += run.out[at + 7] == 'n' ? '-' : 't';
    }
    EXPECT_EQ(times, c.times) << run.out;
  }
}

TEST(DumpOptions, HelpExplainsTheNewOptions) {
  const DumpRun help = runDump({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text :
       {"--json", "--body", "--hex", "--totals", "--gap DURATION", "--type CODE[,CODE...]",
        "--from TIME", "--to TIME", "frames without a time", "are left out", "RFC 3339"}) {
    // A text counts only when it is found unbroken, so a line break inside one of the phrases in
    // the help would fail here.
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST(DumpOptions, ErrorsEndWithStatus2) {
  TempDir dir;
  // The dump is whole, so status 2 can only come from the options.
  const std::string dump =
      dir.write("rec-20210315-0942.eth", test::stringOf(test::frame(1, {}))).string();
  // Each message is compared as a beginning, so some are shortened. Less obvious cases: 2021 has
  // no 29 February, ten decimals are finer than a nanosecond, a time without a zone is incomplete,
  // and equal bounds would leave an empty window because --to is exclusive.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--type", "300"}, "--type: \"300\" is not a type code from 0 to 255"},
      {{"--type", "1,,2"}, "--type: \"\" is not a type code from 0 to 255"},
      {{"--type", "x"}, "--type: \"x\" is not a type code from 0 to 255"},
      {{"--from", "2021-03-15 08:42"}, "--from: \"2021-03-15 08:42\" is not an RFC 3339 time"},
      {{"--to", "2021-03-15T08:42:17"}, "--to: \"2021-03-15T08:42:17\" is not an RFC 3339 time"},
      {{"--from", "2021-02-29T00:00:00Z"}, "--from: \"2021-02-29T00:00:00Z\" is not an RFC"},
      {{"--from", "2021-03-15T08:42:17.1234567891Z"},
       "--from: \"2021-03-15T08:42:17.1234567891Z\" is not an RFC 3339 time"},
      {{"--from", "2021-03-15T08:42:18Z", "--to", "2021-03-15T08:42:18Z"},
       "--from must be earlier than --to"},
      {{"--totals", "--gap", "0s"}, "--gap: \"0s\" is not a duration of 1ms or more"},
      {{"--totals", "--gap", "soon"}, "--gap: \"soon\" is not a duration"},
      {{"--gap", "1s"}, "--gap goes with --totals"},
      {{"--hex", "--json"}, "--hex goes with --list only"},
      {{"--body"}, "--body goes with --json"},
      {{"--check", "--type", "1"}, "--type, --from and --to go with --list, --json and --totals"},
      {{"--summary", "--from", "2021-03-15T08:42:18Z"}, "--type, --from and --to go with"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const auto& [options, message] : cases) {
    std::vector<std::string> args = options;
    args.push_back(dump);
    const DumpRun run = runDump(args);
    EXPECT_EQ(run.status, 2) << message;
    // Options are checked before anything is listed, so a refused command leaves standard output
    // empty.
    EXPECT_EQ(run.out, "") << message;
    EXPECT_NE(run.err.find("orlim-dump: " + message), std::string::npos) << run.err;
  }
  // This case can't be in the table: the loop puts the dump's path last, and --type would take it
  // as its value.
  EXPECT_NE(runDump({dump, "--type"}).err.find("orlim-dump: --type needs a value"),
            std::string::npos);
  EXPECT_NE(runDump({"-", "-"}).err.find("standard input (-) given more than once"),
            std::string::npos);
}

}  // namespace
}  // namespace orlim
