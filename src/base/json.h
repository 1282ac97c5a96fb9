#pragma once
// JSON strings, as the status report and the tools' reports write them.

#include <string>
#include <string_view>

namespace orlim::json {

// Appends `text` as a JSON string: in double quotes, a quote or a backslash
// escaped with a backslash, every control character below 0x20 as \u00XX, and
// every other byte as it is.
void appendString(std::string& out, std::string_view text);

// The same, as a text of its own.
std::string quoted(std::string_view text);

}  // namespace orlim::json
