#pragma once
// The command line: the `config` and `version` options.

#include <optional>
#include <string>
#include <vector>

namespace orlim {

struct CommandLine {
  std::string configFile;
  bool version = false;
};

// What parsing the arguments comes to, without ending the process: the option
// values, or the status the process must end with (0 after help, 2 after an
// option error) together with the text it writes to standard error first.
struct CommandLineOutcome {
  CommandLine values;
  std::optional<int> exitStatus;
  std::string output;
};

// Parses every argument after the program's name. Parsing stops at the first
// argument that is not an option, or after a lone "--".
CommandLineOutcome parseArguments(const std::string& programName,
                                  const std::vector<std::string>& args);

// The usage listing ("Usage of <program>:" and the options, alphabetically).
std::string usage(const std::string& programName);

// parseArguments, ending the process itself on help (status 0) and on option
// errors (status 2) after writing the outcome's text to standard error.
CommandLine parseCommandLine(const std::string& programName, const std::vector<std::string>& args);

// The version banner, as written to standard error by the `version` option.
std::string versionBanner();

}  // namespace orlim
