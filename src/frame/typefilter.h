#pragma once
// The broadcast ports' type filter.

#include <cstdint>
#include <string>
#include <vector>

namespace orlim {

// True when the type, written as decimal text ("0" to "255"), matches one of the
// wildcard patterns: "*" any run of characters, "?" exactly one, anything else
// itself; the pattern covers the whole text; characters are code points. An
// empty pattern never matches, and neither does an empty list.
bool typeMatch(std::uint8_t value, const std::vector<std::string>& filter);

}  // namespace orlim
