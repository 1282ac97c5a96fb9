#pragma once
// The value rules of the configuration file: what a plain YAML 1.1 value
// means (null, truth word, integer, float) and the duration notation.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orlim::yaml {

// The kinds a plain value resolves to; a quoted value is always a text.
enum class Kind { Null, Bool, Int, Float, Text };

// ~, null, Null, NULL, or nothing at all.
bool isNullWord(std::string_view plain);

// The YAML 1.1 truth words: y, yes, true, on / n, no, false, off, each in lower
// case, with a capital first letter or in capitals.
std::optional<bool> truthWord(std::string_view plain);

// A plain number: an integer (decimal, 0x, 0o or leading 0, 0b; optional sign;
// underscores ignored) or a float (fraction and/or exponent, .inf, .nan).
struct Number {
  bool isInteger = false;
  bool isNaN = false;
  // Within the signed 64-bit range once cut toward zero.
  bool inRange = false;
  // Cut toward zero, and saturated at the 64-bit limits when out of range.
  std::int64_t whole = 0;
};
std::optional<Number> parseNumber(std::string_view plain);

// The merge key "<<" (plain, not quoted): its value's mappings lend their
// keys to the mapping that holds it.
bool isMergeKey(std::string_view plain);

// What a plain value resolves to.
Kind resolve(std::string_view plain);

// Durations are held in milliseconds, and their users multiply them by
// 1,000,000 to get nanoseconds: values saturate at the bounds where that
// product still fits in 64 bits.
constexpr std::int64_t kMaxDurationMillis = INT64_MAX / 1'000'000;  // 9,223,372,036,854
std::int64_t saturateDuration(std::int64_t millis);

// Duration notation: an optional sign, then one or more decimal numbers, each
// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), or "0".
// Gives the length in whole milliseconds, cut toward zero and saturated.
std::optional<std::int64_t> parseDurationMillis(std::string_view text);

// Sizes stay within the signed 64-bit range, so that their users may count
// with them in either kind of integer.
constexpr std::uint64_t kMaxSizeBytes = INT64_MAX;

// Size notation: a decimal number, with an optional fraction, and a unit: B,
// KiB, MiB, GiB, TiB (powers of 1024) or KB, MB, GB, TB (powers of 1000), as in
// 512KiB, 4MiB, 1.5GiB or 500GB. Gives the number of bytes; nothing for a text
// without a unit, a sign, a value that is not a whole number of bytes (1.5B),
// or one above kMaxSizeBytes.
std::optional<std::uint64_t> parseSizeBytes(std::string_view text);

}  // namespace orlim::yaml
