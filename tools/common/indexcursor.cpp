/*
 * Reads the index beside a dump file and pairs its records with the frames that the caller walks.
 * load() decodes the whole index at once, match() moves one position forward through the records
 * and counts those it passes over, and finish() adds what is left and reports the total.
 * firstTimeOf() stands apart: it keeps no cursor and gives no warnings.
 */
#include "indexcursor.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/net.h"

namespace orlim::tools {
namespace {

void warn(std::string_view tool, const std::string& text) {
  // Brings out pending standard output first, so that the warning does not overtake it where both
  // streams share a terminal.
  std::fflush(stdout);
  const std::string line = fmt::format("{}: warning: {}\n", tool, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

IndexCursor IndexCursor::load(const std::string& dumpPath, std::string_view tool) {
  IndexCursor cursor;
  cursor.path_ = indexPathFor(dumpPath);
  cursor.tool_ = tool;
  std::ifstream in(cursor.path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      warn(tool, fmt::format("{}: {}, the index ignored", cursor.path_, net::errorText(errno)));
    }
    return cursor;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  if (!isIndexHeader(bytes)) {
    warn(tool, fmt::format("{}: not an index of version {}, ignored", cursor.path_, kIndexVersion));
    return cursor;
  }
  cursor.present_ = true;
  std::size_t at = kIndexHeaderSize;
  // Undecodable records are kept as empty entries, to be counted later. `at` ends at the first
  // byte not read, which is short of the size when the file stops inside a record.
  for (; at + kIndexRecordSize <= bytes.size(); at += kIndexRecordSize) {
    cursor.records_.push_back(decodeIndexRecord(
        std::span<const std::uint8_t, kIndexRecordSize>(&bytes[at], kIndexRecordSize)));
  }
  cursor.cutRecord_ = at != bytes.size();
  return cursor;
}

std::optional<std::int64_t> IndexCursor::firstTimeOf(const std::string& dumpPath) {
  std::ifstream in(indexPathFor(dumpPath), std::ios::binary);
  IndexHeaderBytes header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size()) || !isIndexHeader(header)) {
    return std::nullopt;
  }
  IndexRecordBytes bytes{};
  while (in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
    if (const std::optional<IndexRecord> record = decodeIndexRecord(bytes)) {
      return record->timeNanos;
    }
  }
  return std::nullopt;
}

// The position never goes back, so offsets must rise from call to call. With records at 0, 100 and
// 200, asking for 0 and then 200 counts the one at 100 as ignored.
std::optional<IndexRecord> IndexCursor::match(std::uint64_t offset, std::size_t length,
                                              std::uint8_t type) {
  // Records before this frame named no frame start that the walk met.
  while (next_ < records_.size() && (!records_[next_] || records_[next_]->offset < offset)) {
    ++ignored_;
    ++next_;
  }
  if (next_ == records_.size() || records_[next_]->offset != offset) return std::nullopt;
  const IndexRecord record = *records_[next_++];
  // The record is already consumed here, so a misfit is counted once.
  if (record.length != length || record.type != type) {
    ++ignored_;
    return std::nullopt;
  }
  return record;
}

void IndexCursor::finish() {
  // Moving to the end and clearing the counts keeps a second call silent.
  ignored_ += records_.size() - next_;
  next_ = records_.size();
  if (ignored_ > 0) {
    warn(tool_, fmt::format("{}: {} {} not match a frame of the dump file, ignored", path_,
                            ignored_, ignored_ == 1 ? "record does" : "records do"));
  }
  if (cutRecord_) warn(tool_, fmt::format("{}: ends inside a record, which is ignored", path_));
  ignored_ = 0;
  cutRecord_ = false;
}

}  // namespace orlim::tools
