#pragma once
// The index file beside a dump file: when each frame was received and which
// way it went, which the dump file itself does not hold.
//
// "rec-YYYYMMDD-HHMM.idx" sits beside "rec-YYYYMMDD-HHMM.eth". Every number is
// little-endian.
//
//   header, 16 bytes:  0  8  magic "ORLIMIDX"
//                      8  4  version (1)
//                     12  4  size of one record (24)
//   record, 24 bytes:  0  8  offset of the frame's first byte in the dump file
//                      8  8  time of receipt, nanoseconds since the Unix epoch
//                            (real-time clock), signed
//                     16  4  length of the frame, its 8-byte header included
//                     20  1  message type code (byte 2 of the frame's header)
//                     21  1  direction: 0 from the radar, 1 from the control client
//                     22  2  zero
//
// Records follow the frames' order in the dump file, one per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orlim {

inline constexpr std::string_view kIndexMagic = "ORLIMIDX";
inline constexpr std::uint32_t kIndexVersion = 1;
inline constexpr std::size_t kIndexHeaderSize = 16;
inline constexpr std::size_t kIndexRecordSize = 24;

enum class Direction : std::uint8_t {
  FromRadar = 0,
  FromControl = 1,
};

struct IndexRecord {
  std::uint64_t offset = 0;
  std::int64_t timeNanos = 0;
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  Direction direction = Direction::FromRadar;

  bool operator==(const IndexRecord&) const = default;
};

using IndexHeaderBytes = std::array<std::uint8_t, kIndexHeaderSize>;
using IndexRecordBytes = std::array<std::uint8_t, kIndexRecordSize>;

IndexHeaderBytes encodeIndexHeader();
// True for a header of this version with this record size. A reader meets an
// index of a later version as no index at all.
bool isIndexHeader(std::span<const std::uint8_t> bytes);

IndexRecordBytes encodeIndexRecord(const IndexRecord& record);
// Nothing for a record with an unknown direction or non-zero spare bytes.
std::optional<IndexRecord> decodeIndexRecord(std::span<const std::uint8_t, kIndexRecordSize> bytes);

// "dumps/rec-20210315-0942.idx" for "dumps/rec-20210315-0942.eth"; the path
// with ".idx" added for a name without the ".eth" ending.
std::string indexPathFor(std::string_view dumpPath);

// The direction's word in the tools' output: "radar" or "control".
std::string_view directionName(Direction direction);

}  // namespace orlim
