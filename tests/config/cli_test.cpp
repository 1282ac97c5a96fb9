/*
 * Runs the command-line parser on argument lists, with the program's name passed in separately. An
 * accepted list must leave the exit status empty and fill the two values, while help and errors
 * must come back with a status and the text to print. The last tests pin the usage heading and
 * both ends of the version banner.
 */
#include "config/cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"

namespace orlim {
namespace {

// The listing for a program called prog, the name both parsing tests pass in.
const std::string kUsage =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tConfiguration file\n"
    "  -version\n"
    "    \tShow app version\n";

// Options apply from left to right and the last one wins, so -version followed by -version=0 ends
// false. A value is split off at the first equals sign, which is why --config=a=b.yaml gives
// a=b.yaml.
TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool version;
  } cases[] = {
      {{}, "", false},
      {{"-config", "a.yaml"}, "a.yaml", false},
      {{"--config", "a.yaml"}, "a.yaml", false},
      {{"-config=a.yaml"}, "a.yaml", false},
      {{"--config=a=b.yaml"}, "a=b.yaml", false},
      {{"-config="}, "", false},
      {{"-config", "-version"},
       "-version",
       false},  // the next argument is the value, whatever it is
      {{"-config", "a", "-config", "b"}, "b", false},
      {{"-version"}, "", true},
      {{"--version", "-config", "x"}, "x", true},
      {{"-version=true"}, "", true},
      {{"-version=false"}, "", false},
      {{"-version", "-version=0"}, "", false},
      {{"-version=T"}, "", true},
      {{"-version=1", "-version=F"}, "", false},
      // Parsing stops at the first argument that is not an option, or after "--".
      {{"run", "-config", "a.yaml"}, "", false},
      {{"-", "-config", "a.yaml"}, "", false},
      {{"-version", "--", "-config", "a.yaml"}, "", true},
      {{"-config", "a", "stop", "-nonsense"}, "a", false},
  };
  for (const auto& c : cases) {
    const CommandLineOutcome out = parseArguments("prog", c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // The output is shown on failure because a refused list leaves its message there.
    EXPECT_FALSE(out.exitStatus.has_value()) << shown << out.output;
    EXPECT_EQ(out.values.configFile, c.config) << shown;
    EXPECT_EQ(out.values.version, c.version) << shown;
  }
}

// Messages name an option with one dash however it was typed: --conf=a is reported as -conf. Bad
// syntax repeats the argument whole. The word yes is no boolean for -version, yet -help=yes still
// gives help with status 0.
TEST(CommandLine, HelpAndErrorsEndWithTheirTextAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line before the usage listing
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=yes"}, 0, ""},
      {{"-config", "a", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--conf=a"}, 2, "flag provided but not defined: -conf\n"},
      {{"-Config", "a"}, 2, "flag provided but not defined: -Config\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"-version", "--config"}, 2, "flag needs an argument: -config\n"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config\n"},
      {{"-=a"}, 2, "bad flag syntax: -=a\n"},
      {{"--=a"}, 2, "bad flag syntax: --=a\n"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"-version="}, 2, "invalid boolean value \"\" for -version: parse error\n"},
      {{"-version=yes"}, 2, "invalid boolean value \"yes\" for -version: parse error\n"},
      {{"-version=a\"b"}, 2, "invalid boolean value \"a\\\"b\" for -version: parse error\n"},
  };
  for (const auto& c : cases) {
    const CommandLineOutcome out = parseArguments("prog", c.args);
    // Asserted, because the next line dereferences the status.
    ASSERT_TRUE(out.exitStatus.has_value()) << c.args[0];
    EXPECT_EQ(*out.exitStatus, c.status) << c.args[0];
    EXPECT_EQ(out.output, c.message + kUsage) << c.args[0];
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(usage("./build/orlim-proxy").rfind("Usage of ./build/orlim-proxy:\n", 0), 0u);
}

TEST(CommandLine, VersionBanner) {
  const std::string banner = versionBanner();
  EXPECT_EQ(banner.rfind("Orlim Proxy Server\n", 0), 0u);
  const std::string last = std::string("\n\nVersion:  ") + GitVersion + "\n";
  // The subtraction below would wrap around for a banner shorter than its expected tail.
  ASSERT_GE(banner.size(), last.size());
  EXPECT_EQ(banner.substr(banner.size() - last.size()), last);
  // An empty version would still pass the tail comparison, so it is checked by itself.
  EXPECT_NE(std::string(GitVersion), "");
}

}  // namespace
}  // namespace orlim
