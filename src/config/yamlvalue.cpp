/*
 * Turns the text of a plain YAML value into a kind, a truth value or a number, and reads durations
 * and sizes. resolve() tries the null words, the truth words and then parseNumber(), which tries
 * parseInteger() before parseFloat(); what none of them takes is a text. Durations and sizes are
 * worked out in 128-bit integers, so no floating-point rounding enters them. A malformed text
 * gives nullopt, a number or duration that is too large is saturated, and a size that is too large
 * is refused.
 */
#include "config/yamlvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace orlim::yaml {
namespace {

// Exact arithmetic with room above the 64-bit range.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The 99 is above every base used here, so digits() refuses the character.
int digitValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

constexpr UInt128 kTwoTo63 = static_cast<UInt128>(1) << 63;

// Digits of one base; the magnitude saturates just above the 64-bit range.
std::optional<UInt128> digits(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  UInt128 value = 0;
  for (char c : text) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The cap, 2^64, is out of the signed range for either sign, so a saturated number can't pass
    // as a valid one. Capping at each digit keeps the next multiplication within 128 bits, and the
    // loop goes on so that a bad character further along is still refused.
    if (value > 2 * kTwoTo63) value = 2 * kTwoTo63;
  }
  return value;
}

// The sign comes off before the prefix is looked at, so "-0x10" is -16. A leading 0 with more
// digits means octal, so "010" is 8, while "0" alone takes the decimal branch.
std::optional<Number> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<UInt128> magnitude;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    magnitude = digits(text.substr(2), 16);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    magnitude = digits(text.substr(2), 8);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    magnitude = digits(text.substr(2), 2);
  } else if (text.size() >= 2 && text[0] == '0') {
    magnitude = digits(text.substr(1), 8);
  } else {
    magnitude = digits(text, 10);
  }
  if (!magnitude) return std::nullopt;
  Number n;
  n.isInteger = true;
  if (negative) {
    // The negative side reaches one further: a magnitude of 2^63 is INT64_MIN. It is negated in
    // 128 bits because 2^63 has no positive signed 64-bit form.
    n.inRange = *magnitude <= kTwoTo63;
    n.whole = n.inRange ? static_cast<std::int64_t>(-static_cast<Int128>(*magnitude)) : INT64_MIN;
  } else {
    n.inRange = *magnitude < kTwoTo63;
    n.whole = n.inRange ? static_cast<std::int64_t>(*magnitude) : INT64_MAX;
  }
  return n;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view t) {
  std::size_t i = 0;
  auto run = [&] {
    std::size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!run()) return false;
  } else {
    if (!run()) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      // Digits before the point are enough, so the result is ignored: "1." is a float, "." is not.
      run();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!run()) return false;
  }
  return i == t.size();
}

Number fromDouble(double d) {
  Number n;
  // NaN leaves early, with inRange false and whole 0, because converting it to an integer is
  // undefined.
  if (std::isnan(d)) {
    n.isNaN = true;
    return n;
  }
  const double cut = std::trunc(d);
  // 2^63 is exact in a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 itself fits, but 2^63 is one too many, hence the uneven comparison. The infinities fail
  // it and saturate.
  n.inRange = cut >= -kLimit && cut < kLimit;
  n.whole = n.inRange ? static_cast<std::int64_t>(cut) : (cut < 0 ? INT64_MIN : INT64_MAX);
  return n;
}

