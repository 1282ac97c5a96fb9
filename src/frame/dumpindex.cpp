/*
 * Converts index headers and records to and from their fixed byte layout, and names the index file
 * that goes with a dump. Encoding and decoding share the same offsets, so a change to one side
 * needs the same change to the other.
 */
#include "frame/dumpindex.h"

#include <algorithm>

namespace orlim {
namespace {

// Shifting makes the byte order independent of the machine. A negative time goes through its two's
// complement bits, which getLittle() turns back.
template <typename T>
void putLittle(std::uint8_t* out, T value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

template <typename T>
T getLittle(const std::uint8_t* in) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{in[i]} << (8 * i);
  return static_cast<T>(bits);
}

}  // namespace

IndexHeaderBytes encodeIndexHeader() {
  IndexHeaderBytes out{};
  std::copy(kIndexMagic.begin(), kIndexMagic.end(), out.begin());
  putLittle<std::uint32_t>(out.data() + 8, kIndexVersion);
  putLittle<std::uint32_t>(out.data() + 12, kIndexRecordSize);
  return out;
}

// The size is tested first, so the reads up to byte 15 stay inside the span; further bytes are
// allowed.
bool isIndexHeader(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kIndexHeaderSize &&
         std::equal(kIndexMagic.begin(), kIndexMagic.end(), bytes.begin()) &&
         getLittle<std::uint32_t>(bytes.data() + 8) == kIndexVersion &&
         getLittle<std::uint32_t>(bytes.data() + 12) == kIndexRecordSize;
}

IndexRecordBytes encodeIndexRecord(const IndexRecord& record) {
  // Zeroed at the start, which sets the spare bytes 22 and 23 that decodeIndexRecord() insists on.
  IndexRecordBytes out{};
  putLittle<std::uint64_t>(out.data(), record.offset);
  putLittle<std::int64_t>(out.data() + 8, record.timeNanos);
  putLittle<std::uint32_t>(out.data() + 16, record.length);
  out[20] = record.type;
  out[21] = static_cast<std::uint8_t>(record.direction);
  return out;
}

std::optional<IndexRecord> decodeIndexRecord(
    std::span<const std::uint8_t, kIndexRecordSize> bytes) {
  // Checked before the cast below, so a decoded Direction is one of its named values.
  if (bytes[21] > static_cast<std::uint8_t>(Direction::FromControl)) return std::nullopt;
  if (bytes[22] != 0 || bytes[23] != 0) return std::nullopt;
  IndexRecord record;
  record.offset = getLittle<std::uint64_t>(bytes.data());
  record.timeNanos = getLittle<std::int64_t>(bytes.data() + 8);
  record.length = getLittle<std::uint32_t>(bytes.data() + 16);
  record.type = bytes[20];
  record.direction = static_cast<Direction>(bytes[21]);
  return record;
}

std::string indexPathFor(std::string_view dumpPath) {
  constexpr std::string_view kDumpEnding = ".eth";
  // Only the ending is replaced: "a.eth" gives "a.idx", but "a.bin" gives "a.bin.idx".
  if (dumpPath.ends_with(kDumpEnding)) dumpPath.remove_suffix(kDumpEnding.size());
  return std::string(dumpPath) + ".idx";
}

std::string_view directionName(Direction direction) {
  return direction == Direction::FromControl ? "control" : "radar";
}

}  // namespace orlim
