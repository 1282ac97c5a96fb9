// The command line. The syntax is the classic single-or-double-dash one:
// "-config PATH", "--config=PATH", "-version", "-version=false"; parsing stops
// at the first argument that is not an option, or after a lone "--".
#include "config/cli.h"

#include <string_view>

#include "base/fatal.h"
#include "base/version.h"
#include "log/log.h"

namespace orlim {
namespace {

// The switch values that a `version=...` option accepts.
std::optional<bool> parseSwitch(std::string_view text) {
  // The match is exact: "yes", "tRUE" or an empty text fits neither list and gives no value, which
  // the caller reports as an error.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// `values` keeps the options read before the error; the message comes first, then the usage
// listing.
CommandLineOutcome fail(const std::string& programName, CommandLine values,
                        const std::string& message) {
  return {std::move(values), 2, message + "\n" + usage(programName)};
}

}  // namespace

std::string usage(const std::string& programName) {
  return "Usage of " + programName +
         ":\n"
         "  -config string\n"
         "    \tConfiguration file\n"
         "  -version\n"
         "    \tShow app version\n";
}

CommandLineOutcome parseArguments(const std::string& programName,
                                  const std::vector<std::string>& args) {
  CommandLine values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" ends parsing too. The size test also guards the read of arg[1] below.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // a lone "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // "---config" leaves "-config" here and "--=x" leaves "=x"; both are refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(programName, values, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first "=" splits: "-config=a=b" gives the value "a=b". "-config=" gives an empty
    // value, which still counts as given, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "config") {
      if (!value) {
        if (i + 1 == args.size()) {
          return fail(programName, values, "flag needs an argument: -" + name);
        }
        // The next argument is taken whatever it looks like: "-config -version" sets the path to
        // "-version", and the increment keeps it from being parsed as an option.
        value = args[++i];
      }
      values.configFile = *value;
    } else if (name == "version") {
      // A bare switch never looks ahead: "-version false" turns it on, then parsing stops at
      // "false".
      std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) {
        return fail(
            programName, values,
            "invalid boolean value " + log::quote(*value) + " for -" + name + ": parse error");
      }
      values.version = *on;
    } else if (name == "help" || name == "h") {
      // Help ends parsing at once, even as "-help=false"; later arguments go unchecked.
      return {values, 0, usage(programName)};
    } else {
      return fail(programName, values, "flag provided but not defined: -" + name);
    }
  }
  return {values, std::nullopt, {}};
}

CommandLine parseCommandLine(const std::string& programName, const std::vector<std::string>& args) {
  CommandLineOutcome outcome = parseArguments(programName, args);
  // Tests whether a status is present, not its value, so the 0 of help ends the process too.
  if (outcome.exitStatus) exitWithText(*outcome.exitStatus, outcome.output);
  return outcome.values;
}

std::string versionBanner() {
  // The literals join first; the std::string makes the + with GitVersion, a plain pointer, a
  // concatenation.
  return std::string(
             "Orlim Proxy Server\n"
             "Copyright (c) the Orlim Proxy authors. All rights reserved.\n"
             "\n"
             "Version:  ") +
         GitVersion + "\n";
}

}  // namespace orlim
