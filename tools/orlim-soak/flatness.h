#pragma once
// When a figure sampled through a long run counts as flat: the largest value
// of the last quarter of the samples is not above the largest of the first
// quarter plus a slack. A leak grows without end and fails this however slowly
// it grows, given a long enough run; a figure that rises at the start (caches
// and buffers filling) and then stays, passes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace orlim::soak {

struct Flatness {
  long firstMax = 0;
  long lastMax = 0;
  bool flat = false;
};

// Nothing for fewer than 4 samples: there are no quarters to compare.
inline std::optional<Flatness> flatness(const std::vector<long>& samples, long slack) {
  const auto quarter = static_cast<std::ptrdiff_t>(samples.size() / 4);
  if (quarter == 0) return std::nullopt;
  Flatness f;
  f.firstMax = *std::max_element(samples.begin(), samples.begin() + quarter);
  f.lastMax = *std::max_element(samples.end() - quarter, samples.end());
  f.flat = f.lastMax <= f.firstMax + slack;
  return f;
}

}  // namespace orlim::soak
