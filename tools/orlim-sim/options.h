#pragma once
// The command line of orlim-sim.

#include <cstdint>
#include <string>
#include <vector>

namespace orlim::sim {

enum class Mode { Listen, Connect, Fanout };

// How fast a replay goes: at --rate, or at the times its index recorded.
enum class Pace { Rate, Recorded };

// Which frames a replay sends, where an index tells their direction.
enum class ReplayDirection { Radar, All };

struct TypeWeight {
  std::uint8_t type;
  unsigned weight;
};

struct Options {
  Mode mode = Mode::Listen;
  std::string address = "127.0.0.1:5000";  // where to listen or connect
  std::string configFile;                  // --config: the address comes from it
  unsigned clients = 1;                    // --clients, for the fan-out mode
  // The radar's own output types, one of each in turn.
  std::vector<TypeWeight> types = {{14, 1},  {16, 1},  {134, 1}, {136, 1}, {138, 1},
                                   {154, 1}, {156, 1}, {158, 1}, {251, 1}};
  std::uint32_t minSize = 16;
  std::uint32_t maxSize = 1024;
  std::uint64_t seed = 1;
  bool stamp = false;
  std::vector<std::string> replayFiles;
  Pace pace = Pace::Rate;                              // --pace
  double speed = 1;                                    // --speed: recorded time over replay time
  ReplayDirection direction = ReplayDirection::Radar;  // --direction
  double rate = 10;         // frames per second; 0 is as fast as possible
  unsigned batch = 1;       // --batch: most frames per send call
  std::uint64_t count = 0;  // 0: no limit
  double summarySeconds = 5;
  bool printBytes = false;
};

// Parses the arguments after the program name. On --help prints the usage and
// ends with status 0; on an error prints it with a hint and ends with status 2.
Options parseOptions(const std::vector<std::string>& args);

std::string usage();

}  // namespace orlim::sim
