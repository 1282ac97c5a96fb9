/*
 * Compares each task's mark with the one kept from the last look, and names a task whose busy mark
 * has stood still for the limit.
 */
#include "service/liveness.h"

#include <utility>

namespace orlim {

void Liveness::watch(std::string name, const TaskBeat& beat) {
  watched_.push_back({std::move(name), &beat, std::nullopt, {}});
}

std::vector<std::string> Liveness::wedged(Clock::time_point now, Clock::duration limit) {
  std::vector<std::string> names;
  for (Watched& task : watched_) {
    const std::uint64_t state = task.beat->state();
    // An empty `seen` equals no state, so the first look only starts the clock.
    if (state != task.seen) {
      task.seen = state;
      task.since = now;
      continue;
    }
    if ((state & 1) != 0 && now - task.since >= limit) names.push_back(task.name);
  }
  return names;
}

}  // namespace orlim
