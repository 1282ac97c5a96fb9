// Fuzz target: the command line, arguments separated by NUL bytes. Help and
// option errors end with the usage listing and status 0 or 2; nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  const orlim::CommandLineOutcome out = orlim::parseArguments("prog", args);
  if (out.exitStatus) {
    const std::string usage = orlim::usage("prog");
    if (*out.exitStatus != 0 && *out.exitStatus != 2) std::abort();
    if (out.output.size() < usage.size() ||
        out.output.compare(out.output.size() - usage.size(), usage.size(), usage) != 0) {
      std::abort();
    }
  } else if (!out.output.empty()) {
    std::abort();
  }
  return 0;
}
