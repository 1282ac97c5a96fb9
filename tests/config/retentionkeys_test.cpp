// The retention keys of the dump group: a duration and two sizes, each absent
// (or null) for no limit, and what is refused.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace orlim {
namespace {

// The keys are pasted verbatim below the folder line, so each caller must give them two spaces of
// indent and a closing line break to keep them inside the dump group. A failed decode marks the
// test as failed but still returns the group as it stands.
Configuration::DumpGroup decodeDump(const std::string& keys) {
  Configuration c;
  std::string error;
  const std::string yaml = "dump:\n  folder: d\n" + keys;
  EXPECT_TRUE(decodeConfiguration(yaml, c, error)) << yaml << "\n" << error;
  return c.dump;
}

std::string decodeError(const std::string& keys) {
  Configuration c;
  std::string error;
  EXPECT_FALSE(decodeConfiguration("dump:\n  folder: d\n" + keys, c, error)) << keys;
  return error;
}

TEST(RetentionKeys, AbsentMeansNoLimit) {
  // Another key of the group is set here, so the three limits are absent from a group that is
  // otherwise in use.
  const Configuration::DumpGroup dump = decodeDump("  rotateTimeout: 60000\n");
  EXPECT_EQ(dump.maxAge, 0);
  EXPECT_EQ(dump.maxBytes, 0u);
  EXPECT_EQ(dump.minFree, 0u);
  // Three ways to write null in YAML: the tilde, the word and an empty value. Each must decode
  // like a missing key.
  const Configuration::DumpGroup nulls = decodeDump("  maxAge: ~\n  maxBytes: null\n  minFree:\n");
  EXPECT_EQ(nulls.maxAge, 0);
  EXPECT_EQ(nulls.maxBytes, 0u);
  EXPECT_EQ(nulls.minFree, 0u);
}

TEST(RetentionKeys, DecodesDurationsAndSizes) {
  struct Case {
    const char* key;
    const char* value;
    std::uint64_t expected;  // milliseconds for maxAge, bytes for the others
  };
  // Units with an i are powers of two, the others powers of ten: 500GiB is 500 * 2^30, while 1.5GB
  // is 1,500,000,000. A fraction passes when it comes to whole bytes. 720h gives 720 * 3,600,000 =
  // 2,592,000,000 ms, more than a signed 32-bit integer holds.
  const Case cases[] = {
      {"maxAge", "720h", 2'592'000'000},
      {"maxAge", "1h30m", 5'400'000},
      {"maxAge", "1500", 1500},  // a plain number is milliseconds, as everywhere
      {"maxAge", "\"90s\"", 90'000},
      {"maxAge", "1ms", 1},
      {"maxBytes", "500GiB", 500ull << 30},
      {"maxBytes", "1", 1},
      {"maxBytes", "2_000_000", 2'000'000},
      {"maxBytes", "'1.5GB'", 1'500'000'000},
      {"minFree", "10GiB", 10ull << 30},
      {"minFree", "1", 1},
      {"minFree", "0", 0},   // no free space to keep: off
      {"minFree", "0B", 0},  // the same, with a unit
      {"minFree", "1TB", 1'000'000'000'000},
  };
  for (const Case& c : cases) {
    const Configuration::DumpGroup dump =
        decodeDump(std::string("  ") + c.key + ": " + c.value + "\n");
    const std::string key = c.key;
    // The cast lets the duration share one unsigned comparison with the sizes; a negative maxAge
    // would turn into a huge number and fail it. Any key other than the first two reads minFree.
    const std::uint64_t got = key == "maxAge"     ? static_cast<std::uint64_t>(dump.maxAge)
                              : key == "maxBytes" ? dump.maxBytes
                                                  : dump.minFree;
    EXPECT_EQ(got, c.expected) << c.key << ": " << c.value;
  }
}

TEST(RetentionKeys, RefusesWhatIsNoLimit) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // the part of the error line after "cannot decode "
  };
  // The tag in each message is the type YAML gave the value. Quotes make '3600' a string, and a
  // string needs a unit, so it is refused although a plain 3600 is a valid duration. Lists and
  // maps are named by tag alone. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, and its message shows only the first seven digits.
  const Case cases[] = {
      {"maxAge", "0", "!!int \"0\" as a positive duration (dump.maxAge)"},
      {"maxAge", "0s", "!!str \"0s\" as a positive duration (dump.maxAge)"},
      {"maxAge", "-1h", "!!str \"-1h\" as a positive duration (dump.maxAge)"},
      {"maxAge", "-5", "!!int \"-5\" as a positive duration (dump.maxAge)"},
      {"maxAge", "'3600'", "!!str \"3600\" as a positive duration (dump.maxAge)"},
      {"maxAge", "30d", "!!str \"30d\" as a positive duration (dump.maxAge)"},
      {"maxAge", "true", "!!bool \"true\" as a positive duration (dump.maxAge)"},
      {"maxAge", "[1h]", "!!seq as a positive duration (dump.maxAge)"},
      {"maxBytes", "0", "!!int \"0\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "0GiB", "!!str \"0GiB\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "-1", "!!int \"-1\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "1.5", "!!float \"1.5\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "500G", "!!str \"500G\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "'4096'", "!!str \"4096\" as a size of at least 1 byte (dump.maxBytes)"},
      {"maxBytes", "{a: 1}", "!!map as a size of at least 1 byte (dump.maxBytes)"},
      {"minFree", "-1", "!!int \"-1\" as a size (dump.minFree)"},
      {"minFree", "-1GiB", "!!str \"-1GiB\" as a size (dump.minFree)"},
      {"minFree", "1.5", "!!float \"1.5\" as a size (dump.minFree)"},
      {"minFree", "1.5B", "!!str \"1.5B\" as a size (dump.minFree)"},
      {"minFree", "ten", "!!str \"ten\" as a size (dump.minFree)"},
      {"minFree", "'100'", "!!str \"100\" as a size (dump.minFree)"},
      {"minFree", "9223372036854775808", "!!int \"9223372...\" as a size (dump.minFree)"},
      {"minFree", "[1]", "!!seq as a size (dump.minFree)"},
  };
  for (const Case& c : cases) {
    const std::string error = decodeError(std::string("  ") + c.key + ": " + c.value + "\n");
    EXPECT_NE(error.find(std::string("line 3: cannot decode ") + c.error), std::string::npos)
        << c.key << ": " << c.value << "\n"
        << error;
  }
}

// Each key is an error of its own, and the others still decode beside it.
TEST(RetentionKeys, EachErrorIsALineOfItsOwn) {
  const std::string error = decodeError("  maxAge: 0\n  maxBytes: 0\n  minFree: -1\n");
  EXPECT_NE(error.find("(dump.maxAge)"), std::string::npos) << error;
  EXPECT_NE(error.find("(dump.maxBytes)"), std::string::npos) << error;
  EXPECT_NE(error.find("(dump.minFree)"), std::string::npos) << error;
}

}  // namespace
}  // namespace orlim
