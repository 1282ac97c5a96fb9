#pragma once
// Recordings for tests of the tools: a dump file's content and the index
// beside it, made from frames with their times and directions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/dumpindex.h"
#include "frame/tcpmessage.h"

namespace orlim::test {

struct RecordedFrame {
  TcpMessage frame;
  std::int64_t timeNanos = 0;
  Direction direction = Direction::FromRadar;
};

struct Recording {
  std::string dump;   // the frames back to back
  std::string index;  // header and records
  std::vector<IndexRecord> records;
};

// The dump and its index; the first `unindexed` frames get no record, as
// frames written before the index was turned on.
Recording recordingOf(const std::vector<RecordedFrame>& frames, std::size_t unindexed = 0);

// An index file's bytes: the header, then these records.
std::string indexOf(const std::vector<IndexRecord>& records);

}  // namespace orlim::test
