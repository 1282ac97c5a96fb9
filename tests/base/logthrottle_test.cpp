// The throttle of recurring warnings, on a clock of the test's own.

#include "base/logthrottle.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlim {
namespace {

using namespace std::chrono_literals;
using Clock = LogThrottle::Clock;

struct ThrottleCase {
  const char* name;
  // Occurrences, as offsets from the start in milliseconds.
  std::vector<int> at;
  // What each one returns: the count its line stands for, or 0 for no line.
  std::vector<std::uint64_t> lines;
};

TEST(LogThrottle, OneLinePerPeriodCountingWhatItStandsFor) {
  const std::vector<ThrottleCase> cases = {
      {"the first occurrence is written at once", {0}, {1}},
      {"a burst is held back after its first line", {0, 1, 2, 100, 9999}, {1, 0, 0, 0, 0}},
      {"a whole period later a line covers those held back",
       {0, 100, 200, 10000, 10001},
       {1, 0, 0, 3, 0}},
      {"the period counts from the last line, not from the first occurrence",
       {0, 9000, 10000, 19000, 19999, 20000},
       {1, 0, 2, 0, 0, 3}},
      {"occurrences far apart are each written alone", {0, 30000, 60000}, {1, 1, 1}},
      {"a steady retry every 100 ms gives a line per 10 s",
       [] {
         std::vector<int> at;
         for (int ms = 0; ms <= 25000; ms += 100) at.push_back(ms);
         return at;
       }(),
       [] {
         std::vector<std::uint64_t> lines;
         for (int ms = 0; ms <= 25000; ms += 100) {
           lines.push_back(ms == 0 ? 1 : (ms == 10000 || ms == 20000) ? 100 : 0);
         }
         return lines;
       }()},
  };
  for (const ThrottleCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogThrottle throttle;
    const Clock::time_point start{};
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(throttle.occur(start + std::chrono::milliseconds(c.at[i])), c.lines[i])
          << "occurrence at " << c.at[i] << " ms";
    }
  }
}

TEST(LogThrottle, PeriodIsTheOneGiven) {
  LogThrottle throttle(1s);
  const Clock::time_point start{};
  EXPECT_EQ(throttle.occur(start), 1u);
  EXPECT_EQ(throttle.occur(start + 999ms), 0u);
  EXPECT_EQ(throttle.occur(start + 1000ms), 2u);
}

TEST(LogThrottle, TimesText) {
  EXPECT_EQ(timesText(1), "1 time");
  EXPECT_EQ(timesText(2), "2 times");
  EXPECT_EQ(timesText(100), "100 times");
}

// A repeated line: the first of a run as it is, the same text once per period
// with its count, another text at once.
TEST(RepeatedLine, FirstAsItIsThenOncePerPeriodWithTheCount) {
  struct Step {
    int at;  // milliseconds from the start
    const char* text;
    const char* line;  // empty: held back
  };
  const std::vector<Step> steps = {
      {0, "refused", "refused"},
      {100, "refused", ""},
      {200, "refused", ""},
      {10000, "refused", "refused (3 times)"},
      {10100, "unreachable", "unreachable"},  // another text begins a run at once
      {10200, "unreachable", ""},
      {10300, "refused", "refused"},
      {40000, "refused", "refused"},  // alone in its period: no count
  };
  RepeatedLine line;
  const Clock::time_point start{};
  for (const Step& s : steps) {
    EXPECT_EQ(line.occur(s.text, start + std::chrono::milliseconds(s.at)), s.line)
        << s.text << " at " << s.at << " ms";
  }
  line.reset();
  EXPECT_EQ(line.occur("refused", start + 40001ms), "refused") << "a reset begins a new run";
}

}  // namespace
}  // namespace orlim
