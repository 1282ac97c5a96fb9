#pragma once
// The names of the message types, as the log shows them.

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/tcpmessage.h"

namespace orlim {

// The name of a message type ("Trace (GROUND)", or "Unknown message").
std::string_view typeToString(std::uint8_t type);

// "<type name>/<code>, bytes <length>": the debug line of every frame a link delivers.
std::string messageLine(const TcpMessage& message);

}  // namespace orlim
