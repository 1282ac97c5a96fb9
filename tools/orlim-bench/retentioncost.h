#pragma once
// What a large retention run costs the live clients: 8 clients read 1 KiB
// frames at 2,000 frames/s while the dump file rotates every second; in one
// run of each pair the folder holds 20,000 dump files a month old, which
// `dump.maxAge: 24h` removes at the first rotation, in the middle of the
// stream. Pairs alternate which run goes first; the figures are the medians
// of the clients' p99 and worst latency over the pairs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runs.h"
#include "workdir.h"

namespace orlim::bench {

struct RetentionRow {
  std::string name;
  std::size_t files = 0;
  std::size_t pairs = 0;
  std::optional<double> p99WithoutUs, p99WithUs;
  std::optional<double> maxWithoutUs, maxWithUs;
  std::string error;
};

// The scenario's name, for --only.
std::string retentionScenarioName();
std::vector<RetentionRow> runRetentionRows(const Programs& programs, const WorkDir& work,
                                           double scale, bool anyBefore);
std::string jsonObject(const RetentionRow& row);

}  // namespace orlim::bench
