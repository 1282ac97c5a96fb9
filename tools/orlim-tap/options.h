#pragma once
// The command line of orlim-tap.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>

namespace orlim::tap {

struct Options {
  std::string nats;    // -nats: server URLs, comma-separated
  std::string listen;  // -listen host:port: serve the radar frames there
  std::string dump;    // -dump FOLDER: record them there instead
  std::string subject = "orlim";
  std::optional<std::bitset<256>> types;  // -types: only these codes
  std::string stream;                     // -stream: a JetStream ordered consumer
  std::optional<std::int64_t> from;       // -from: nanoseconds since the epoch
  std::optional<std::uint64_t> seq;       // -seq: the first stream sequence
  std::int64_t rotate = 0;                // -rotate: milliseconds; 0: one dump file
  bool index = false;                     // -index: an index beside each dump file
  std::string credentials;                // -credentials FILE
  std::string tls;                        // -tls CAFILE
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. False with `error` set for a
// usage error.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

extern const char* const kHelp;

}  // namespace orlim::tap
