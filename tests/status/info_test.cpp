// The status report's texts: byte sizes and the JSON of "/info".

#include "status/info.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orlim {
namespace {

// The rows sit on both sides of each change in form. Counts below 1024 stay whole bytes, a scaled
// value keeps one decimal while it rounds below 10, and larger ones are whole. 10188 / 1024 is
// 9.949, so "9.9", while 10189 / 1024 is 9.9502 and already gives "10". The unit is picked before
// rounding: 1048575 is 1023.999 KiB and prints as "1024 KiB", not "1.0 MiB".
TEST(SizeToString, MatchesTheTable) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10188, "9.9 KiB"},
      {10189, "10 KiB"},
      {10752, "10 KiB"},  // 10.5 goes to the even neighbour
      {11776, "12 KiB"},  // 11.5 likewise
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {123456789, "118 MiB"},
      {5492165909, "5.1 GiB"},
      {987654321012, "920 GiB"},
      {18446744073709551615ull, "16 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeToString(c.count), c.text) << c.count;
}

TEST(SizeToString, EveryPowerOf1024StartsItsUnit) {
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  for (int e = 1; e <= 6; ++e) {
    // The one is widened first because the shift reaches 60 bits, past the width of an int.
    const std::uint64_t power = std::uint64_t{1} << (10 * e);
    EXPECT_EQ(sizeToString(power), std::string("1.0 ") + units[e - 1]) << e;
  }
}

TEST(EncodeInfo, CompactWithKeysInOrder) {
  // The fields are filled by position, so the two neighbouring flags differ to expose a swap.
  const Info info{2, false, true, "118 MiB", "920 GiB", 3725.123456789};
  std::string json;
  std::string error;
  ASSERT_TRUE(encodeInfo(info, json, error)) << error;
  EXPECT_EQ(json, R"({"bcast":2,"control":false,"radar":true,"usedSpace":"118 MiB",)"
                  R"("freeSpace":"920 GiB","uptime":3725.123456789})");
}

TEST(EncodeInfo, UptimeIsTheShortestPlainDecimal) {
  struct Case {
    double uptime;
    const char* text;
  };
  // 0.1 + 0.2 needs all 17 digits to be told from 0.3. Near 123456789 doubles lie about 1.5e-8
  // apart, so the added 1e-9 vanishes.
  const Case cases[] = {
      {3725.5, "3725.5"},
      {3.0, "3"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},                 // never 1e-07
      {1e21, "1000000000000000000000"},    // never 1e+21
      {123456789.000000001, "123456789"},  // the double is whole
  };
  for (const Case& c : cases) {
    std::string json;
    std::string error;
    ASSERT_TRUE(encodeInfo(Info{0, false, false, "0 B", "0 B", c.uptime}, json, error));
    // The key and the closing brace pin the whole number; a bare "3" would also match the end of
    // "13". This relies on uptime being the last key.
    const std::string tail = std::string(",\"uptime\":") + c.text + "}";
    EXPECT_TRUE(json.ends_with(tail)) << json << " for " << c.text;
    // It reads back as the same double.
    const std::string number = json.substr(json.rfind(':') + 1, json.size() - json.rfind(':') - 2);
    EXPECT_EQ(std::stod(number), c.uptime) << number;
  }
}

TEST(EncodeInfo, EscapesStringsAndRefusesAnUptimeThatIsNotFinite) {
  std::string json;
  std::string error;
  ASSERT_TRUE(encodeInfo(Info{-1, true, false, "a\"b\\c\n", "", 1}, json, error));
  EXPECT_EQ(json, R"({"bcast":-1,"control":true,"radar":false,"usedSpace":"a\"b\\c\u000a",)"
                  R"("freeSpace":"","uptime":1})");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // Cleared so that the second pass can't succeed on the message left by the first.
    error.clear();
    EXPECT_FALSE(encodeInfo(Info{0, false, false, "", "", bad}, json, error));
    EXPECT_NE(error, "");
  }
}

}  // namespace
}  // namespace orlim
