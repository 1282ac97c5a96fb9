#pragma once
// The command line of orlim-dump.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlim::dump {

enum class Mode { List, Summary, Check, Json, Totals };

struct Options {
  Mode mode = Mode::List;
  bool hex = false;                       // --hex: the bytes of each listed frame
  bool body = false;                      // --body: the body in each JSON line
  std::optional<std::bitset<256>> types;  // --type: only these
  std::optional<std::int64_t> from, to;   // --from, --to: nanoseconds since the epoch
  std::optional<std::int64_t> gapNanos;   // --gap
  std::vector<std::string> paths;
  bool help = false;
  bool version = false;  // --version

  bool timeBound() const { return from || to; }
};

// Parses the arguments after the program name. False with `error` set for a
// usage error.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

}  // namespace orlim::dump
