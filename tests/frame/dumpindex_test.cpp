// The index file's layout: what other programs read must stay as documented.

#include "frame/dumpindex.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orlim {
namespace {

// Checks the byte layout of the dump index, the refusal of changed bytes, and the naming of index
// files. Fixed values are encoded and compared byte by byte, then decoded again. The literal bytes
// matter because a round trip alone would still pass if the encoder and decoder changed their
// layout together.
TEST(DumpIndex, HeaderAndRecordBytesAreTheDocumentedLayout) {
  const IndexHeaderBytes header = encodeIndexHeader();
  const std::vector<std::uint8_t> expectedHeader = {'O', 'R', 'L', 'I', 'M', 'I', 'D', 'X',
                                                    1,   0,   0,   0,   24,  0,   0,   0};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expectedHeader);
  EXPECT_TRUE(isIndexHeader(header));

  // Each byte of offset and time is different, so a swapped or misplaced byte shows. The length
  // 0x00010007 is 65543, a full 65535-byte body plus the 8-byte header; it needs a third byte and
  // is stored as 7, 0, 1, 0.
  const IndexRecord record{.offset = 0x0102030405060708,
                           .timeNanos = 0x1112131415161718,
                           .length = 0x00010007,
                           .type = 136,
                           .direction = Direction::FromControl};
  const IndexRecordBytes bytes = encodeIndexRecord(record);
  const std::vector<std::uint8_t> expected = {
      8,    7,    6,    5,    4,    3,    2,    1,     // offset
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // time
      7,    0,    1,    0,                             // length
      136,  1,    0,    0};                            // type, direction, spare
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(decodeIndexRecord(bytes), record);
}

// A time of -1 must return as -1, not as a huge unsigned number, and the extremes of each field
// must survive without being cut.
TEST(DumpIndex, TimesBeforeTheEpochAndTheLargestValuesComeBack) {
  for (const IndexRecord& record : {
           IndexRecord{.offset = 0, .timeNanos = -1, .length = 8, .type = 0},
           IndexRecord{.offset = UINT64_MAX,
           .timeNanos = INT64_MIN,
           .length = 65543,
           .type = 255,
           .direction = Direction::FromControl},
           IndexRecord{.offset = 1, .timeNanos = INT64_MAX, .length = 20, .type = 14},
       }) {
    EXPECT_EQ(decodeIndexRecord(encodeIndexRecord(record)), record);
  }
}

TEST(DumpIndex, ForeignHeadersAndDamagedRecordsAreRefused) {
  IndexHeaderBytes header = encodeIndexHeader();
  EXPECT_FALSE(isIndexHeader(std::span(header).first(15)));  // short
  // Offsets 0 and 7 are the two ends of the magic. Flipping the lowest bit turns the version at 8
  // from 1 into 0, and the record size at 12 from 24 into 25.
  for (const std::size_t at : {0u, 7u, 8u, 12u}) {
    IndexHeaderBytes changed = header;
    changed[at] ^= 1;  // the magic, the version, the record size
    EXPECT_FALSE(isIndexHeader(changed)) << at;
  }
  IndexRecordBytes record = encodeIndexRecord({.length = 8});
  // Offset 21 follows 8 bytes of offset, 8 of time, 4 of length and 1 of type.
  for (const std::size_t at : {21u, 22u, 23u}) {
    IndexRecordBytes changed = record;
    changed[at] = 2;  // an unknown direction, spare bytes in use
    EXPECT_FALSE(decodeIndexRecord(changed)) << at;
  }
}

TEST(DumpIndex, IndexPathSitsBesideTheDumpFile) {
  EXPECT_EQ(indexPathFor("dumps/rec-20210315-0942.eth"), "dumps/rec-20210315-0942.idx");
  EXPECT_EQ(indexPathFor("rec-20210315-0942.eth"), "rec-20210315-0942.idx");
  // Without an .eth ending nothing is replaced; .idx is added to the whole name.
  EXPECT_EQ(indexPathFor("/tmp/other"), "/tmp/other.idx");
  EXPECT_EQ(directionName(Direction::FromRadar), "radar");
  EXPECT_EQ(directionName(Direction::FromControl), "control");
}

}  // namespace
}  // namespace orlim
