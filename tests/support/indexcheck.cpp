/*
 * Reads a dump and its index into plain structures and reports where they disagree. Damage is
 * noted in flags and counts, which pairProblems turns into text for the index and adds to its own
 * comparison of offsets, lengths and types. It does not look at whether the dump ended whole, so a
 * test that cares checks that flag itself.
 */
#include "indexcheck.h"

#include <map>

#include "e2e.h"
#include "frame/dumpreader.h"

namespace orlim::test {

IndexContent readIndex(const std::filesystem::path& path) {
  IndexContent content;
  std::error_code ec;
  content.exists = std::filesystem::exists(path, ec);
  const std::string bytes = readFile(path);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  content.header = isIndexHeader(std::span(data, bytes.size()));
  if (!content.header) {
    content.rest = bytes.size();
    return content;
  }
  std::size_t at = kIndexHeaderSize;
  // The subtraction is unsigned and relies on an accepted header being there in full. Records have
  // a fixed size, so one that does not decode does not shift those after it.
  for (; bytes.size() - at >= kIndexRecordSize; at += kIndexRecordSize) {
    const auto record = decodeIndexRecord(
        std::span<const std::uint8_t, kIndexRecordSize>(data + at, kIndexRecordSize));
    if (record) {
      content.records.push_back(*record);
    } else {
      content.allDecode = false;
    }
  }
  content.rest = bytes.size() - at;
  return content;
}

DumpContent readDump(const std::filesystem::path& path) {
  DumpContent content;
  DumpReader reader;
  std::string error;
  if (!reader.open(path.string(), error)) return content;
  DumpReader::Step step;
  while ((step = reader.next()) == DumpReader::Step::Frame) {
    content.frames.push_back({reader.offset(), reader.frame()});
    content.wholeLength = reader.offset() + reader.frame().size();
  }
  // Any other last step leaves whole false, while wholeLength still marks the end of the last
  // frame read.
  content.whole = step == DumpReader::Step::End;
  return content;
}

std::string pairProblems(const DumpContent& dump, const IndexContent& index, bool everyFrame) {
  std::string problems;
  auto problem = [&](const std::string& text) { problems += text + "\n"; };
  if (!index.header) problem("no index header");
  if (!index.allDecode) problem("a record does not decode");
  if (index.rest != 0) problem(std::to_string(index.rest) + " bytes after the last whole record");
  std::map<std::uint64_t, const TcpMessage*> frameAt;
  for (const auto& f : dump.frames) frameAt[f.offset] = &f.frame;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < index.records.size(); ++i) {
    const IndexRecord& r = index.records[i];
    const std::string which = "record " + std::to_string(i) + " at " + std::to_string(r.offset);
    // After a record at 0 with length 20 the next may start at 20 or later; one at 12 overlaps and
    // one at 0 repeats, and both are reported.
    if (r.offset < end) problem(which + ": out of order");
    end = r.offset + r.length;
    const auto found = frameAt.find(r.offset);
    if (found == frameAt.end()) {
      problem(which + ": no whole frame starts there");
      continue;
    }
    if (found->second->size() != r.length) problem(which + ": length differs from the frame's");
    if (found->second->type() != r.type) problem(which + ": type differs from the frame's");
  }
  // With no other problem found, equal counts mean one record for each frame, as the records then
  // sit at distinct frame starts.
  if (everyFrame && index.records.size() != dump.frames.size()) {
    problem(std::to_string(dump.frames.size()) + " frames but " +
            std::to_string(index.records.size()) + " records");
  }
  return problems;
}

}  // namespace orlim::test
