#pragma once
// Times as the tools show and take them: RFC 3339, in UTC, with nanoseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orlim::tools {

// "2021-03-15T08:42:17.123456789Z" for nanoseconds since the Unix epoch.
std::string formatTime(std::int64_t nanos);

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to 9 digits, and "Z"
// or an offset "+HH:MM" / "-HH:MM" ("t", "z" and a blank for "T" allowed).
// Nothing for any other text or a field out of range.
std::optional<std::int64_t> parseTime(std::string_view text);

// "1.250000000 s" for a span of nanoseconds.
std::string formatSpan(std::int64_t nanos);

}  // namespace orlim::tools
