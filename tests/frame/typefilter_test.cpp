// The type filter's table: every pattern form against every message type.

#include "frame/typefilter.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace orlim {
namespace {

// One row: a filter list and the answer it must give for each type. The loop compares for
// equality, so a row catches a type passed wrongly as well as one refused wrongly.
struct FilterCase {
  std::vector<std::string> filter;
  std::function<bool(int)> passes;
};

TEST(TypeMatch, Table) {
  // The list is captured by value because the returned lambda outlives the parameter.
  auto only = [](std::vector<int> types) {
    return [types](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  };
  auto none = [](int) { return false; };
  const std::vector<FilterCase> cases = {
      {{"*"}, [](int) { return true; }},
      {{"134"}, only({134})},
      {{"13?"}, [](int t) { return t >= 130 && t <= 139; }},
      {{"1?"}, [](int t) { return t >= 10 && t <= 19; }},
      {{"1*"}, [](int t) { return t == 1 || (t >= 10 && t <= 19) || (t >= 100 && t <= 199); }},
      {{"?"}, [](int t) { return t <= 9; }},
      {{"??"}, [](int t) { return t >= 10 && t <= 99; }},
      {{"???"}, [](int t) { return t >= 100; }},
      {{"????"}, none},
      {{"*6"}, [](int t) { return t % 10 == 6; }},
      {{"1*3"}, [](int t) { return t == 13 || (t >= 100 && t <= 199 && t % 10 == 3); }},
      {{"*1*"}, [](int t) { return std::to_string(t).find('1') != std::string::npos; }},
      {{"**"}, [](int) { return true; }},
      {{"*?*?"}, [](int t) { return t >= 10; }},
      {{"13?", "200"}, [](int t) { return (t >= 130 && t <= 139) || t == 200; }},
      // Leading zeros, signs, blanks, hexadecimal, other digits and classes: plain characters.
      {{"086", "0x56", "+86", "-0", " 86", "86 ", "8 6", "00", "0086"}, none},
      {{"[8]6", "8[0-9]", "\\86", "8\\6", "８６"}, none},
      {{"?é", "é", "1\xff", "\xff"}, none},
      {{"5*"}, [](int t) { return std::to_string(t)[0] == '5'; }},
      {{"0"}, only({0})},
      {{"255", "256", "1000"}, only({255})},
      // Empty entries never match; the entries around them still do.
      {{""}, none},
      {{"", "", "7"}, only({7})},
      {{}, none},
  };
  for (const FilterCase& c : cases) {
    std::string shown;
    // Quoting turns bytes such as \xff into escapes, so a failure message stays readable.
    for (const std::string& p : c.filter) shown += log::quote(p) + " ";
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int t = 0; t < 256; ++t) {
      EXPECT_EQ(typeMatch(static_cast<std::uint8_t>(t), c.filter), c.passes(t))
          << "filter [" << shown << "] type " << t;
    }
  }
}

}  // namespace
}  // namespace orlim
