/*
 * Maps a frame's type byte to a fixed name through a switch, and builds a frame's log line from
 * that name.
 */
#include "frame/messagetype.h"

#include <fmt/format.h>

namespace orlim {

// The views point at string literals, so they never dangle.
std::string_view typeToString(std::uint8_t type) {
  switch (type) {
    case 14:
      return "New signals (GROUND)";
    case 16:
      return "New signals (ANTIDRONE)";
    case 134:
      return "Single measurement (GROUND)";
    case 136:
      return "Trace (GROUND)";
    case 138:
      return "Post-trace (GROUND)";
    case 154:
      return "Single measurement (ANTIDRONE)";
    case 156:
      return "Trace (ANTIDRONE)";
    case 158:
      return "Post-trace (ANTIDRONE)";
    case 251:
      return "Read register response";
    case 252:
      return "Read register";
    case 253:
      return "Write register";
    default:
      return "Unknown message";
  }
}

// The size includes the 8-byte header: type 136 with a 10-byte body gives "Trace (GROUND)/136,
// bytes 18".
std::string messageLine(const TcpMessage& message) {
  return fmt::format("{}/{}, bytes {}", typeToString(message.type()), message.type(),
                     message.size());
}

}  // namespace orlim
