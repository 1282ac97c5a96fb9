#pragma once
// The command line: the `config` and `version` options.

#include <string>
#include <vector>

namespace orlim {

struct CommandLine {
  std::string configFile;
  bool version = false;
};

// Parses every argument after the program's name. Help and option errors end
// the process (usage listing on standard error; status 0 for help, 2 for errors).
CommandLine parseCommandLine(const std::string& programName, const std::vector<std::string>& args);

// The version banner, as written to standard error by the `version` option.
std::string versionBanner();

}  // namespace orlim