std::optional<Number> parseFloat(std::string_view text) {
  if (isOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
    return fromDouble(HUGE_VAL);
  if (isOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return fromDouble(-HUGE_VAL);
  if (isOneOf(text, {".nan", ".NaN", ".NAN"})) return fromDouble(NAN);
  // strtod also takes forms such as "-inf" and hexadecimal floats, so the shape is checked first.
  if (!looksLikeFloat(text)) return std::nullopt;
  // strtod saturates at infinity and underflows to zero, both right here; the
  // process never changes its locale, so the decimal point is a full stop.
  const std::string copy(text);
  const double d = std::strtod(copy.c_str(), nullptr);
  return fromDouble(d);
}

}  // namespace

bool isNullWord(std::string_view plain) {
  return isOneOf(plain, {"", "~", "null", "Null", "NULL"});
}

std::optional<bool> truthWord(std::string_view plain) {
  if (isOneOf(plain, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return true;
  }
  if (isOneOf(plain,
              {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

std::optional<Number> parseNumber(std::string_view plain) {
  // Only values that begin like a number are numbers ("_1" is a text).
  if (plain.empty() ||
      !(isDigit(plain[0]) || plain[0] == '+' || plain[0] == '-' || plain[0] == '.')) {
    return std::nullopt;
  }
  std::string stripped;
  for (char c : plain) {
    if (c != '_') stripped += c;
  }
  // Integers go first because looksLikeFloat() accepts plain digits too: "1_000" is the integer
  // 1000, while "1e3" falls through to a float.
  if (auto n = parseInteger(stripped)) return n;
  return parseFloat(stripped);
}

bool isMergeKey(std::string_view plain) { return plain == "<<"; }

Kind resolve(std::string_view plain) {
  if (isNullWord(plain)) return Kind::Null;
  if (truthWord(plain)) return Kind::Bool;
  if (auto n = parseNumber(plain)) return n->isInteger ? Kind::Int : Kind::Float;
  return Kind::Text;
}

std::int64_t saturateDuration(std::int64_t millis) {
  if (millis > kMaxDurationMillis) return kMaxDurationMillis;
  if (millis < -kMaxDurationMillis) return -kMaxDurationMillis;
  return millis;
}

// Each turn of the loop takes one number and its unit off the front: "1h30m" adds 3,600 s and
// 1,800 s and gives 5,400,000. The sign is read once and covers the sum; one further in becomes
// part of a unit and is refused.
std::optional<std::int64_t> parseDurationMillis(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero alone may go without a unit. The sign is already off, so "-0" passes too.
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  // Exact arithmetic in nanoseconds; every part saturates far above the range
  // that matters, so a huge text ends at the saturated bound, not an overflow.
  constexpr Int128 kWholeCap = static_cast<Int128>(1) << 70;
  constexpr Int128 kCap = static_cast<Int128>(1) << 100;
  Int128 total = 0;
  while (!text.empty()) {
    if (!(isDigit(text[0]) || text[0] == '.')) return std::nullopt;
    Int128 whole = 0;
    std::size_t i = 0;
    bool any = false;
    for (; i < text.size() && isDigit(text[i]); ++i, any = true) {
      // The cap of 2^70 is about 1.18e21, above the final bound of about 9.2e18 nanoseconds even
      // when the unit is ns.
      whole = std::min<Int128>(whole * 10 + (text[i] - '0'), kWholeCap);
    }
    Int128 fraction = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && isDigit(text[i]); ++i, any = true) {
        // Later digits are read past but dropped. For "1.5s", fraction is 5 and scale 10, which
        // adds 5 * 1,000,000,000 / 10 nanoseconds.
        if (scale < static_cast<Int128>(1'000'000'000'000'000'000)) {  // 18 digits suffice
          fraction = fraction * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any) return std::nullopt;
    std::size_t unitEnd = i;
    while (unitEnd < text.size() && !(isDigit(text[unitEnd]) || text[unitEnd] == '.')) ++unitEnd;
    const std::string_view unit = text.substr(i, unitEnd - i);
    Int128 nanos;
    if (unit == "ns") {
      nanos = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      // Both the micro sign (U+00B5) and the Greek letter mu (U+03BC) are taken, since they look
      // alike.
      nanos = 1'000;
    } else if (unit == "ms") {
      nanos = 1'000'000;
    } else if (unit == "s") {
      nanos = 1'000'000'000;
    } else if (unit == "m") {
      nanos = 60'000'000'000;
    } else if (unit == "h") {
      nanos = 3'600'000'000'000;
    } else {
      return std::nullopt;  // a missing or unknown unit
    }
    total = std::min(total + whole * nanos + fraction * nanos / scale, kCap);
    text.remove_prefix(unitEnd);
  }
  // Cut before the sign goes on, so "-1.5ms" gives -1.
  Int128 millis = total / 1'000'000;
  if (negative) millis = -millis;
  // Clamped while still in 128 bits: a capped total is about 2^80 here, too large to hand to
  // saturateDuration() as 64 bits.
  if (millis > kMaxDurationMillis) return kMaxDurationMillis;
  if (millis < -kMaxDurationMillis) return -kMaxDurationMillis;
  return static_cast<std::int64_t>(millis);
}

// Takes one number and one unit, which is all the text that remains. "1.5KiB" has whole 1,
// fraction 5 and scale 10, so it is 1,024 + 5 * 1,024 / 10 = 1,536 bytes. Unlike in a duration,
// even 0 needs a unit.
std::optional<std::uint64_t> parseSizeBytes(std::string_view text) {
  // Exact arithmetic: the whole part saturates far above the range, and the
  // fraction keeps 18 digits, so every product fits in 128 bits.
  constexpr Int128 kWholeCap = static_cast<Int128>(1) << 70;
  Int128 whole = 0, fraction = 0, scale = 1;
  std::size_t i = 0;
  bool any = false;
  for (; i < text.size() && isDigit(text[i]); ++i, any = true) {
    whole = std::min<Int128>(whole * 10 + (text[i] - '0'), kWholeCap);
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i, any = true) {
      if (scale < static_cast<Int128>(1'000'000'000'000'000'000)) {
        fraction = fraction * 10 + (text[i] - '0');
        scale *= 10;
      } else if (text[i] != '0') {
        return std::nullopt;  // finer than any size needs
      }
    }
  }
  if (!any) return std::nullopt;
  const std::string_view unit = text.substr(i);
  Int128 bytes;
  if (unit == "B") {
    bytes = 1;
  } else if (unit == "KiB") {
    bytes = Int128{1} << 10;
  } else if (unit == "MiB") {
    bytes = Int128{1} << 20;
  } else if (unit == "GiB") {
    bytes = Int128{1} << 30;
  } else if (unit == "TiB") {
    bytes = Int128{1} << 40;
  } else if (unit == "KB") {
    bytes = 1'000;
  } else if (unit == "MB") {
    bytes = 1'000'000;
  } else if (unit == "GB") {
    bytes = 1'000'000'000;
  } else if (unit == "TB") {
    bytes = 1'000'000'000'000;
  } else {
    return std::nullopt;  // a missing or unknown unit
  }
  // A remainder means part of a byte: "1.5B" leaves 5 % 10 and is refused, so the division below
  // is exact.
  if (fraction * bytes % scale != 0) return std::nullopt;
  const Int128 total = whole * bytes + fraction * bytes / scale;
  // A whole part capped at 2^70 fails here too, whatever its unit.
  if (total > static_cast<Int128>(kMaxSizeBytes)) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

}  // namespace orlim::yaml
