/*
 * Turns text into JSON strings, escaping byte by byte at the end of the caller's buffer.
 */
#include "base/json.h"

#include <cstdio>

namespace orlim::json {

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Plain char may be signed; without the cast a UTF-8 byte would be negative and take the
    // control character branch.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

}  // namespace orlim::json
