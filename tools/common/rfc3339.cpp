/*
 * Converts between nanoseconds since the Unix epoch and text, using integer calendar arithmetic
 * alone, so the machine's time zone plays no part. formatTime() splits a count into days, time of
 * day and fraction. parseTime() moves one position through the text with digits() and expect(),
 * checks the ranges once the whole text has been read, and then puts the count together.
 */
#include "rfc3339.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace orlim::tools {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last:
  // 2024-02-29 is day 365, counted from 0, of the year that began in March 2023.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month when counting from March: for April (153 * 1 + 2) /
  // 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01, which
  // therefore gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of daysFromCivil(), with the same years that begin in March.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460 gives 1459 / 365 = 3, so the leap day
  // still belongs to year 3 and does not open year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be from 1 to 12, as it indexes the table; parseTime() tests the month first.
unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `at`.
bool digits(std::string_view text, std::size_t& at, std::size_t n, unsigned& value) {
  if (at + n > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += n;
  return true;
}

// Takes one character if it is any of `chars`; otherwise `at` stays where it was.
bool expect(std::string_view text, std::size_t& at, std::string_view chars) {
  if (at >= text.size() || chars.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

}  // namespace

std::string formatTime(std::int64_t nanos) {
  std::int64_t seconds = nanos / kNanosPerSecond;
  std::int64_t fraction = nanos % kNanosPerSecond;
  // Division rounds toward zero, so times before 1970 borrow from the next larger unit, here and
  // for the days below. -1 becomes second -1 with fraction 999999999, shown as
  // 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  if (inDay < 0) {
    inDay += 86400;
    --days;
  }
  const Civil date = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", date.year, date.month, date.day,
                     inDay / 3600, inDay / 60 % 60, inDay % 60, fraction);
}

std::optional<std::int64_t> parseTime(std::string_view text) {
  std::size_t at = 0;
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, at, 4, year) || !expect(text, at, "-") || !digits(text, at, 2, month) ||
      !expect(text, at, "-") || !digits(text, at, 2, day) || !expect(text, at, "Tt ") ||
      !digits(text, at, 2, hour) || !expect(text, at, ":") || !digits(text, at, 2, minute) ||
      !expect(text, at, ":") || !digits(text, at, 2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (++count > 9) return std::nullopt;
      fraction = fraction * 10 + (text[at++] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales the digits to nanoseconds: ".25" is read as 25 and becomes 250000000.
    for (; count < 9; ++count) fraction *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    unsigned oh, om;
    if (!digits(text, at, 2, oh) || !expect(text, at, ":") || !digits(text, at, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > daysIn(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // The offset is subtracted, so 10:00+02:00 is 08:00 UTC. Unix time has no leap seconds, so
  // second 60 counts as 59.
  const std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                               std::min(second, 59u) - offsetSeconds;
  // Beyond about the year 2262 the nanoseconds no longer fit.
  if (seconds >= INT64_MAX / kNanosPerSecond || seconds <= INT64_MIN / kNanosPerSecond) {
    return std::nullopt;
  }
  return seconds * kNanosPerSecond + fraction;
}

std::string formatSpan(std::int64_t nanos) {
  const char* sign = nanos < 0 ? "-" : "";
  // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit the signed type.
  const std::uint64_t magnitude =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  return fmt::format("{}{}.{:09} s", sign, magnitude / kNanosPerSecond,
                     magnitude % kNanosPerSecond);
}

}  // namespace orlim::tools
