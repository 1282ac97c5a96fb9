#pragma once
// How orlim-dump shows one frame: a line of its list, its bytes in hex, or a
// JSON object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "frame/dumpindex.h"

namespace orlim::dump {

struct FrameView {
  std::string file;
  std::uint64_t offset = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> bytes;  // the whole frame
  std::optional<IndexRecord> record;    // its index record, when it has one
};

// The list's column titles, and one frame's line; with `indexed`, the time and
// direction columns follow ("-" for a frame without a record).
std::string listTitle(bool indexed);
std::string listLine(const FrameView& frame, bool indexed);

// 16 bytes a line: the offset in the frame (hex), the bytes, and the bytes as
// text (a dot for any that is not printable ASCII).
std::string hexView(std::span<const std::uint8_t> bytes);

// One line: {"file":...,"offset":...,"time":...,"direction":...,"type":...,
// "typeName":...,"length":...} and "body" in hex with `body`.
std::string jsonLine(const FrameView& frame, bool body);

}  // namespace orlim::dump
