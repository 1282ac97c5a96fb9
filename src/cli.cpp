// Placeholder until the command-line parser lands: accepts -config PATH only.
#include "cli.h"

#include "version.h"

namespace orlim {

CommandLine parseCommandLine(const std::string&, const std::vector<std::string>& args) {
  CommandLine cli;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-config" || args[i] == "--config") cli.configFile = args[i + 1];
  }
  return cli;
}

std::string versionBanner() { return std::string("Orlim Proxy Server\n\nVersion:  ") + GitVersion + "\n"; }

}  // namespace orlim
