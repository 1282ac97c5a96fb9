#pragma once
// The index beside a dump file, matched to the file's frames as a tool walks
// them.
//
// Records follow the frames' order, one per frame, but a frame may lack one:
// frames written before the index was turned on, or after the last record a
// crash let through. A record whose offset, length or type does not fit the
// frame it names is ignored, and so is an index of another version; both are
// reported once per file on standard error, and the frames then have no time
// and no direction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dumpindex.h"

namespace orlim::tools {

class IndexCursor {
 public:
  IndexCursor() = default;

  // Reads the index beside `dumpPath`. No index file is no index, silently;
  // an unreadable or foreign one is no index, with a warning that starts with
  // `tool`.
  static IndexCursor load(const std::string& dumpPath, std::string_view tool);

  // The time of the first record that can be decoded in the index beside
  // `dumpPath`, reading no further; none without an index of this version.
  static std::optional<std::int64_t> firstTimeOf(const std::string& dumpPath);

  bool present() const { return present_; }
  const std::string& path() const { return path_; }

  // The record of the whole frame at `offset`; none when the frame has none.
  // Frames are asked for in file order.
  std::optional<IndexRecord> match(std::uint64_t offset, std::size_t length, std::uint8_t type);
  // After the walk: warns about the records that matched no frame.
  void finish();

 private:
  bool present_ = false;
  std::string path_;
  std::string tool_;
  std::vector<std::optional<IndexRecord>> records_;  // none: could not be decoded
  std::size_t next_ = 0;
  std::size_t ignored_ = 0;
  bool cutRecord_ = false;
};

}  // namespace orlim::tools
