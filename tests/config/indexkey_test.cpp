// dump.index: a boolean in the same forms as syslog.enabled; absent is off.

#include <string>

#include <gtest/gtest.h>

#include "config/configuration.h"

namespace orlim {
namespace {

TEST(DumpIndexKey, IsABooleanAndAbsentMeansOff) {
  const struct {
    const char* yaml;
    bool index;
  } cases[] = {
      {"dump: {folder: d}\n", false},
      {"logLevel: info\n", false},
      {"dump: {index: true}\n", true},
      {"dump: {index: True}\n", true},
      {"dump: {index: YES}\n", true},
      {"dump: {index: on}\n", true},
      {"dump: {index: y}\n", true},
      {"dump: {index: false}\n", false},
      {"dump: {index: No}\n", false},
      {"dump: {index: off}\n", false},
      {"dump: {index: n}\n", false},
      {"dump: {index: ~}\n", false},
      {"dump: {index: }\n", false},
      {"dump: {index: true}\ndump: {folder: d}\n", false},  // the later group wins whole
      {"dump: {index: true, index: false}\n", false},
      {"x: &d {index: yes}\ndump: {<<: *d, folder: d}\n", true},
  };
  for (const auto& c : cases) {
    Configuration config;
    std::string error;
    ASSERT_TRUE(decodeConfiguration(c.yaml, config, error)) << c.yaml << error;
    EXPECT_EQ(config.dump.index, c.index) << c.yaml;
  }
  Configuration config;
  std::string error;
  ASSERT_TRUE(
      decodeConfiguration("dump: {folder: d, rotateTimeout: 1s, index: on}\n", config, error));
  EXPECT_EQ(config.dump.folder, "d");
  EXPECT_EQ(config.dump.rotateTimeout, 1000);
  EXPECT_TRUE(config.dump.index);
}

TEST(DumpIndexKey, OtherValuesAreErrorsWithTheirLine) {
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"1", "!!int \"1\""},       {"0", "!!int \"0\""},           {"tRUE", "!!str \"tRUE\""},
      {"'yes'", "!!str \"yes\""}, {"\"true\"", "!!str \"true\""}, {"enable", "!!str \"enable\""},
      {"[true]", "!!seq"},        {"{on: 1}", "!!map"},
  };
  for (const auto& c : cases) {
    Configuration config;
    std::string error;
    const std::string yaml =
        std::string("logLevel: info\ndump:\n  folder: d\n  index: ") + c.value + "\n";
    EXPECT_FALSE(decodeConfiguration(yaml, config, error)) << yaml;
    EXPECT_EQ(error, std::string("yaml: decoding errors:\n  line 4: cannot decode ") + c.shown +
                         " as a boolean (dump.index)")
        << yaml;
  }
}

}  // namespace
}  // namespace orlim
