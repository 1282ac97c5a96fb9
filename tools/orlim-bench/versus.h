#pragma once
// The relay against `ncat --broker` (names vs/...) and the relay's cost per
// client from 1 to 1,000 clients (names scale/...).
//
// A vs/ scenario runs the relay and the broker in turns, each run with a
// program of its own, the order of a pair swapped from one pair to the next,
// so that a drift of a shared machine's speed hits both alike. A scale/
// scenario runs one relay with its clients through a phase at a fixed rate and
// then several at full speed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runs.h"
#include "versusreport.h"

namespace orlim::bench {

struct VersusScenario {
  std::string name;
  std::size_t bodyBytes = 0;
  int clients = 1;
  double rate = 0;           // 0: full speed
  std::uint64_t frames = 0;  // of a run, before the scale
  unsigned simBatch = 1;
};

struct ScaleScenario {
  std::string name;
  int clients = 1;
};

std::vector<VersusScenario> versusScenarios();
std::vector<ScaleScenario> scaleScenarios();

// Runs each scenario (files in folders of `workDir`), printing each row as
// soon as it is measured, in tables of their own with their legend (after a
// blank line when `afterTable`).
std::vector<VersusRow> runVersusRows(const Programs& programs, const std::filesystem::path& workDir,
                                     const std::vector<VersusScenario>& scenarios, double scale,
                                     bool afterTable);
std::vector<ScaleRow> runScaleRows(const Programs& programs, const std::filesystem::path& workDir,
                                   const std::vector<ScaleScenario>& scenarios, double scale,
                                   bool afterTable);

}  // namespace orlim::bench
