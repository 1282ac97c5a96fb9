#pragma once
// Reading a dump file and its index back, to hold them against each other.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/dumpindex.h"
#include "frame/tcpmessage.h"

namespace orlim::test {

struct IndexContent {
  bool exists = false;
  bool header = false;               // a whole header of this version
  std::vector<IndexRecord> records;  // every whole record after it, in order
  bool allDecode = true;             // false when a record did not decode (left out)
  std::size_t rest = 0;              // bytes after the last whole record
};
IndexContent readIndex(const std::filesystem::path& path);

struct DumpContent {
  struct Frame {
    std::uint64_t offset = 0;
    TcpMessage frame;
  };
  std::vector<Frame> frames;
  bool whole = false;  // the file ends right after a whole frame (or is empty)
  std::uint64_t wholeLength = 0;
};
DumpContent readDump(const std::filesystem::path& path);

// What is wrong between a dump file and its index, one line each; empty when
// every record points at a whole frame of the dump with its length and type,
// in order, and the index ends after a whole record. With `everyFrame`, every
// frame must have its record too.
std::string pairProblems(const DumpContent& dump, const IndexContent& index, bool everyFrame);

}  // namespace orlim::test
