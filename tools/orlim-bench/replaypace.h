#pragma once
// The pace of orlim-sim's replay of a recording with an index: a recording of
// a few hundred frames at irregular gaps is replayed with `--pace recorded`
// to a receiver in this process that stamps each frame's arrival, and each
// arrival is set against the frame's recorded offset from the first frame.

#include <filesystem>
#include <string>
#include <vector>

#include "replayreport.h"
#include "runs.h"

namespace orlim::bench {

struct ReplayScenario {
  std::string name;
  double speed = 1;
};

// Every speed measured, in the order they run.
std::vector<ReplayScenario> replayScenarios();

// Writes the recording into `workDir` and replays it once at the scenario's
// speed.
ReplayRow runReplayPace(const Programs& programs, const std::filesystem::path& workDir,
                        const ReplayScenario& scenario);

}  // namespace orlim::bench
