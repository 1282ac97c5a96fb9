/*
 * Builds a dump and its index in memory, so that tests of the tools need no recorder. The records
 * are kept beside the bytes, and the index is encoded from them at the end.
 */
#include "recording.h"

namespace orlim::test {

std::string indexOf(const std::vector<IndexRecord>& records) {
  const IndexHeaderBytes header = encodeIndexHeader();
  std::string out(header.begin(), header.end());
  for (const IndexRecord& record : records) {
    const IndexRecordBytes bytes = encodeIndexRecord(record);
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

Recording recordingOf(const std::vector<RecordedFrame>& frames, std::size_t unindexed) {
  Recording recording;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const TcpMessage& f = frames[n].frame;
    // The record is made before the append, while the dump's size is still this frame's offset.
    if (n >= unindexed) {
      recording.records.push_back({recording.dump.size(), frames[n].timeNanos,
                                   static_cast<std::uint32_t>(f.size()), f.type(),
                                   frames[n].direction});
    }
    recording.dump.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  recording.index = indexOf(recording.records);
  return recording;
}

}  // namespace orlim::test
