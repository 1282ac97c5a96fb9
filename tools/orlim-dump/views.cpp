/*
 * Formats single frames as text for orlim-dump: a table line, a hex view or a JSON object. The
 * functions keep no state and print nothing; they return finished lines for the caller to write.
 * listTitle and listLine share their column widths and the indexed flag, so both must change
 * together and get the same flag within a file.
 */
#include "views.h"

#include <fmt/format.h>

#include "frame/messagetype.h"
#include "frame/tcpmessage.h"
#include "rfc3339.h"

namespace orlim::dump {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0xa5 becomes "a5".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string listTitle(bool indexed) {
  std::string line =
      fmt::format("  {:>10}  {:>4}  {:<32}  {:>6}", "offset", "type", "name", "length");
  if (indexed) line += fmt::format("  {:<30}  {}", "time", "direction");
  return line + "\n";
}

std::string listLine(const FrameView& frame, bool indexed) {
  std::string line = fmt::format("  {:>10}  {:>4}  {:<32}  {:>6}", frame.offset, frame.type,
                                 typeToString(frame.type), frame.bytes.size());
  // The flag, not the record, decides whether the columns exist, so a frame unknown to the index
  // gets dashes and the table stays aligned.
  if (indexed) {
    line += frame.record ? fmt::format("  {:<30}  {}", tools::formatTime(frame.record->timeNanos),
                                       directionName(frame.record->direction))
                         : fmt::format("  {:<30}  {}", "-", "-");
  }
  return line + "\n";
}

std::string hexView(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Offsets count from the start of the frame, header included. A frame of 20 bytes gives rows
  // 00000 and 00010, the second with 4 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::span<const std::uint8_t> row =
        bytes.subspan(at, std::min<std::size_t>(16, bytes.size() - at));
    std::string codes, text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) codes += ' ';
      // Missing bytes of a short last row are filled with three blanks each, the width of a code,
      // so the text column lines up.
      codes += i < row.size() ? fmt::format(" {:02x}", row[i]) : "   ";
      if (i < row.size()) text += row[i] >= 0x20 && row[i] < 0x7F ? static_cast<char>(row[i]) : '.';
    }
    out += fmt::format("      {:05x} {}  |{}|\n", at, codes, text);
  }
  return out;
}

std::string jsonLine(const FrameView& frame, bool body) {
  std::string line =
      fmt::format("{{\"file\":{},\"offset\":{},", jsonString(frame.file), frame.offset);
  if (frame.record) {
    line += fmt::format("\"time\":\"{}\",\"direction\":\"{}\",",
                        tools::formatTime(frame.record->timeNanos),
                        directionName(frame.record->direction));
  } else {
    line += "\"time\":null,\"direction\":null,";
  }
  line += fmt::format("\"type\":{},\"typeName\":{},\"length\":{}", frame.type,
                      jsonString(typeToString(frame.type)), frame.bytes.size());
  // The frame must be at least kHeaderSize long, as subspan may not start past the end. The length
  // above includes the header, but the body does not.
  if (body) line += fmt::format(",\"body\":\"{}\"", hex(frame.bytes.subspan(kHeaderSize)));
  return line + "}\n";
}

}  // namespace orlim::dump
